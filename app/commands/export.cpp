#include "app/commands/export.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/lib/profile.h"
#include "core/export/export.h"
#include "core/json/record.h"
#include "core/util/pid_name.h"
#include "core/util/util.h"
#include "shell/shell.h"

namespace commands::exporting {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

namespace {

namespace stdfs = std::filesystem;

// "{prefix}{pid}-{hex}.zip": the pid lets a later start find what a killed run left.
constexpr std::string_view kOfferedPrefix = "tessaloom-articles-";

// The profile's local folder, where the other offered exports go too.
Result<stdfs::path> offer_dir() {
  return lib::profile::local_dir(lib::profile::identifier(std::getenv("TESSALOOM_TEST_PROFILE")));
}

// Only the exact texts select a scope; anything else exports everything. Null when the feed
// scope has no feed.
std::optional<store::articles::ExportScope> parse_scope(const std::string& text,
                                                        std::optional<std::int64_t> feed_id) {
  store::articles::ExportScope scope;
  if (text == "feed") {
    if (!feed_id) return std::nullopt;
    scope = {store::articles::ExportScope::Kind::Feed, *feed_id};
  } else if (text == "starred") {
    scope.kind = store::articles::ExportScope::Kind::Starred;
  }
  return scope;
}

}  // namespace

void sweep_dead_offered_exports() {
  auto dir = offer_dir();
  if (dir.ok()) util::pid_name::remove_files_of_gone(*dir, kOfferedPrefix);
}

void register_export_commands(lib::CommandTable& table) {
  table.add("export_articles", Mode::Task, [](Invocation& inv) {
    const std::string scope_text = ARG(inv.arg<std::string>("scope"));
    const std::optional<std::int64_t> feed_id = ARG(inv.opt<std::int64_t>("feedId"));
    const std::string format_text = ARG(inv.arg<std::string>("format"));
    const std::string path = ARG(inv.arg<std::string>("path"));

    const auto scope = parse_scope(scope_text, feed_id);
    if (!scope) return Outcome::failure("缺少 feed_id");
    auto format = exporter::ExportFormat::parse(format_text);
    if (!format.ok()) return Outcome::error(format.error());

    auto files = exporter::write_archive(inv.context().state->store, *scope, *format, path,
                                         util::unix_now());
    if (!files.ok()) return Outcome::error(files.error());
    return Outcome::value(exporter::ExportResult{*files, path});
  });

  // A page has no save dialog: the archive is written to this profile's local folder under a
  // name of its own and offered to the page once, removed when sent or when the offer lapses.
  // {"files": n, "address": the download's address, "name": the name to save it under}.
  table.add("offer_articles_export", Mode::Task, [](Invocation& inv) {
    const std::string scope_text = ARG(inv.arg<std::string>("scope"));
    const std::optional<std::int64_t> feed_id = ARG(inv.opt<std::int64_t>("feedId"));
    const std::string format_text = ARG(inv.arg<std::string>("format"));

    const auto scope = parse_scope(scope_text, feed_id);
    if (!scope) return Outcome::failure("缺少 feed_id");
    auto format = exporter::ExportFormat::parse(format_text);
    if (!format.ok()) return Outcome::error(format.error());
    auto dir = offer_dir();
    if (!dir.ok()) return Outcome::error(dir.error());
    std::error_code ec;
    stdfs::create_directories(*dir, ec);
    if (ec) return Outcome::failure(ec.message());
    const stdfs::path file = *dir / (std::string(kOfferedPrefix) + std::to_string(::getpid()) +
                                     "-" + util::random_hex(8) + ".zip");
    auto files = exporter::write_archive(inv.context().state->store, *scope, *format, file,
                                         util::unix_now());
    if (!files.ok()) return Outcome::error(files.error());
    const std::string name = scope->kind == store::articles::ExportScope::Kind::Starred
                                 ? "starred-articles.zip"
                                 : "articles.zip";
    auto address = inv.context().app.offer_download(file, name, true);
    if (!address.ok()) {
      stdfs::remove(file, ec);
      return Outcome::error(address.error());
    }
    return Outcome{true, "{\"files\":" + std::to_string(*files) + ",\"address\":" +
                             json::to_json(*address) + ",\"name\":" + json::to_json(name) + "}"};
  });
}

}  // namespace commands::exporting
