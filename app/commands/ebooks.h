// The e-book import commands: import_ebook_file reads a book from a path the
// person chose, import_ebook_bytes takes it from the page as base64 with its
// file name, import_ebook_upload as the call's bytes (streamed to a file by
// the web host) with its name. All run as tasks, hold the whole book in
// memory, take no lock and answer EbookImportResult or the error's text.
#pragma once

#include <string>
#include <string_view>

#include "app/lib/command_context.h"

namespace commands::ebooks {

// The name a book read from `path` is imported under: its last component
// (invalid UTF-8 replaced), or "book" when the path ends in none (".." or "/").
std::string file_name_of(std::string_view path);

// Every import is refused with this while a backup waits to be restored at
// the next start, which would put the book aside with the old library.
inline constexpr std::string_view kRestorePendingText =
    "已有待恢复的备份：下次启动时它将替换整个书库，现在导入的书会随原数据移入 "
    ".tlbackup-previous。请先重启完成恢复，或取消恢复后再导入";

// import_ebook_file, import_ebook_bytes, import_ebook_upload.
void register_ebook_commands(lib::CommandTable& table);

}  // namespace commands::ebooks
