/*
 * Keeps a table of files on offer under random ids, and builds the header value that names a
 * download. A caller registers a file, opens it by id for each transfer, then reports how that
 * transfer ended; only a complete one spends the offer. One mutex guards the table. No timer runs
 * here: lapsed offers go when a later offer, begin or sweep finds them.
 */
#include "shell/web/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/detail.h"

namespace shell::web {

Downloads::Downloads(Clock::duration lapse) : lapse_(lapse) {}

Downloads::~Downloads() {
  for (const auto& [id, offer] : offers_)
    if (offer.remove_after) ::unlink(offer.file.c_str());
}

std::string Downloads::offer(const std::filesystem::path& file, std::string_view file_name,
                             bool remove_after) {
  std::string id = detail::random_hex(16);
  std::lock_guard lock(mu_);
  drop_lapsed();
  offers_[id] = {file, std::string(file_name), remove_after, Clock::now() + lapse_};
  return id;
}

std::optional<Downloads::Transfer> Downloads::begin(std::string_view id) {
  std::lock_guard lock(mu_);
  drop_lapsed();
  auto it = offers_.find(id);
  if (it == offers_.end()) return std::nullopt;
  // The descriptor outlives the lock, so the file can be unlinked mid-transfer and still be read
  // to its end.
  const int fd = ::open(it->second.file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  // A directory also opens read-only, hence the regular-file test. A failure here leaves the offer
  // in place until it lapses.
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  return Transfer{fd, static_cast<std::uint64_t>(info.st_size), it->second.file_name};
}

void Downloads::end(std::string_view id, bool whole) {
  std::lock_guard lock(mu_);
  auto it = offers_.find(id);
  if (it == offers_.end() || !whole) return;
  if (it->second.remove_after) ::unlink(it->second.file.c_str());
  offers_.erase(it);
}

void Downloads::sweep() {
  std::lock_guard lock(mu_);
  drop_lapsed();
}

void Downloads::drop_all() {
  std::lock_guard lock(mu_);
  for (const auto& [id, offer] : offers_)
    if (offer.remove_after) ::unlink(offer.file.c_str());
  offers_.clear();
}

std::size_t Downloads::open() const {
  std::lock_guard lock(mu_);
  // Counts lapsed offers that nothing has dropped yet.
  return offers_.size();
}

void Downloads::drop_lapsed() {
  const auto now = Clock::now();
  for (auto it = offers_.begin(); it != offers_.end();) {
    if (it->second.lapses <= now) {
      if (it->second.remove_after) ::unlink(it->second.file.c_str());
      // erase() gives the next element, as the erased iterator is no longer valid.
      it = offers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string content_disposition(std::string_view file_name) {
  std::string plain;
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : file_name) {
    // Unsigned, so that b >> 4 stays within 0 to 15 for bytes above 127.
    const auto b = static_cast<unsigned char>(c);
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    // Works per byte: a UTF-8 "é.txt" gives "__.txt" here and "%C3%A9.txt" below. Quotes and line
    // breaks reach neither form, so a name cannot end the quoted string or the header.
    plain += alnum || c == '.' || c == '-' || c == '_' ? c : '_';
    // RFC 5987 attr-char passes as it is; every other byte is escaped.
    if (alnum || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[b >> 4];
      encoded += kHex[b & 15];
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace shell::web
