#include "app/commands/ebooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app/lib/schemes.h"
#include "app/lib/state.h"
#include "core/backup/restore.h"
#include "core/ebook/import.h"
#include "core/util/base64.h"
#include "core/util/utf8.h"
#include "shell/shell.h"

namespace commands::ebooks {

using lib::Invocation;
using lib::Outcome;
using lib::store_of;
using lib::dispatch::Mode;

namespace {

std::optional<std::filesystem::path> ebooks_dir(Invocation& inv) {
  auto dir = inv.context().app.state<lib::DataDir>();
  if (!dir) return std::nullopt;
  return dir->path / "ebooks";
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// The whole file, or the system's description of why it cannot be read. A
// file over the import's limit is not read at all: the import would refuse
// it after holding all of it in memory. Only a regular file is read: a FIFO
// or a device has no end the import could wait for.
struct ReadFile {
  std::vector<std::uint8_t> bytes;
  bool too_large = false;
};
Result<ReadFile> read_whole_file(const std::string& path) {
  // Without blocking: opening a FIFO would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::io(std::strerror(errno));
  const FdCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Error::io(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return Error::io("不是普通文件");
  ReadFile out;
  if (static_cast<std::uint64_t>(info.st_size) > ebook::kMaxBookBytes) {
    out.too_large = true;
    return out;
  }
  out.bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::io(std::strerror(errno));
    if (got == 0) break;
    out.bytes.insert(out.bytes.end(), chunk, chunk + got);
    // A file that grows while it is read stops at the limit all the same.
    if (out.bytes.size() > ebook::kMaxBookBytes) {
      out.too_large = true;
      out.bytes.clear();
      return out;
    }
  }
  return out;
}

Outcome too_large() {
  return Outcome::error(
      Error::ebook("文件超过 " + std::to_string(ebook::kMaxBookBytes >> 20) + "MB 上限"));
}

Outcome run_import(Invocation& inv, const std::filesystem::path& dir, std::string_view name,
                   std::span<const std::uint8_t> bytes, std::optional<std::int64_t> folder_id) {
  // The next start replaces the whole library with the staged one: a book
  // stored now would leave with the old library, unseen.
  if (backup::restore::pending_exists(dir.parent_path()))
    return Outcome::error(Error::ebook(std::string(kRestorePendingText)));
  return Outcome::from(
      ebook::import_book(store_of(inv), dir, ebook::kStoredEbookOrigin, name, bytes, folder_id));
}

}  // namespace

std::string file_name_of(std::string_view path) {
  // As a path's last component: trailing separators and "." steps do not count.
  for (;;) {
    if (path.ends_with('/')) {
      path.remove_suffix(1);
    } else if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "..") return "book";
  return util::utf8::to_valid(last);
}

void register_ebook_commands(lib::CommandTable& table) {
  table.add("import_ebook_file", Mode::Task, [](Invocation& inv) {
    const std::string path = ARG(inv.arg<std::string>("path"));
    const auto folder_id = ARG(inv.opt<std::int64_t>("folderId"));
    auto read = read_whole_file(path);
    if (!read.ok()) return Outcome::failure("读取文件失败 " + path + ": " + read.error().text());
    if (read->too_large) return too_large();
    auto dir = ebooks_dir(inv);
    if (!dir) return Outcome::failure("无法定位 app_data_dir");
    return run_import(inv, *dir, file_name_of(path), read->bytes, folder_id);
  });

  table.add("import_ebook_bytes", Mode::Task, [](Invocation& inv) {
    const std::string name = ARG(inv.arg<std::string>("name"));
    const std::string data = ARG(inv.arg<std::string>("dataBase64"));
    const auto folder_id = ARG(inv.opt<std::int64_t>("folderId"));
    auto dir = ebooks_dir(inv);
    if (!dir) return Outcome::failure("无法定位 app_data_dir");
    auto bytes = util::base64::decode(util::utf8::trim(data));
    if (!bytes.ok())
      return Outcome::error(Error::ebook("文件内容解码失败: " + bytes.error().text()));
    return run_import(inv, *dir, name, *bytes, folder_id);
  });

  // The page's file input sends the book as the call's bytes, with its name
  // and folder beside them: no base64 text, no one message holding it all.
  table.add("import_ebook_upload", Mode::Task, [](Invocation& inv) {
    const std::string name = ARG(inv.arg<std::string>("name"));
    const auto folder_id = ARG(inv.opt<std::int64_t>("folderId"));
    auto dir = ebooks_dir(inv);
    if (!dir) return Outcome::failure("无法定位 app_data_dir");
    const lib::CommandContext& context = inv.context();
    if (context.upload_file.empty()) {
      const std::string& held = context.upload_bytes;
      return run_import(inv, *dir, name,
                        {reinterpret_cast<const std::uint8_t*>(held.data()), held.size()},
                        folder_id);
    }
    auto read = read_whole_file(context.upload_file.string());
    if (!read.ok()) return Outcome::failure("读取文件失败 " + name + ": " + read.error().text());
    if (read->too_large) return too_large();
    return run_import(inv, *dir, name, read->bytes, folder_id);
  });
}

}  // namespace commands::ebooks
