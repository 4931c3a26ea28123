#include "core/backup/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/backup/bounds.h"
#include "core/backup/fs.h"
#include "core/ebook/ebook.h"
#include "core/http/client.h"
#include "core/json/reader.h"
#include "core/secret/secret.h"
#include "core/store/db.h"
#include "core/store/migrations.h"
#include "core/util/pid_name.h"
#include "core/util/temp_name.h"
#include "core/util/unnamed_file.h"
#include "core/util/utf8.h"
#include "core/zip/reader.h"
#include "core/zip/zip.h"

namespace backup {
namespace {

namespace stdfs = std::filesystem;

// Files are copied through one buffer of this size, never loaded whole.
constexpr std::size_t kCopyChunk = 64 << 10;
// Archive bytes are gathered up to this size before each write(2).
constexpr std::size_t kSinkBuffer = 256 << 10;

constexpr std::string_view kTargetRefused = "不能覆盖应用数据库或电子书资源";

std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : s;
}

// Elements of a path as written: "/" and "\" both separate, empty and "." elements drop out.
std::vector<std::string> elements(std::string_view path) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    if (!current.empty() && current != ".") out.push_back(current);
    current.clear();
  };
  for (char c : path) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      current.push_back(c);
    }
  }
  flush();
  return out;
}

bool starts_with_elements(const std::vector<std::string>& path,
                          const std::vector<std::string>& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (path[i] != prefix[i]) return false;
  return true;
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};
std::optional<FileId> file_id(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}
bool same_file(const std::optional<FileId>& a, const std::optional<FileId>& b) {
  return a && b && a->dev == b->dev && a->ino == b->ino;
}

// Whether a name directly in the data directory belongs to the program.
bool is_managed_name(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kExact = {
      kDatabaseName, kEbooksName, kPendingLocalStorageName, secret::kKeyFileName, "thumb_cache"};
  for (std::string_view n : kExact)
    if (name == n) return true;
  return name.starts_with(kDatabaseName) || name.starts_with(".tlbackup-") ||
         name.starts_with(".tessaloom-atomic-") || name == "ui-updates";
}

// The archive's bytes, gathered and written to one descriptor.
class FileSink {
 public:
  explicit FileSink(int fd) : fd_(fd) { buffer_.reserve(kSinkBuffer); }
  Result<void> append(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > kSinkBuffer) TRY(flush());
    if (bytes.size() >= kSinkBuffer) return write_all(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return error::ok();
  }
  Result<void> flush() {
    auto written = write_all(buffer_);
    buffer_.clear();
    return written;
  }

 private:
  Result<void> write_all(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error::io_errno("write archive", n < 0 ? errno : ENOSPC);
      done += static_cast<std::size_t>(n);
    }
    return error::ok();
  }

  int fd_;
  std::vector<std::uint8_t> buffer_;
};

// Streams one file into the entry in progress.
Result<void> copy_file_into(zip::Writer& writer, const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error::io_errno("open " + path.string(), errno);
  std::vector<std::uint8_t> chunk(kCopyChunk);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Error::io_errno("read " + path.string(), err);
    }
    if (n == 0) break;
    auto written = writer.write_entry(std::span(chunk.data(), static_cast<std::size_t>(n)));
    if (!written.ok()) {
      ::close(fd);
      return written;
    }
  }
  ::close(fd);
  return error::ok();
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Error invalid(std::string_view text) { return Error::invalid_backup(std::string(text)); }

// A directory on the disk a path not yet created will be on.
stdfs::path disk_of(const stdfs::path& path) {
  const stdfs::path parent = path.parent_path();
  return parent.empty() ? stdfs::path(".") : parent;
}

// A file written from an entry's data, created new, stopped at the declared
// size, every block charged to the budget before it is written. `gate`, when
// given, sees each chunk first. Not flushed here: the staging is flushed whole.
Result<void> extract_entry(const zip::Reader& reader, const zip::Entry& entry,
                           const stdfs::path& target, bounds::Budget& budget,
                           bounds::DatabaseGate* gate = nullptr) {
  TRY(budget.charge_node());
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::io_errno("create " + target.string(), errno);
  std::uint64_t written = 0;
  const std::uint64_t expansion = bounds::expansion_limit(entry.compressed_size);
  auto copied = reader.read(
      entry, entry.uncompressed_size, [&](std::span<const std::uint8_t> chunk) -> Result<void> {
        if (chunk.size() > expansion - written)
          return invalid("备份条目 " + util::utf8::to_valid(entry.name) +
                         " 解压后远大于其压缩数据，已停止读取");
        if (gate != nullptr) TRY(gate->feed(chunk));
        TRY(budget.charge_data(written, chunk.size()));
        std::size_t done = 0;
        while (done < chunk.size()) {
          const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return Error::io_errno("write " + target.string(), n < 0 ? errno : ENOSPC);
          done += static_cast<std::size_t>(n);
        }
        written += chunk.size();
        return error::ok();
      });
  const int close_rc = ::close(fd);
  const int close_err = errno;
  if (!copied.ok()) {
    const Error& e = copied.error();
    // The budget's and the gate's refusals keep their own texts.
    if (e.is(error::Kind::InvalidBackup) || e.is(error::Kind::Io)) return e;
    return Error::io(e.text()).caused_by(e);
  }
  if (gate != nullptr) TRY(gate->finish());
  if (close_rc != 0) return Error::io_errno("close " + target.string(), close_err);
  return error::ok();
}

Result<zip::Reader> open_archive(const stdfs::path& archive) {
  // Not blocking, regular files only: a FIFO fails here at once.
  auto source = TRY(zip::file_source(archive));
  auto reader = zip::Reader::open(std::move(source));
  // Two entries of one name would let two readers see two different archives.
  if (!reader.ok() || reader->distinct_names() != reader->entries().size())
    return invalid("不是有效的备份文件（zip 容器损坏）");
  // Records past the end record's count would be passed over unseen.
  if (reader->info().central_directory_used != reader->info().central_directory_size)
    return invalid("备份的条目数与其目录不符");
  if (reader->entries().size() > bounds::kMaxEntries)
    return invalid("备份中的条目过多（超过 " + std::to_string(bounds::kMaxEntries) + " 个）");
  // One stored book behind many names would be written once per name.
  if (!reader->check_disjoint().ok()) return invalid("备份中有条目共用同一段数据");
  return reader;
}

// Unsafe anywhere in the archive: NUL, absolute, or climbing above the root.
bool is_unsafe_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return true;
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return true;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      const std::string_view part = name.substr(start, i - start);
      if (part == "..") {
        if (--depth < 0) return true;
      } else if (!part.empty() && part != ".") {
        ++depth;
      }
      start = i + 1;
    }
  }
  return false;
}

// What a member declares, summed with a check: a ZIP64 size near 2^64 must
// not wrap the total back under the free space.
Result<std::uint64_t> add_declared(std::uint64_t total, std::uint64_t size) {
  if (size > std::numeric_limits<std::uint64_t>::max() - total)
    return invalid("备份中的文件大小无效");
  return total + size;
}

// The checks and the database copy on an archive already open.
Result<StagedArchive> read_opened(fs::FileSystem& fs, const zip::Reader& reader,
                                  const stdfs::path& staging, bounds::Budget& budget);
Result<std::uint64_t> extract_opened(const zip::Reader& reader, const stdfs::path& target_dir,
                                     bounds::Budget& budget);

}  // namespace

std::string without_credentials(std::string_view stored) {
  // Read as the proxy setting is read: every spelling the proxy would use
  // loses its user and password.
  auto address = http::client::parse_proxy_address(stored);
  if (!address) {
    // No proxy can be made of it, and nothing of it may leak.
    return stored.find('@') == std::string_view::npos ? std::string(stored) : std::string();
  }
  if (address->username().empty() && address->password().empty()) return std::string(stored);
  return address->scheme() + "://" + address->host() + address->pathname() + address->search() +
         address->hash();
}

namespace {

// Takes the secrets that live unsealed out of the snapshot: the proxy's
// credentials and a legacy AI key row. secure_delete overwrites the old cells,
// so the file holds no trace of them.
Result<void> scrub_snapshot(const stdfs::path& snapshot) {
  store::db::OpenOptions options;
  options.create = false;
  options.wal = false;
  auto conn = TRY(store::db::Connection::open(snapshot.string(), options));
  TRY(conn.exec_script("PRAGMA secure_delete = ON"));
  auto read = TRY(conn.prepare("SELECT value FROM settings WHERE key = 'proxy_url'"));
  std::optional<std::string> proxy;
  if (TRY(read.step())) proxy = TRY(read.row().get_at<std::string>(0));
  read.reset();
  if (proxy && without_credentials(*proxy) != *proxy) {
    auto write = TRY(conn.prepare("UPDATE settings SET value = ? WHERE key = 'proxy_url'"));
    TRY(write.bind(1, without_credentials(*proxy)));
    TRY(write.step());
  }
  return conn.exec_script("DELETE FROM settings WHERE key = 'ai_api_key'");
}

}  // namespace

BackupManifest new_manifest(std::string_view app_version, bool include_ebooks,
                            bool include_local_storage) {
  BackupManifest m;
  m.format = std::string(kFormat);
  m.version = kVersion;
  m.app_version = std::string(app_version);
  m.created_at = unix_now();
  m.includes = {include_ebooks, include_local_storage};
  return m;
}

std::string manifest_pretty(const BackupManifest& m) {
  std::string out = "{\n";
  out += "  \"format\": " + json::to_json(m.format) + ",\n";
  out += "  \"version\": " + std::to_string(m.version) + ",\n";
  out += "  \"app_version\": " + json::to_json(m.app_version) + ",\n";
  out += "  \"created_at\": " + std::to_string(m.created_at) + ",\n";
  out += "  \"includes\": {\n";
  out += std::string("    \"ebooks\": ") + (m.includes.ebooks ? "true" : "false") + ",\n";
  out += std::string("    \"localStorage\": ") + (m.includes.local_storage ? "true" : "false");
  out += "\n  }\n}";
  return out;
}

std::string manifest_compact(const BackupManifest& manifest) { return json::to_json(manifest); }

Result<BackupManifest> parse_manifest(std::string_view text) {
  // The record reader also takes the array form; a manifest is an object only.
  const json::Value value = TRY(json::reader::parse(text));
  if (!value.is_object()) return Error::json("invalid type: expected struct BackupManifest");
  if (const json::Value* includes = value.find("includes"); includes && !includes->is_object())
    return Error::json("invalid type: expected struct BackupIncludes");
  return json::read_text<BackupManifest>(text);
}

runtime::AsyncLock& backup_lock() {
  static runtime::AsyncLock lock;
  return lock;
}

Result<void> validate_localstorage_json(std::string_view text) {
  auto value = json::reader::parse(text);
  if (!value.ok() || !value->is_object()) return invalid("界面设置不是 JSON 对象");
  for (const json::Member& member : value->as_object())
    if (!member.value.is_string()) return invalid("界面设置的值必须是字符串");
  return error::ok();
}

Result<void> check_export_target(const stdfs::path& data_dir, const stdfs::path& target) {
  const stdfs::path database = data_dir / kDatabaseName;
  const stdfs::path ebooks = data_dir / kEbooksName;
  // First as written, which needs no file to exist.
  const auto written = elements(target.string());
  if (written == elements(database.string()) ||
      starts_with_elements(written, elements(ebooks.string())))
    return invalid(kTargetRefused);

  // Then as the file system resolves it: the directory canonical, the file by identity.
  std::error_code ec;
  stdfs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const stdfs::path real_dir = stdfs::weakly_canonical(dir, ec);
  if (ec) return error::ok();  // the write will fail with its own Io
  const stdfs::path real_data = stdfs::weakly_canonical(data_dir, ec);
  if (!ec) {
    if (same_file(file_id(real_dir), file_id(real_data)) &&
        is_managed_name(target.filename().string()))
      return invalid(kTargetRefused);
    const stdfs::path real_ebooks = stdfs::weakly_canonical(ebooks, ec);
    if (!ec && starts_with_elements(elements((real_dir / target.filename()).string()),
                                    elements(real_ebooks.string())))
      return invalid(kTargetRefused);
  }
  const auto target_id = file_id(real_dir / target.filename());
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    if (same_file(target_id, file_id(database.string() + std::string(suffix))))
      return invalid(kTargetRefused);
  }
  return error::ok();
}

Result<void> add_ebooks_dir(zip::Writer& writer, const stdfs::path& ebooks_dir) {
  std::error_code ec;
  if (!stdfs::is_directory(ebooks_dir, ec)) return error::ok();
  std::vector<std::pair<stdfs::path, std::string>> stack{{ebooks_dir, std::string(kEbooksName)}};
  while (!stack.empty()) {
    auto [dir, prefix] = std::move(stack.back());
    stack.pop_back();
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return Error::io_errno("list " + dir.string(), errno);
    std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    for (;;) {
      errno = 0;
      const dirent* item = ::readdir(listing);
      if (item == nullptr) {
        if (errno != 0) return Error::io_errno("list " + dir.string(), errno);
        break;
      }
      const std::string_view file_name = item->d_name;
      if (file_name == "." || file_name == "..") continue;
      const stdfs::path path = dir / file_name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return Error::io_errno("stat " + path.string(), errno);
      const std::string name = prefix + "/" + util::utf8::to_valid(file_name);
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.emplace_back(path, name);
        continue;
      }
      TRY(writer.begin_entry(name, zip::Writer::Compression::kStored));
      TRY(copy_file_into(writer, path));
      TRY(writer.end_entry());
    }
  }
  return error::ok();
}

namespace {

constexpr std::string_view kWritePrefix = ".tlbackup-write-";

// "{prefix}{pid}-…" names a file of a process that no longer runs.
// What exports killed before their rename left under a name in `dir`.
void sweep_dead_writes(const stdfs::path& dir) {
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(dir, ec); !ec && it != stdfs::end(it);
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".tmp") &&
        util::pid_name::owner_of(name, kWritePrefix) == util::pid_name::Owner::kGone &&
        it->is_regular_file(ec) && !it->is_symlink(ec))
      ::unlink(it->path().c_str());
  }
}

}  // namespace

Result<void> write_archive(const stdfs::path& target, const stdfs::path& snapshot,
                           const stdfs::path& data_dir, const BackupManifest& manifest,
                           const std::optional<std::string>& local_storage) {
  stdfs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  sweep_dead_writes(dir);
  const stdfs::path temp = dir / util::temp_name::owned(kWritePrefix, ".tmp");
  // Unnamed until it is complete, so a kill leaves nothing behind; a file
  // system without O_TMPFILE gets a named file, swept by a later export.
  // 0600: the archive holds the whole library, sealed secrets included.
  int fd = util::unnamed_file::open_in(dir, 0600);
  const bool unnamed = fd >= 0;
  if (!unnamed && !util::unnamed_file::unsupported(errno))
    return Error::io_errno("create " + temp.string(), errno);
  if (!unnamed) fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::io_errno("create " + temp.string(), errno);

  auto body = [&]() -> Result<void> {
    if (::fchmod(fd, 0600) != 0) return Error::io_errno("chmod " + temp.string(), errno);
    FileSink sink(fd);
    zip::Writer writer([&sink](std::span<const std::uint8_t> bytes) { return sink.append(bytes); },
                       unix_now());
    TRY(writer.add("manifest.json", manifest_pretty(manifest)));
    TRY(writer.begin_entry("data.db", zip::Writer::Compression::kDeflate));
    TRY(copy_file_into(writer, snapshot));
    TRY(writer.end_entry());
    if (manifest.includes.ebooks) TRY(add_ebooks_dir(writer, data_dir / kEbooksName));
    if (local_storage) TRY(writer.add("localstorage.json", *local_storage));
    TRY(writer.finish());
    TRY(sink.flush());
    if (::fsync(fd) != 0) return Error::io_errno("sync " + temp.string(), errno);
    // The name lives only until the rename below.
    if (unnamed && !util::unnamed_file::link(fd, temp))
      return Error::io_errno("link " + temp.string(), errno);
    return error::ok();
  };
  auto written = body();
  const int close_rc = ::close(fd);
  const int close_err = errno;
  if (written.ok() && close_rc != 0) written = Error::io_errno("close " + temp.string(), close_err);
  if (written.ok() && std::rename(temp.c_str(), target.c_str()) != 0)
    written = Error::io_errno("rename to " + target.string(), errno);
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return written;
  }
  // Best effort: the archive is complete under its name either way.
  (void)fs::real().sync_dir(dir);
  return error::ok();
}

namespace {

constexpr std::string_view kSnapshotPrefix = ".tlbackup-snapshot-";
constexpr std::array<std::string_view, 4> kSnapshotSuffixes = {"", "-journal", "-wal", "-shm"};

void remove_snapshot_files(const std::string& snapshot) {
  for (std::string_view suffix : kSnapshotSuffixes)
    ::unlink((snapshot + std::string(suffix)).c_str());
}

// The snapshots of the exports under way in this process, so that the
// program's end can take them with it.
struct Snapshots {
  std::mutex mu;
  std::set<std::string> paths;  // Guarded by mu
};
Snapshots& snapshots() {
  static Snapshots* all = new Snapshots();  // never destroyed: used until _exit
  return *all;
}

// Holds one snapshot's place in the registry while its export runs.
class SnapshotHold {
 public:
  static std::shared_ptr<SnapshotHold> take(std::string path) {
    std::lock_guard lock(snapshots().mu);
    snapshots().paths.insert(path);
    return std::make_shared<SnapshotHold>(std::move(path));
  }
  explicit SnapshotHold(std::string path) : path_(std::move(path)) {}
  SnapshotHold(const SnapshotHold&) = delete;
  SnapshotHold& operator=(const SnapshotHold&) = delete;
  ~SnapshotHold() {
    std::lock_guard lock(snapshots().mu);
    remove_snapshot_files(path_);
    snapshots().paths.erase(path_);
  }

 private:
  std::string path_;
};

}  // namespace

void remove_snapshots_in_progress() {
  std::lock_guard lock(snapshots().mu);
  for (const std::string& path : snapshots().paths) remove_snapshot_files(path);
}

void sweep_dead_snapshots(const stdfs::path& data_dir) {
  util::pid_name::remove_files_of_gone(data_dir, kSnapshotPrefix);
}

Result<BackupManifest> export_archive(runtime::Runtime& rt, const ExportRequest& request) {
  if (request.local_storage) {
    if (request.local_storage->size() > kMaxLocalStorageBytes) return invalid("界面设置数据过大");
    TRY(validate_localstorage_json(*request.local_storage));
  }
  const BackupManifest manifest =
      new_manifest(request.app_version, request.include_ebooks, request.local_storage.has_value());
  const stdfs::path snapshot = request.data_dir / util::temp_name::owned(kSnapshotPrefix, ".db");
  const stdfs::path target = request.target;
  TRY(check_export_target(request.data_dir, target));
  // Removes the snapshot when the export ends, however it ends; the
  // program's end removes it sooner.
  const std::shared_ptr<SnapshotHold> hold = SnapshotHold::take(snapshot.string());

  {
    store::db::OpenOptions options;
    options.create = false;
    auto conn =
        TRY(store::db::Connection::open((request.data_dir / kDatabaseName).string(), options));
    auto stmt = TRY(conn.prepare("VACUUM INTO ?"));
    TRY(stmt.bind(1, snapshot.string()));
    auto stepped = stmt.step();
    Result<void> made = stepped.ok() ? scrub_snapshot(snapshot) : Result<void>(stepped.error());
    if (!made.ok()) return std::move(made).error();
  }

  auto job = rt.spawn_blocking([target, snapshot, data_dir = request.data_dir, manifest,
                                local_storage = request.local_storage, hold]() -> Result<void> {
    auto written = write_archive(target, snapshot, data_dir, manifest, local_storage);
    remove_snapshot_files(snapshot.string());
    return written;
  });
  try {
    TRY(job.get());
  } catch (const std::exception& e) {
    return Error::io(std::string("the archive writer failed: ") + e.what());
  }
  return manifest;
}

Result<StagedArchive> read_archive(const stdfs::path& archive, const stdfs::path& staging,
                                   fs::FileSystem& fs) {
  const zip::Reader reader = TRY(open_archive(archive));
  bounds::Budget budget = TRY(bounds::Budget::measure(fs, disk_of(staging)));
  StagedArchive staged = TRY(read_opened(fs, reader, staging, budget));
  TRY(fs.sync_tree(staging));
  return staged;
}

namespace {

Result<StagedArchive> read_opened(fs::FileSystem& fs, const zip::Reader& reader,
                                  const stdfs::path& staging, bounds::Budget& budget) {
  const zip::Entry* manifest_entry = reader.find("manifest.json");
  if (manifest_entry == nullptr || !reader.check(*manifest_entry).ok())
    return invalid("备份缺少 manifest.json");
  if (manifest_entry->uncompressed_size > kMaxManifestBytes) return invalid("manifest.json 过大");
  auto manifest_bytes = reader.read_all(*manifest_entry, kMaxManifestBytes);
  if (!manifest_bytes.ok())
    return Error::io(manifest_bytes.error().text()).caused_by(manifest_bytes.error());
  auto manifest = parse_manifest(std::string_view(
      reinterpret_cast<const char*>(manifest_bytes->data()), manifest_bytes->size()));
  if (!manifest.ok()) return invalid("manifest.json 解析失败");
  if (manifest->format != kFormat) return invalid("不是 Tessaloom 备份文件");
  if (manifest->version != kVersion)
    return invalid("备份版本不受支持（version=" + std::to_string(manifest->version) +
                   "，本应用支持 " + std::to_string(kVersion) + "）");

  TRY(fs.create_dirs(staging));
  const zip::Entry* data_entry = reader.find("data.db");
  if (data_entry == nullptr || !reader.check(*data_entry).ok()) return invalid("备份缺少 data.db");
  // The export never writes a log beside the snapshot; staging one would
  // silently drop what it holds.
  for (std::string_view log : {"data.db-wal", "data.db-journal"}) {
    if (reader.find(log) != nullptr)
      return invalid("备份含数据库日志文件 " + std::string(log) +
                     "：其中的改动不会随 data.db 恢复，请用本程序重新导出备份");
  }

  // Before anything large is written: the disk that holds the live database must
  // keep room however big the archive claims to be.
  std::uint64_t declared = data_entry->uncompressed_size;
  if (manifest->includes.ebooks) {
    for (const zip::Entry& entry : reader.entries())
      if (entry.name.starts_with("ebooks/") || entry.name.starts_with("ebooks\\"))
        declared = TRY(add_declared(declared, entry.uncompressed_size));
  }
  TRY(budget.check_declared(declared));

  StagedArchive staged;
  staged.database_path = staging / "data.db";
  bounds::DatabaseGate gate;
  TRY(extract_entry(reader, *data_entry, staged.database_path, budget, &gate));

  if (const zip::Entry* ls = reader.find("localstorage.json");
      ls != nullptr && reader.check(*ls).ok()) {
    if (ls->uncompressed_size > kMaxLocalStorageBytes) return invalid("localstorage.json 过大");
    auto bytes = reader.read_all(*ls, kMaxLocalStorageBytes);
    if (!bytes.ok()) return Error::io(bytes.error().text()).caused_by(bytes.error());
    std::string text(bytes->begin(), bytes->end());
    TRY(validate_localstorage_json(text));
    staged.local_storage = std::move(text);
  }
  if (staged.local_storage.has_value() != manifest->includes.local_storage)
    return invalid("界面设置与备份清单不一致");
  staged.manifest = std::move(*manifest);
  return staged;
}

}  // namespace

Result<std::uint64_t> extract_ebooks(const stdfs::path& archive, const stdfs::path& target_dir,
                                     fs::FileSystem& fs) {
  const zip::Reader reader = TRY(open_archive(archive));
  bounds::Budget budget = TRY(bounds::Budget::measure(fs, disk_of(target_dir)));
  const std::uint64_t count = TRY(extract_opened(reader, target_dir, budget));
  TRY(fs.sync_tree(target_dir));
  return count;
}

namespace {

Result<std::uint64_t> extract_opened(const zip::Reader& reader, const stdfs::path& target_dir,
                                     bounds::Budget& budget) {
  std::uint64_t count = 0;
  bounds::DirMaker dirs(target_dir, budget);
  for (const zip::Entry& entry : reader.entries()) {
    if (auto checked = reader.check(entry); !checked.ok())
      return Error::zip(checked.error().text());
    if (is_unsafe_name(entry.name)) return invalid("备份中含非法路径");
    if (entry.is_symlink()) return invalid("备份中含符号链接");
    if (entry.name.empty()) continue;
    std::string name = entry.name;
    for (char& c : name)
      if (c == '\\') c = '/';
    if (!name.starts_with("ebooks/") || name == "ebooks/") continue;
    std::string_view rest = std::string_view(name).substr(7);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    const auto relative = ebook::safe_relative_path(rest);
    if (!relative) return invalid("备份中含非法电子书路径");
    if (static_cast<std::size_t>(std::distance(relative->begin(), relative->end())) >
        bounds::kMaxPathDepth)
      return invalid("备份中的电子书路径层级过深");
    if (name.ends_with('/')) continue;
    TRY(dirs.make(relative->parent_path()));
    TRY(extract_entry(reader, entry, target_dir / *relative, budget));
    ++count;
  }
  return count;
}

}  // namespace

Result<StagedArchive> stage_archive(const stdfs::path& archive, const stdfs::path& staging,
                                    fs::FileSystem& fs) {
  // One open for every step: the view checked against the free space is the
  // one extracted, whatever happens to the file meanwhile.
  const zip::Reader reader = TRY(open_archive(archive));
  // One budget for everything the staging writes.
  bounds::Budget budget = TRY(bounds::Budget::measure(fs, disk_of(staging)));
  StagedArchive staged = TRY(read_opened(fs, reader, staging, budget));
  if (staged.manifest.includes.ebooks) {
    const stdfs::path ebooks = staging / kEbooksName;
    TRY(budget.charge_node());
    TRY(fs.create_dirs(ebooks));
    TRY(extract_opened(reader, ebooks, budget));
  }
  if (staged.local_storage) {
    TRY(budget.charge_node());
    TRY(budget.charge_data(0, staged.local_storage->size()));
    TRY(fs.write_atomic(staging / "localstorage.json", as_bytes(*staged.local_storage)));
  }
  // One flush for every file and directory written, not one per file.
  TRY(fs.sync_tree(staging));
  return staged;
}

Result<void> verify_database(const stdfs::path& database) {
  store::db::OpenOptions options;
  options.create = false;
  options.wal = false;
  options.foreign_keys = false;
  options.untrusted = true;
  auto conn = TRY(store::db::Connection::open(database.string(), options));
  // The whole check, not the quick one: it also finds indexes that disagree
  // with their tables, which the start-up path would write through.
  auto check = TRY(conn.prepare("PRAGMA integrity_check"));
  if (!TRY(check.step())) return Error::db("integrity_check returned no row");
  const std::string verdict = TRY(check.row().get_at<std::optional<std::string>>(0)).value_or("");
  check.reset();
  auto tables = TRY(conn.prepare(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN (?, 'feeds', "
      "'articles', 'settings')"));
  TRY(tables.bind(1, std::string(store::migrations::kAppliedTable)));
  if (!TRY(tables.step())) return Error::db("count returned no row");
  const std::int64_t count = TRY(tables.row().get_at<std::int64_t>(0));
  if (verdict != "ok" || count != 4) return invalid("不是完整有效的 Tessaloom 数据库");
  return error::ok();
}

}  // namespace backup
