#include "app/commands/export.h"

#include <cstdint>
#include <optional>
#include <string>

#include "core/export/export.h"
#include "core/util/util.h"

namespace commands::exporting {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

void register_export_commands(lib::CommandTable& table) {
  table.add("export_articles", Mode::Task, [](Invocation& inv) {
    const std::string scope_text = ARG(inv.arg<std::string>("scope"));
    const std::optional<std::int64_t> feed_id = ARG(inv.opt<std::int64_t>("feedId"));
    const std::string format_text = ARG(inv.arg<std::string>("format"));
    const std::string path = ARG(inv.arg<std::string>("path"));

    // Only the exact texts select a scope; anything else exports everything.
    store::articles::ExportScope scope;
    if (scope_text == "feed") {
      if (!feed_id) return Outcome::failure("缺少 feed_id");
      scope = {store::articles::ExportScope::Kind::Feed, *feed_id};
    } else if (scope_text == "starred") {
      scope.kind = store::articles::ExportScope::Kind::Starred;
    }
    auto format = exporter::ExportFormat::parse(format_text);
    if (!format.ok()) return Outcome::error(format.error());

    auto files =
        exporter::write_archive(inv.context().state->store, scope, *format, path, util::unix_now());
    if (!files.ok()) return Outcome::error(files.error());
    return Outcome::value(exporter::ExportResult{*files, path});
  });
}

}  // namespace commands::exporting
