/*
 * Drives the RSS-Bridge container through docker commands and puts a filled PHP client script into
 * it. A deployment frees the old container's port and picks one, then run_rssbridge_container gets
 * the image, starts the container, installs the script and waits for the port. A changed login
 * takes the shorter path of apply_x_auth_to_bridge, which repeats the installation and drops the
 * cached feeds. The installation ends with a restart, so waits and checks belong after it. Nothing
 * is remembered between calls; the state lives in the container and its volume.
 */
#include "core/companion/rssbridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/companion/runner.h"
#include "core/companion/x_build_settings.h"
#include "core/util/utf8.h"

namespace companion::rssbridge {
namespace {

namespace runner = companion::runner;

// Spells out kContainer and kLibraryFile as one `docker cp` target. The three must change
// together, or chown and chmod would act on another file than the one copied.
constexpr std::string_view kLibraryTarget = "rss-bridge:/app/lib/TwitterClient.php";
constexpr std::string_view kBridgeFile = "/app/bridges/TwitterBridge.php";
constexpr std::string_view kLibraryFile = "/app/lib/TwitterClient.php";

std::string system_text(int errnum) { return std::strerror(errnum); }

// Removes the private file and its directory whatever the installation did.
class PrivateFile {
 public:
  // The file goes before the directory because rmdir removes only an empty one. The guards cover a
  // create() that stopped halfway: a member is set only once its step has succeeded.
  ~PrivateFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  // A fresh 0700 directory under the temporary directory and a 0600 file in
  // it, created exclusively and never through a link. Fails with the errno.
  int create() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X characters, so the
    // string must be a writable one of our own.
    std::string dir_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessaloom-x-XXXXXX";
    if (::mkdtemp(dir_template.data()) == nullptr) return errno;
    dir_ = dir_template;
    std::string file_template = dir_ + "/twitter-client-XXXXXX.php";
    // The 4 is the length of ".php": mkostemps needs it to find the six X characters in front of
    // the suffix.
    fd_ = ::mkostemps(file_template.data(), 4, O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return errno;
    file_ = file_template;
    return 0;
  }

  // Writes everything, however many partial writes that takes, and closes the file. Returns 0 or
  // the errno; it can be called once per create(), as the descriptor is gone afterwards.
  int write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed here rather than in the destructor so that an error reported only at close still
    // stops the installation. fd_ is cleared on both paths, which keeps the destructor from
    // closing the number again.
    if (::close(fd_) != 0) {
      fd_ = -1;
      return errno;
    }
    fd_ = -1;
    return 0;
  }

  const std::string& path() const { return file_; }

 private:
  std::string dir_;
  std::string file_;
  int fd_ = -1;
};

// A docker step: the start error, `failure(words)` for a non-zero exit.
template <class F>
Result<void> docker_step(const std::vector<std::string>& args, F failure) {
  auto out = runner::run_docker(args);
  if (!out.ok()) return out.error();
  if (out->exit_code != 0) return Error::io(failure(runner::command_error_text(*out)));
  return error::ok();
}

// For steps whose docker words are shown without a lead of their own.
std::string same(std::string words) { return words; }

}  // namespace

std::string php_single_quoted(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string fill_client_template(std::string_view client_template, const ClientValues& values) {
  // A named object because the slots hold pointers: it stands in for a proxy or login that was not
  // given and must live as long as the table.
  const std::string empty;
  const std::array<std::pair<std::string_view, const std::string*>, 5> slots = {{
      {"%%UBSN_ID%%", &values.ubsn_id},
      {"%%USERTWEETS_ID%%", &values.usertweets_id},
      {"%%VELTHORN_PROXY%%", values.proxy ? &*values.proxy : &empty},
      {"%%X_AUTH_TOKEN%%", values.login ? &values.login->first : &empty},
      {"%%X_CT0%%", values.login ? &values.login->second : &empty},
  }};
  std::string out;
  out.reserve(client_template.size() + 256);
  std::size_t at = 0;
  while (at < client_template.size()) {
    const std::size_t mark = client_template.find("%%", at);
    if (mark == std::string_view::npos) break;
    bool filled = false;
    for (const auto& [placeholder, value] : slots) {
      if (client_template.compare(mark, placeholder.size(), placeholder) == 0) {
        out.append(client_template.substr(at, mark - at));
        out += php_single_quoted(*value);
        at = mark + placeholder.size();
        filled = true;
        break;
      }
    }
    if (!filled) {
      // Not a placeholder: only one "%" is copied, so a placeholder that starts at the next
      // character is still found. In "%%%X_CT0%%" the first try at 0 fails and the second at 1
      // matches.
      out.append(client_template.substr(at, mark + 1 - at));
      at = mark + 1;
    }
  }
  out.append(client_template.substr(at));
  return out;
}

std::string to_docker_host_url(std::string_view url, std::string_view alias) {
  std::string out(url);
  const std::string to = "://" + std::string(alias);
  for (std::string_view from :
       {std::string_view("://127.0.0.1"), std::string_view("://localhost")}) {
    std::size_t at = 0;
    while ((at = out.find(from, at)) != std::string::npos) {
      out.replace(at, from.size(), to);
      // Continues behind the inserted alias. An alias that itself begins with "localhost" would
      // otherwise match again and again without end.
      at += to.size();
    }
  }
  return out;
}

std::string to_docker_host_url(std::string_view url) {
  return to_docker_host_url(url, x_build_settings::kDockerHostAlias);
}

// With "|" as the delimiter the slashes of the URLs need no escaping. The slash after the domain
// keeps a longer host name that merely begins with the former domain from matching.
std::string link_rewrite_expression() {
  return std::string("s|https://") + x_build_settings::kFormerDomain + "/|https://" +
         x_build_settings::kCurrentDomain + "/|g";
}

Result<void> install_twitter_client(std::string_view client_template, const ClientValues& values) {
  {
    // The filled script carries the login: it exists only for the copy.
    PrivateFile file;
    if (const int err = file.create()) return Error::io(system_text(err)).with_errno(err);
    if (const int err = file.write_all(fill_client_template(client_template, values)))
      return Error::io(system_text(err)).with_errno(err);
    TRY(docker_step({"cp", file.path(), std::string(kLibraryTarget)}, &same));
  }
  // `docker cp` keeps our 0600 and our uid, which the image's PHP workers
  // (www-data) cannot read; the script carries the login, so it becomes
  // readable by their group only.
  auto perms = [](std::string words) { return "设置 X 客户端脚本的读取权限失败：" + words; };
  // Ownership changes first, while the mode is still 0600; the chmod then opens the file to
  // www-data and to no group it had before.
  TRY(docker_step({"exec", "-u", "0", std::string(kContainer), "chown", std::string(kScriptOwner),
                   std::string(kLibraryFile)},
                  perms));
  TRY(docker_step({"exec", "-u", "0", std::string(kContainer), "chmod", std::string(kScriptMode),
                   std::string(kLibraryFile)},
                  perms));
  // Repeating this on a container that was already rewritten finds no former links and changes
  // nothing, so every installation can run it.
  TRY(docker_step({"exec", std::string(kContainer), "sed", "-i", link_rewrite_expression(),
                   std::string(kBridgeFile)},
                  [](std::string words) { return "修正文章链接域名失败：" + words; }));
  // Comes last so that the container starts again with script, permissions and links all in place.
  return docker_step({"restart", std::string(kContainer)}, &same);
}

Result<void> apply_x_auth_to_bridge(std::string_view client_template, const ClientValues& values) {
  // A failed installation returns here and leaves the cache as it was.
  TRY(install_twitter_client(client_template, values));
  // Results fetched under the old login must not be served again.
  (void)runner::run_docker(
      {"exec", std::string(kContainer), "sh", "-c", "rm -f /app/cache/*.cache"});
  return error::ok();
}

bool bridge_running() {
  auto out = runner::run_docker({"inspect", "-f", "{{.State.Running}}", std::string(kContainer)});
  // A docker that cannot be started, a missing container and a stopped one all read as not
  // running.
  return out.ok() && out->exit_code == 0 && runner::decode_trimmed(out->stdout_bytes) == "true";
}

// The order matters. The old port is read first because the mapping disappears with the container,
// and the free port is looked for only after the removal, so a port held by the old container can
// be chosen again.
Ports prepare_rssbridge_container(const containers::PortProbe& ports) {
  Ports result;
  result.old_port = containers::docker_host_port(kContainer, kContainerPort);
  (void)runner::run_docker({"rm", "-f", std::string(kContainer)});
  result.new_port = ports.free_port(kPreferredPort);
  return result;
}

std::vector<std::string> rssbridge_run_arguments(std::uint16_t host_port, bool proxy_handed,
                                                 const std::optional<std::string>& x_api_ip) {
  std::vector<std::string> args = {"run",       "-d",
                                   "--name",    std::string(kContainer),
                                   "-p",        "127.0.0.1:" + std::to_string(host_port) + ":80",
                                   "--restart", "unless-stopped"};
  // Through a proxy the proxy resolves the host; a pinned address would only
  // get in its way.
  if (!proxy_handed && x_api_ip) {
    args.push_back("--add-host");
    args.push_back(std::string(x_build_settings::kApiHost) + ":" + *x_api_ip);
  }
  // The image has to follow every option, since docker takes whatever comes after it as the
  // container's command. The named volume outlives the container, so /config is kept when a
  // deployment removes and recreates it.
  args.insert(args.end(), {"-v", "rss-bridge-config:/config", std::string(kImage)});
  return args;
}

std::string status_text(bool proxy_handed, bool login_handed, bool port_opened,
                        const Result<void>& installed) {
  std::string text = "部署成功，实例已在本机就绪";
  if (proxy_handed) text += "，X 请求走你的本机代理";
  if (login_handed) text += "，已带 X 登录态";
  if (!port_opened) text += "（服务还在初始化，请稍候再订阅）";
  if (installed.ok()) {
    text += "；X 接口补丁已应用";
  } else {
    text += "；X 接口补丁应用失败（" + installed.error().text() + "），可重新点「一键部署」重试";
  }
  return text;
}

Result<std::string> run_rssbridge_container(std::string_view client_template, const RunInput& input,
                                            const containers::ImageSource& source,
                                            const containers::PortProbe& ports) {
  TRY(containers::ensure_image(kImage, source));
  const bool proxy_handed = input.client.proxy.has_value();
  TRY(docker_step(
      rssbridge_run_arguments(input.host_port, proxy_handed, input.x_api_ip),
      [](std::string words) { return runner::with_daemon_lead("容器启动失败：" + words, words); }));
  // Kept instead of returned on failure: the container is already running, so the deployment
  // counts as done and status_text reports the problem with a way to retry.
  const Result<void> installed = install_twitter_client(client_template, input.client);
  // Waits after the installation because that ends with a restart; an earlier wait could see the
  // port open just before it closes again.
  const bool opened = ports.wait_open(input.host_port, kWaitAttempts);
  std::string text = status_text(proxy_handed, input.client.login.has_value(), opened, installed);
  containers::cleanup_mirror_image(kImage, source);
  return text;
}

// Old 3000 and new 3001 give the migration note; no old port and new 3001 give the reserved-port
// note. An unchanged old port gives nothing, even when it is not 3000.
std::string port_note(const Ports& ports, std::uint64_t migrated) {
  if (ports.old_port && *ports.old_port != ports.new_port) {
    return "；端口 " + std::to_string(*ports.old_port) + " 不可用，改用 " +
           std::to_string(ports.new_port) + " 并迁移了 " + std::to_string(migrated) + " 个旧订阅";
  }
  if (!ports.old_port && ports.new_port != kPreferredPort) {
    return "；" + std::to_string(kPreferredPort) + " 端口被系统保留，已改用 " +
           std::to_string(ports.new_port);
  }
  return {};
}

}  // namespace companion::rssbridge

namespace companion::rssbridge {

// The time in "_t" gives checks made in different seconds different URLs.
std::string login_check_url(std::uint16_t port, std::int64_t unix_seconds) {
  return "http://localhost:" + std::to_string(port) +
         "/?action=display&bridge=TwitterBridge&context=By+username&u=" +
         x_build_settings::kTestAccount +
         "&norep=on&noretweet=on&format=Atom&_t=" + std::to_string(unix_seconds);
}

// The order of the tests decides. A marked feed with an entry wins at once; the logged-in failure
// text is looked for before the guest-mode cases, so it also wins over an unmarked entry. A marked
// reply without an entry is no success and falls through to the text tests.
Result<std::string> judge_login_check(std::string_view body, bool marked_logged_in) {
  const bool has_entry = body.find("<entry") != std::string_view::npos;
  if (has_entry && marked_logged_in) return std::string("登录态有效，受保护账号也能拉了");
  if (body.find("登录态下仍取不到") != std::string_view::npos)
    return Error::io("Cookie 无效或已过期，请重新从浏览器复制 auth_token/ct0");
  // A feed without the mark came from a client still in guest mode.
  if (has_entry || body.find("没有向未登录") != std::string_view::npos)
    return Error::io("登录态没有生效（服务仍是访客模式）：请重新保存登录态，或点一次「一键部署」");
  return Error::io("服务返回了未预期的内容：" + std::string(util::utf8::first_scalars(body, 200)));
}

}  // namespace companion::rssbridge
