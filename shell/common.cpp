/*
 * Carries a page's command to the code that answers it, and holds helpers for the hosts around
 * that. Builder collects the program's settings into an AppSpec; dispatch then offers each call to
 * the shell's own commands and next to the program's handler. Replies and scheme responses share
 * one rule: the first answer wins, later ones return false, and a request nobody answered is
 * failed when its state is destroyed. Timed calls also leave their stages in a list shared by all
 * threads under a mutex, which the benchmark takes and empties.
 */
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/util/spawn.h"
#include "core/util/util.h"
#include "shell/detail.h"

namespace shell {

using nlohmann::json;

// False means this call delivered nothing: the handle is empty or an answer came first. The text
// must already be JSON, since answer replaces anything else with null.
bool Reply::ok(std::string json_text) const {
  return state_ && state_->answer(true, std::move(json_text));
}
bool Reply::err(std::string json_text) const {
  return state_ && state_->answer(false, std::move(json_text));
}
bool Reply::err_text(std::string_view text) const { return err(detail::json_string(text)); }
// An empty handle counts as answered, as there is nobody left to answer.
bool Reply::answered() const { return !state_ || state_->answered.load(); }
// The list of marks has no lock of its own, so a call's stages must be marked by one thread at a
// time and before its answer.
void Reply::mark(std::string_view stage, std::chrono::steady_clock::time_point at) const {
  if (state_ && state_->timed && !state_->answered.load()) state_->marks.emplace_back(stage, at);
}

bool Responder::respond(SchemeResponse response) const {
  return state_ && state_->answer(std::move(response));
}

// Gives the whole plain content or nothing, never the part unpacked before an error.
std::optional<std::string> asset_bytes(const Asset& asset) {
  if (!asset.gzip) return asset.bytes;
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so a bare zlib
  // stream is refused and the checksum is verified.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(asset.bytes.data()));
  zs.avail_in = static_cast<uInt>(asset.bytes.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    // avail_out is the room inflate left unused: with 1000 of the 65536 bytes left over, 64536 are
    // appended.
    out.append(buf, sizeof(buf) - zs.avail_out);
    // Spare room in the buffer shows that inflate has nothing more to give. A buffer filled to the
    // end may hide pending output, so that case goes round again even with no input left.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;  // truncated stream
  }
  inflateEnd(&zs);
  // A truncated stream leaves the loop with rc still Z_OK, so this one test refuses both cut-off
  // and damaged data.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

Builder& Builder::product(std::string name, std::string version, std::string identifier) {
  app_spec_.product_name = std::move(name);
  app_spec_.version = std::move(version);
  app_spec_.identifier = std::move(identifier);
  return *this;
}
Builder& Builder::csp(std::string policy) {
  app_spec_.csp = std::move(policy);
  return *this;
}
// Adds where the other setters replace: schemes keep their order of registration, and a repeated
// name stays in the list twice.
Builder& Builder::scheme(std::string name, SchemeHandler handler) {
  app_spec_.schemes.emplace_back(std::move(name), std::move(handler));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  app_spec_.setup = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  app_spec_.on_window_event = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  app_spec_.invoke_handler = std::move(handler);
  return *this;
}
Builder& Builder::commands(CommandLookup lookup) {
  app_spec_.commands = std::move(lookup);
  return *this;
}
Builder& Builder::assets(std::shared_ptr<AssetProvider> provider) {
  app_spec_.assets = std::move(provider);
  return *this;
}
// Moves the collected settings out, so a Builder serves for one build. The embedded assets step in
// only when no provider was set.
AppSpec Builder::build() {
  if (!app_spec_.assets) app_spec_.assets = embedded_assets();
  return std::move(app_spec_);
}

std::string command_failed_text(std::string_view name, std::string_view what) {
  return "command " + std::string(name) + " failed: " + std::string(what);
}

Result<std::string> App::offer_download(const std::filesystem::path&, std::string_view, bool) {
  return Error::io("this host saves files through its own dialog");
}

namespace detail {

namespace {
// Read once at start-up, and only the exact value "1" turns timing on; changing the environment
// later has no effect.
std::atomic<bool> timing_on{[] {
  const char* v = std::getenv("TESSALOOM_BENCH_TIMING");
  return v && std::string_view(v) == "1";
}()};
}  // namespace

bool bench_timing_on() { return timing_on.load(std::memory_order_relaxed); }
void test_only_set_bench_timing(bool on) { timing_on = on; }

// Whether the call is timed is settled here, so flipping the switch midway cannot leave it with
// half its marks. The first mark is the zero point and never becomes a stage itself.
ReplyState::ReplyState(std::string command, Deliver deliver)
    : name(std::move(command)), deliver(std::move(deliver)), timed(bench_timing_on()) {
  if (timed) marks.emplace_back("received", Clock::now());
}

// Runs when the last holder lets go. Without this error a page whose handler forgot its reply
// would wait for ever.
ReplyState::~ReplyState() {
  if (!answered.exchange(true) && deliver)
    deliver(false, json_string("Command " + name + " dropped its reply"), {});
}

bool ReplyState::answer(bool ok, std::string json_text) {
  // The atomic exchange lets one caller through even when two threads answer at once; the loser's
  // text is discarded.
  if (answered.exchange(true)) return false;
  // Checked before the closing mark is set, so the cost of the check counts towards the "reply"
  // stage.
  std::string text = checked_json(std::move(json_text));
  Stages stages;
  if (timed) {
    // Added directly, because Reply::mark ignores marks once answered is set.
    marks.emplace_back("reply", Clock::now());
    // A stage is the time since the mark before it, under the later mark's name. Marks "received",
    // "queue" and "reply" at 0, 2 and 5 ms give queue 2 and reply 3.
    for (size_t i = 1; i < marks.size(); ++i)
      stages.emplace_back(
          marks[i].first,
          std::chrono::duration<double, std::milli>(marks[i].second - marks[i - 1].second).count());
    keep_stages(name, stages);
  }
  if (deliver) deliver(ok, std::move(text), stages);
  return true;
}

// Writes the value of a Server-Timing header, such as "queue;dur=2.000, reply;dur=3.000". No
// stages give an empty string.
std::string server_timing(const Stages& stages) {
  std::string out;
  char dur[32];
  for (const auto& [stage, ms] : stages) {
    std::snprintf(dur, sizeof(dur), ";dur=%.3f", ms);
    out += out.empty() ? "" : ", ";
    out += stage;
    out += dur;
  }
  return out;
}

namespace {
constexpr size_t kMaxKeptCalls = 4096;
std::mutex kept_mu;
json kept_calls = json::array();  // Guarded by kept_mu
}  // namespace

// At the limit the oldest call makes room for the new one. The record is built before the lock is
// taken, and a stage name marked twice keeps its last time.
void keep_stages(std::string_view command, const Stages& stages) {
  json call = {{"command", std::string(command)}};
  for (const auto& [stage, ms] : stages) call[std::string(stage)] = ms;
  std::lock_guard lock(kept_mu);
  if (kept_calls.size() >= kMaxKeptCalls) kept_calls.erase(kept_calls.begin());
  kept_calls.push_back(std::move(call));
}

// Reading also empties the list, so a call is reported once.
std::string take_kept_stages() {
  std::lock_guard lock(kept_mu);
  std::string out = kept_calls.dump();
  kept_calls = json::array();
  return out;
}

ResponderState::~ResponderState() {
  if (!answered.exchange(true) && deliver)
    deliver(SchemeResponse{500, {}, "scheme handler gave no response"});
}

bool ResponderState::answer(SchemeResponse response) {
  if (answered.exchange(true)) return false;
  if (deliver) deliver(std::move(response));
  return true;
}

Reply make_reply(std::string command, ReplyState::Deliver deliver) {
  return Reply(std::make_shared<ReplyState>(std::move(command), std::move(deliver)));
}

Responder make_responder(ResponderState::Deliver deliver) {
  return Responder(std::make_shared<ResponderState>(std::move(deliver)));
}

// Invalid UTF-8 becomes the replacement character; nlohmann's default handler would throw on it
// instead.
std::string json_string(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Returns valid JSON unchanged and turns everything else into null, so what a page receives can be
// parsed.
std::string checked_json(std::string text) {
  // simdjson checks a 200-row page (and its UTF-8) in a twentieth of the
  // time nlohmann takes, with a parser kept per thread: a new one costs more
  // than the check. Pages too big to keep a parser's worth of get their own.
  constexpr size_t kKeptParserBytes = 1u << 20;
  thread_local simdjson::dom::parser kept;
  simdjson::dom::parser once;
  simdjson::dom::parser& parser = text.size() <= kKeptParserBytes ? kept : once;
  // simdjson reads in blocks that may run past the end of the text. Reserving its padding here is
  // what allows the false below, which tells it to parse in place without copying.
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  // Only the error code is taken. The parsed document belongs to the parser and is overwritten by
  // this thread's next check.
  const simdjson::error_code failed = parser.parse(text.data(), text.size(), false).error();
  // simdjson refuses integers past 64 bits, which are JSON all the same.
  if (failed == simdjson::NUMBER_ERROR ? !json::accept(text) : failed != simdjson::SUCCESS)
    return "null";
  return text;
}

// Writes the value back without line breaks or spaces, so a benchmark report stays on one line of
// output. Text that does not parse gives null.
std::string normalize_json(std::string_view text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return "null";
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Subscription lists and the like, never a disk image.
constexpr std::uintmax_t kMaxChosenFileBytes = 32u << 20;

// Expects an object. Missing keys take the defaults, but a key of the wrong type, such as a number
// for "title", makes value throw, which dispatch turns into an error reply. Malformed filters and
// extensions are skipped instead.
FileDialogOptions dialog_options(const json& args) {
  FileDialogOptions options;
  options.title = args.value("title", "");
  options.default_path = args.value("defaultPath", "");
  options.directory = args.value("directory", false);
  if (auto it = args.find("filters"); it != args.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object()) continue;
      FileFilter filter{f.value("name", ""), {}};
      if (auto e = f.find("extensions"); e != f.end() && e->is_array())
        for (const auto& ext : *e)
          if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
      options.filters.push_back(std::move(filter));
    }
  }
  return options;
}

void reply_result(const Reply& reply, const Result<void>& r) {
  if (r.ok()) {
    reply.ok("null");
  } else {
    reply.err_text(r.error().text());
  }
}

// No path, as when a dialog is dismissed, is a successful null and not an error.
void reply_path(const Reply& reply, const std::optional<std::string>& path) {
  reply.ok(path ? json_string(*path) : "null");
}

// The shell's own commands: window operations on the calling window, the
// dialogs, the opener, the scheme origins, the version
// and the report of the first paint.
bool handle_builtin(App& app, const AppSpec& app_spec, Call& call) {
  constexpr std::string_view kPrefix = "shell:";
  // False means the name is not one of the shell's, and dispatch then offers the call to the
  // program.
  if (call.name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  std::string_view op = std::string_view(call.name).substr(kPrefix.size());
  // A payload that is missing, broken or not an object ends up as an empty object. The lookups
  // below then fall back to their defaults; on any other kind of value they would throw.
  json args = json::object();
  if (call.payload.kind == Payload::Kind::Json && !call.payload.data.empty()) {
    args = json::parse(call.payload.data, nullptr, false);
    if (!args.is_object()) args = json::object();
  }
  const Reply& reply = call.reply;

  if (op == "scheme_origins") {
    json origins = json::object();
    for (const auto& [name, handler] : app_spec.schemes) origins[name] = app.scheme_origin(name);
    reply.ok(origins.dump());
    return true;
  }
  if (op == "app_version") {
    reply.ok(json_string(app_spec.version));
    return true;
  }
  if (op == "host") {
    reply.ok(json_string(app.host_name()));
    return true;
  }
  if (op == "first_paint") {
    // For the start-up benchmark only; normal runs print nothing.
    const char* v = std::getenv("TESSALOOM_REPORT_FIRST_PAINT");
    if (v && std::string_view(v) == "1") {
      std::printf("first paint\n");
      std::fflush(stdout);
    }
    reply.ok("null");
    return true;
  }
  // The round-trip benchmark: the page asks for its plan (null unless the
  // program was started with one), and hands back its figures, which go to
  // standard output; the calls' own stages are taken from here.
  if (op == "bench_plan") {
    const char* plan = std::getenv("TESSALOOM_BENCH_PLAN");
    reply.ok(plan ? normalize_json(plan) : "null");
    return true;
  }
  if (op == "bench_report") {
    if (std::getenv("TESSALOOM_BENCH_PLAN")) {
      std::printf("bench %s\n", normalize_json(call.payload.data).c_str());
      std::fflush(stdout);
    }
    reply.ok("null");
    return true;
  }
  if (op == "bench_stages") {
    reply.ok(bench_timing_on() ? take_kept_stages() : "[]");
    return true;
  }
  if (op == "open_url") {
    reply_result(reply, app.open_url(args.value("url", "")));
    return true;
  }
  if (op == "dialog_open" || op == "dialog_save") {
    // The dialog can finish after this function has returned, so the callback keeps its own copy
    // of the reply, not the reference into call. That copy also keeps the reply state alive until
    // the answer.
    auto done = [reply](std::optional<std::string> path) { reply_path(reply, path); };
    if (op == "dialog_open") {
      app.open_file_dialog(dialog_options(args), done);
    } else {
      app.save_file_dialog(dialog_options(args), done);
    }
    return true;
  }
  if (op == "dialog_open_text") {
    // The page is handed the text of the file the person picked, and of no
    // other: it never names a path to read.
    app.open_file_dialog(dialog_options(args), [reply](std::optional<std::string> path) {
      if (!path) return void(reply.ok("null"));
      auto text = detail::read_chosen_file(*path, kMaxChosenFileBytes);
      if (!text.ok()) return void(reply.err_text(text.error().text()));
      // The file may be in any encoding. Bytes that are not UTF-8 reach the page as replacement
      // characters, where a strict dump would throw inside the dialog's callback.
      reply.ok(json{{"path", *path}, {"text", std::move(*text)}}.dump(
          -1, ' ', false, json::error_handler_t::replace));
    });
    return true;
  }
  if (op == "dialog_message") {
    std::string kind = args.value("kind", "info");
    // An unknown kind is shown as information.
    MessageKind k = kind == "error"     ? MessageKind::Error
                    : kind == "warning" ? MessageKind::Warning
                                        : MessageKind::Info;
    app.message_dialog(k, args.value("title", ""), args.value("text", ""),
                       [reply] { reply.ok("null"); });
    return true;
  }

  constexpr std::string_view kWindow = "window_";
  if (op.compare(0, kWindow.size(), kWindow) != 0) return false;
  std::string_view wop = op.substr(kWindow.size());
  // The window is looked up before the operation's name is checked, so an unknown operation on a
  // missing window reports the window.
  auto window = app.window(call.window);
  if (!window) {
    reply.err_text("window " + call.window + " not found");
    return true;
  }
  auto query = [&](Result<bool> r) {
    if (r.ok()) {
      reply.ok(*r ? "true" : "false");
    } else {
      reply.err_text(r.error().text());
    }
  };
  // The comma operator discards the void result of the reply and returns true: the call was
  // handled, even when the window operation failed.
  if (wop == "minimize") return reply_result(reply, window->minimize()), true;
  if (wop == "unminimize") return reply_result(reply, window->unminimize()), true;
  if (wop == "maximize") return reply_result(reply, window->maximize()), true;
  if (wop == "unmaximize") return reply_result(reply, window->unmaximize()), true;
  if (wop == "toggle_maximize") return reply_result(reply, window->toggle_maximize()), true;
  if (wop == "set_fullscreen") {
    return reply_result(reply, window->set_fullscreen(args.value("on", false))), true;
  }
  if (wop == "close") return reply_result(reply, window->close()), true;
  if (wop == "start_dragging") return reply_result(reply, window->start_dragging()), true;
  if (wop == "is_maximized") return query(window->is_maximized()), true;
  if (wop == "is_minimized") return query(window->is_minimized()), true;
  if (wop == "is_visible") return query(window->is_visible()), true;
  return false;
}

}  // namespace

// The shell's commands come first, so a program's handler cannot replace one. A handler returns
// true once it has taken the call, and may reply later. Being first to answer matters here too: if
// a handler replies and then throws, the error text is dropped.
void dispatch(App& app, const AppSpec& app_spec, Call call) {
  // Closes the wait between the reply's creation and this point.
  call.reply.mark("queue");
  try {
    if (handle_builtin(app, app_spec, call)) return;
    if (app_spec.invoke_handler && app_spec.invoke_handler(app, call)) return;
  } catch (const std::exception& e) {
    call.reply.err_text(command_failed_text(call.name, e.what()));
    return;
  }
  call.reply.err_text("Command " + call.name + " not found");
}

// Rewrites each directive's sources through map, which may return several sources for one or none
// to drop it. If map keeps 'self' and drops ebook:, then "img-src 'self' ebook:; media-src ebook:"
// becomes "img-src 'self'; media-src 'none'".
std::string adapt_csp(std::string_view policy,
                      const std::function<std::vector<std::string>(std::string_view)>& map) {
  std::string out;
  size_t pos = 0;
  // Each turn sets pos one past the semicolon or the end, so the last directive leaves pos at size
  // + 1 and stops the loop.
  while (pos <= policy.size()) {
    size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(pos, end - pos);
    pos = end + 1;

    std::vector<std::string> words;
    size_t i = 0;
    while (i < directive.size()) {
      while (i < directive.size() && directive[i] == ' ') ++i;
      size_t j = i;
      while (j < directive.size() && directive[j] != ' ') ++j;
      if (j > i) words.emplace_back(directive.substr(i, j - i));
      i = j;
    }
    // Empty stretches, as after a trailing semicolon, produce no directive.
    if (words.empty()) continue;
    std::vector<std::string> sources;
    for (size_t k = 1; k < words.size(); ++k) {
      for (auto& s : map(words[k])) {
        // Different sources may map to the same one; it is written once, where it first appeared.
        if (std::find(sources.begin(), sources.end(), s) == sources.end())
          sources.push_back(std::move(s));
      }
    }
    if (!out.empty()) out += "; ";
    out += words[0];
    // A directive left with no source would allow nothing; say so explicitly.
    if (sources.empty()) sources.push_back("'none'");
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

// Success means only that the child was started. Its exit status is collected on a detached thread
// and thrown away.
Result<void> spawn_detached(const std::vector<std::string>& args) {
  // The opener outlives us: only the standard streams go with it.
  auto started = util::spawn::start(args);
  if (!started.ok()) {
    const int err = started.error().system_errno();
    return Error::io_errno("cannot start " + (args.empty() ? std::string() : args[0]), err);
  }
  // Copied into the thread, which outlives this call and its result.
  const pid_t pid = *started;
  // Reap the child so it does not linger as a zombie.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait, which is then repeated; any other failure ends it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return error::ok();
}

// Returns the new directory, not the file in it. On success the directory is the caller's to
// remove; when writing fails it is deleted here.
Result<std::filesystem::path> write_tray_icon(const std::filesystem::path& runtime_dir,
                                              std::string_view name, std::string_view png) {
  std::string pattern = (runtime_dir / "tessaloom-tray-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards.
  if (!mkdtemp(pattern.data()))
    return Error::io("cannot make a tray icon directory under " + runtime_dir.string() + ": " +
                     std::strerror(errno));
  const std::filesystem::path dir = pattern;
  const std::filesystem::path file = dir / (std::string(name) + ".png");
  {
    std::ofstream out(file, std::ios::binary);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    // Buffered bytes may fail to reach the disk only when flushed, so the stream is closed before
    // its state is tested.
    out.close();
    if (!out.fail()) return dir;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return Error::io("cannot write the tray icon " + file.string());
}

Result<std::string> read_chosen_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  const std::string failed = "读取失败 " + path.string();
  std::error_code ec;
  // A directory opens as a stream that reads as empty.
  if (std::filesystem::is_directory(path, ec)) return Error::io_errno(failed, EISDIR);
  // The stream reports no cause of its own, and an errno left from earlier work would be mistaken
  // for one.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::io_errno(failed, errno ? errno : ENOENT);
  std::string bytes;
  char chunk[64 * 1024];
  // A short last read fails but still delivers bytes, which gcount catches: a file of 100 KiB
  // arrives as 65536 and then 36864 bytes.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    // Tested after each chunk, so an endless source is stopped at most 64 KiB over the limit. A
    // file of exactly max_bytes is accepted.
    if (bytes.size() > max_bytes)
      return Error::io(failed + ": 文件过大（上限 " + std::to_string(max_bytes >> 20) + " MiB）");
    if (in.eof()) break;
  }
  // Only reaching the end counts as success; a read that stopped for another reason must not pass
  // as a shorter file.
  if (in.bad() || !in.eof()) return Error::io_errno(failed, errno ? errno : EIO);
  return bytes;
}

bool is_openable_url(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = util::ascii_lower(url.substr(0, colon));
  if (scheme == "http" || scheme == "https") return url.substr(colon, 3) == "://";
  return scheme == "mailto" || scheme == "tel";
}

// A plain click stays in the web view, and a click with ctrl or shift goes to the opener. A
// request for a new window goes to the opener on a primary click and is otherwise dropped, so no
// new window is ever opened from here.
NavigationRoute route_navigation(const Navigation& nav) {
  const bool primary_click = nav.link_click && nav.button == 1 && !nav.alt && !nav.meta;
  const bool to_opener = nav.new_window ? primary_click : primary_click && (nav.ctrl || nav.shift);
  if (to_opener) {
    // What was meant for the opener but lacks a user gesture or an openable address is dropped; it
    // does not fall back to loading in the web view.
    return nav.user_gesture && is_openable_url(nav.url) ? NavigationRoute::Opener
                                                        : NavigationRoute::Dropped;
  }
  return nav.new_window ? NavigationRoute::Dropped : NavigationRoute::WebView;
}

}  // namespace detail
}  // namespace shell
