/*
 * Builds an export of marks in memory and delivers it in one of two ways. Both handlers pass
 * scope, articleId and format to build, which parses them and runs the export over the store. One
 * handler then writes the bytes to a path and the other puts them in its answer, so a change to
 * build reaches both.
 */
#include "app/commands/marks_export.h"

#include <cstdint>
#include <optional>
#include <string>

#include "core/export/marks_export.h"
#include "core/util/base64.h"

namespace commands::marks_exporting {

using lib::Invocation;
using lib::Outcome;
using lib::dispatch::Mode;

namespace {

// The scope is checked before the format, and both before the store is read.
Result<marks_export::MarksExportFile> build(Invocation& inv, const std::string& scope_text,
                                            std::optional<std::int64_t> article_id,
                                            const std::string& format_text) {
  // The optional article id is handed on unexamined: parse_scope decides what a missing one means
  // for the given scope.
  const marks_export::MarksExportScope scope =
      TRY(marks_export::parse_scope(scope_text, article_id));
  const exporter::ExportFormat format = TRY(exporter::ExportFormat::parse(format_text));
  const lib::AppState& state = *inv.context().state;
  return marks_export::run_export(state.runtime, state.store, scope, format);
}

}  // namespace

void register_marks_export_commands(lib::CommandTable& table) {
  table.add("export_marks", Mode::Task, [](Invocation& inv) {
    const std::string scope = ARG(inv.arg<std::string>("scope"));
    const std::optional<std::int64_t> article_id = ARG(inv.opt<std::int64_t>("articleId"));
    const std::string format = ARG(inv.arg<std::string>("format"));
    const std::string path = ARG(inv.arg<std::string>("path"));
    auto file = build(inv, scope, article_id, format);
    if (!file.ok()) return Outcome::error(file.error());
    // The path is first touched once the export is complete, so a refused scope or a failed store
    // read leaves a file already there as it was.
    auto written = marks_export::write_file(inv.context().state->runtime, path, file->bytes);
    if (!written.ok()) return Outcome::error(written.error());
    return Outcome::value(marks_export::MarksExportResult{file->files, file->marks, path});
  });

  table.add("prepare_marks_export", Mode::Task, [](Invocation& inv) {
    const std::string scope = ARG(inv.arg<std::string>("scope"));
    const std::optional<std::int64_t> article_id = ARG(inv.opt<std::int64_t>("articleId"));
    const std::string format = ARG(inv.arg<std::string>("format"));
    auto file = build(inv, scope, article_id, format);
    if (!file.ok()) return Outcome::error(file.error());
    // Base64 turns 3 bytes into 4 characters, so a ZIP of 3,000,000 bytes adds 4,000,000
    // characters to the answer.
    return Outcome::value(marks_export::MarksExportPreview{
        file->files, file->marks, file->file_name, util::base64::encode(file->bytes)});
  });
}

}  // namespace commands::marks_exporting
