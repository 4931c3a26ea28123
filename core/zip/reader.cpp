#include "core/zip/reader.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/util/utf8.h"
#include "core/zip/deflate64.h"

namespace zip {
namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEnd = 0x06054b50;
constexpr std::uint32_t kZip64End = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralRecordSize = 46;
constexpr std::size_t kLocalRecordSize = 30;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;

// How much compressed input one source read asks for, and the size of the
// output chunks a sink receives.
constexpr std::size_t kInputChunk = 1 << 20;
constexpr std::size_t kOutputChunk = 64 << 10;
// Decoder memory: XZ's own limit, the zstd window, the LZMA dictionary.
constexpr std::uint64_t kXzMemoryLimit = 256ull << 20;
constexpr int kZstdWindowLogMax = 27;
constexpr std::uint32_t kLzmaMaxDictionary = 256u << 20;
// Flag bit 1 of an LZMA entry: the stream ends with an end-of-payload marker.
constexpr std::uint16_t kFlagLzmaEndMarker = 0x0002;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t get64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(get32(p)) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}

// Entry names go into error texts, which must be valid UTF-8.
std::string shown(const Entry& entry) { return util::utf8::to_valid(entry.name); }

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::span<const std::uint8_t>> read(std::uint64_t offset, std::size_t length,
                                             std::vector<std::uint8_t>&) const override {
    if (offset > bytes_.size() || length > bytes_.size() - offset)
      return Error::zip("read past the end of the archive");
    return bytes_.subspan(static_cast<std::size_t>(offset), length);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::uint64_t size() const override { return size_; }
  Result<std::span<const std::uint8_t>> read(std::uint64_t offset, std::size_t length,
                                             std::vector<std::uint8_t>& scratch) const override {
    if (offset > size_ || length > size_ - offset)
      return Error::zip("read past the end of the archive");
    scratch.resize(length);
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n =
          ::pread(fd_, scratch.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::io_errno("read archive", errno);
      if (n == 0) return Error::zip("the archive ended early");
      done += static_cast<std::size_t>(n);
    }
    return std::span<const std::uint8_t>(scratch.data(), length);
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// One decoding step over the input it is given, into a fresh output buffer.
struct Step {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool finished = false;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual Result<Step> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) = 0;
};

// zlib, bzip2 and liblzma count in 32-bit units; a step never needs more.
unsigned int clamp32(std::size_t n) {
  return static_cast<unsigned int>(std::min<std::size_t>(n, UINT_MAX));
}

class InflateDecoder final : public Decoder {
 public:
  explicit InflateDecoder(std::string name) : name_(std::move(name)) {
    ready_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
  }
  ~InflateDecoder() override {
    if (ready_) inflateEnd(&z_);
  }
  Result<Step> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
    if (!ready_) return Error::zip("deflate decoder could not be set up");
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = clamp32(in.size());
    z_.next_out = out.data();
    z_.avail_out = clamp32(out.size());
    const unsigned int avail_in = z_.avail_in;
    const unsigned int avail_out = z_.avail_out;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return Error::zip("damaged deflate data in " + name_);
    return Step{avail_in - z_.avail_in, avail_out - z_.avail_out, rc == Z_STREAM_END};
  }

 private:
  std::string name_;
  z_stream z_{};
  bool ready_ = false;
};

class Deflate64Decoder final : public Decoder {
 public:
  explicit Deflate64Decoder(std::string name) : d_(std::move(name)) {}
  Result<Step> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
    const deflate64::Progress p = TRY(d_.step(in, out));
    return Step{p.consumed, p.produced, p.finished};
  }

 private:
  deflate64::Decoder d_;
};

class Bzip2Decoder final : public Decoder {
 public:
  explicit Bzip2Decoder(std::string name) : name_(std::move(name)) {
    ready_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
  }
  ~Bzip2Decoder() override {
    if (ready_) BZ2_bzDecompressEnd(&bz_);
  }
  Result<Step> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
    if (!ready_) return Error::zip("bzip2 decoder could not be set up");
    bz_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data()));
    bz_.avail_in = clamp32(in.size());
    bz_.next_out = reinterpret_cast<char*>(out.data());
    bz_.avail_out = clamp32(out.size());
    const unsigned int avail_in = bz_.avail_in;
    const unsigned int avail_out = bz_.avail_out;
    const int rc = BZ2_bzDecompress(&bz_);
    if (rc != BZ_OK && rc != BZ_STREAM_END) return Error::zip("damaged bzip2 data in " + name_);
    return Step{avail_in - bz_.avail_in, avail_out - bz_.avail_out, rc == BZ_STREAM_END};
  }

 private:
  std::string name_;
  bz_stream bz_{};
  bool ready_ = false;
};

// liblzma for both XZ streams and the raw LZMA of method 14.
class LzmaStreamDecoder : public Decoder {
 public:
  ~LzmaStreamDecoder() override { lzma_end(&s_); }
  Result<Step> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
    s_.next_in = in.data();
    s_.avail_in = in.size();
    s_.next_out = out.data();
    s_.avail_out = out.size();
    const lzma_ret rc = lzma_code(&s_, LZMA_RUN);
    if (rc == LZMA_MEMLIMIT_ERROR || rc == LZMA_MEM_ERROR)
      return Error::zip(what_ + " data in " + name_ + " needs more memory than allowed");
    if (rc != LZMA_OK && rc != LZMA_STREAM_END && rc != LZMA_BUF_ERROR)
      return Error::zip("damaged " + what_ + " data in " + name_);
    return Step{in.size() - s_.avail_in, out.size() - s_.avail_out, rc == LZMA_STREAM_END};
  }

 protected:
  LzmaStreamDecoder(std::string what, std::string name)
      : what_(std::move(what)), name_(std::move(name)) {}
  lzma_stream s_ = LZMA_STREAM_INIT;
  std::string what_;
  std::string name_;
};

class XzDecoder final : public LzmaStreamDecoder {
 public:
  explicit XzDecoder(std::string name) : LzmaStreamDecoder("XZ", std::move(name)) {
    ready_ = lzma_stream_decoder(&s_, kXzMemoryLimit, 0) == LZMA_OK;
  }
  Result<Step> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
    if (!ready_) return Error::zip("XZ decoder could not be set up");
    return LzmaStreamDecoder::step(in, out);
  }

 private:
  bool ready_ = false;
};

// Method 14: a 4-byte header (version, properties size), the LZMA properties,
// then a raw LZMA1 stream, with or without an end marker (flag bit 1).
class LzmaDecoder final : public LzmaStreamDecoder {
 public:
  LzmaDecoder(std::string name, std::uint64_t size, bool end_marker)
      : LzmaStreamDecoder("LZMA", std::move(name)), size_(size), end_marker_(end_marker) {}

  Result<Step> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
    if (ready_) return LzmaStreamDecoder::step(in, out);
    // Gather the header, which may straddle two input reads.
    std::size_t taken = 0;
    while (taken < in.size() && (header_.size() < 4 || header_.size() < 4u + get16(&header_[2]))) {
      header_.push_back(in[taken++]);
    }
    if (header_.size() >= 4 && header_.size() == 4u + get16(&header_[2])) TRY(start());
    return Step{taken, 0, false};
  }

 private:
  Result<void> start() {
    const std::uint16_t props_size = get16(&header_[2]);
    lzma_options_lzma options{};
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    void* decoded = nullptr;
    filters[0].options = nullptr;
    if (props_size != 5 ||
        lzma_properties_decode(&filters[0], nullptr, &header_[4], props_size) != LZMA_OK)
      return Error::zip("damaged LZMA properties in " + name_);
    decoded = filters[0].options;
    options = *static_cast<lzma_options_lzma*>(decoded);
    free(decoded);
    // A dictionary larger than the output can never be referenced.
    const std::uint64_t needed = std::max<std::uint64_t>(size_, 4096);
    if (options.dict_size > needed) options.dict_size = static_cast<std::uint32_t>(needed);
    if (options.dict_size > kLzmaMaxDictionary)
      return Error::zip("LZMA dictionary of " + name_ + " is larger than allowed");
    // The decoded properties leave the extension fields unset.
    options.ext_flags = 0;
    if (end_marker_) {
      lzma_set_ext_size(options, UINT64_MAX);
    } else {
      options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
      lzma_set_ext_size(options, size_);
    }
    filters[0].options = &options;
    if (const lzma_ret rc = lzma_raw_decoder(&s_, filters); rc != LZMA_OK)
      return Error::zip("LZMA decoder could not be set up for " + name_ + " (" +
                        std::to_string(static_cast<int>(rc)) + ")");
    ready_ = true;
    return error::ok();
  }

  std::uint64_t size_;
  bool end_marker_;
  bool ready_ = false;
  std::vector<std::uint8_t> header_;
};

class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(std::string name) : name_(std::move(name)), ctx_(ZSTD_createDCtx()) {
    if (ctx_ != nullptr) ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  }
  ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }
  Result<Step> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override {
    if (ctx_ == nullptr) return Error::zip("zstd decoder could not be set up");
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(ctx_, &output, &input);
    if (ZSTD_isError(rc)) return Error::zip("damaged zstd data in " + name_);
    return Step{input.pos, output.pos, rc == 0};
  }

 private:
  std::string name_;
  ZSTD_DCtx* ctx_;
};

Result<std::unique_ptr<Decoder>> make_decoder(const Entry& entry) {
  switch (entry.method) {
    case kDeflate:
      return std::unique_ptr<Decoder>(new InflateDecoder(shown(entry)));
    case kDeflate64:
      return std::unique_ptr<Decoder>(new Deflate64Decoder(shown(entry)));
    case kBzip2:
      return std::unique_ptr<Decoder>(new Bzip2Decoder(shown(entry)));
    case kXz:
      return std::unique_ptr<Decoder>(new XzDecoder(shown(entry)));
    case kZstd:
      return std::unique_ptr<Decoder>(new ZstdDecoder(shown(entry)));
    case kLzma:
      return std::unique_ptr<Decoder>(new LzmaDecoder(shown(entry), entry.uncompressed_size,
                                                      (entry.flags & kFlagLzmaEndMarker) != 0));
    default:
      break;
  }
  return Error::zip("entry " + shown(entry) + " uses unsupported compression method " +
                    std::to_string(entry.method));
}

bool is_supported(std::uint16_t method) {
  switch (method) {
    case kStored:
    case kDeflate:
    case kDeflate64:
    case kBzip2:
    case kLzma:
    case kZstd:
    case kXz:
      return true;
    default:
      return false;
  }
}

// Reads the ZIP64 sizes and offset that the classic fields mark with all ones.
Result<void> apply_zip64_extra(Entry& entry, std::span<const std::uint8_t> extra, bool want_size,
                               bool want_packed, bool want_offset) {
  std::size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    const std::uint16_t id = get16(&extra[pos]);
    const std::uint16_t length = get16(&extra[pos + 2]);
    pos += 4;
    if (length > extra.size() - pos) break;
    if (id == kZip64ExtraId) {
      std::size_t field = pos;
      const std::size_t end = pos + length;
      const auto take = [&](std::uint64_t& out) {
        if (field + 8 > end) return false;
        out = get64(&extra[field]);
        field += 8;
        return true;
      };
      if ((want_size && !take(entry.uncompressed_size)) ||
          (want_packed && !take(entry.compressed_size)) ||
          (want_offset && !take(entry.local_header_offset)))
        return Error::zip("damaged ZIP64 field in entry " + shown(entry));
      return error::ok();
    }
    pos += length;
  }
  return Error::zip("entry " + shown(entry) + " lacks its ZIP64 field");
}

}  // namespace

std::unique_ptr<Source> memory_source(std::span<const std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(bytes);
}

Result<std::unique_ptr<Source>> file_source(const std::filesystem::path& path) {
  // Without blocking: opening a FIFO would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error::io_errno("open " + path.string(), errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::io_errno("stat " + path.string(), err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::io("open " + path.string() + ": 不是普通文件");
  }
  return std::unique_ptr<Source>(
      std::make_unique<FileSource>(fd, static_cast<std::uint64_t>(st.st_size)));
}

bool Entry::is_directory() const {
  if (name.ends_with('/') || name.ends_with('\\')) return true;
  if (host_system() == 0 && (external_attributes & 0x10) != 0) return true;
  return host_system() == 3 && (unix_mode() & 0170000) == 0040000;
}

bool Entry::is_symlink() const {
  return external_attributes != 0 && host_system() == 3 && (unix_mode() & 0120000) == 0120000;
}

Result<Reader> Reader::open(std::span<const std::uint8_t> bytes) {
  return open(memory_source(bytes));
}

Result<ArchiveInfo> Reader::locate(const Source& source) {
  std::vector<std::uint8_t> scratch;
  const std::uint64_t size = source.size();
  if (size < kEndRecordSize) return Error::zip("no end of central directory record");

  // The end record: nearest the end whose comment reaches exactly to the end,
  // else nearest the end whose comment fits (something trails the archive).
  const std::uint64_t window = std::min<std::uint64_t>(size, kEndSearchWindow);
  const std::span<const std::uint8_t> tail =
      TRY(source.read(size - window, static_cast<std::size_t>(window), scratch));
  std::optional<std::size_t> found;
  for (int pass = 0; pass < 2 && !found; ++pass) {
    for (std::size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;) {
      if (get32(&tail[at]) != kEnd) continue;
      const std::size_t after = tail.size() - at - kEndRecordSize;
      const std::uint16_t comment = get16(&tail[at + 20]);
      if (pass == 0 ? comment == after : comment <= after) {
        found = at;
        break;
      }
    }
  }
  if (!found) return Error::zip("no end of central directory record");
  const std::uint8_t* end = &tail[*found];
  ArchiveInfo info;
  info.end_record_offset = size - window + *found;
  info.disk_number = get16(end + 4);
  info.central_directory_disk = get16(end + 6);
  info.entries_on_disk = get16(end + 8);
  info.total_entries = get16(end + 10);
  info.central_directory_size = get32(end + 12);
  info.central_directory_offset = get32(end + 16);
  info.comment_length = get16(end + 20);
  info.comment_reaches_end = info.end_record_offset + kEndRecordSize + info.comment_length == size;
  info.entry_count = info.total_entries;
  info.zip64 = *found >= kLocatorSize && get32(&tail[*found - kLocatorSize]) == kZip64Locator;
  return info;
}

Result<Reader> Reader::open(std::unique_ptr<Source> source) {
  Reader reader;
  reader.info_ = TRY(locate(*source));
  ArchiveInfo& info = reader.info_;
  bool multi_disk = info.disk_number != 0 || info.central_directory_disk != 0 ||
                    info.entries_on_disk != info.total_entries;

  // Everything the central directory may occupy ends where this bound says.
  std::uint64_t directory_end = info.end_record_offset;
  if (info.zip64) {
    const std::uint64_t locator_offset = info.end_record_offset - kLocatorSize;
    std::vector<std::uint8_t> locator_scratch;
    const std::span<const std::uint8_t> locator =
        TRY(source->read(locator_offset, kLocatorSize, locator_scratch));
    const std::uint64_t record_offset = get64(&locator[8]);
    if (get32(&locator[4]) != 0 || get32(&locator[16]) > 1) multi_disk = true;
    if (record_offset > locator_offset || locator_offset - record_offset < kZip64EndSize)
      return Error::zip("damaged ZIP64 end record");
    std::vector<std::uint8_t> record_scratch;
    const std::span<const std::uint8_t> record =
        TRY(source->read(record_offset, kZip64EndSize, record_scratch));
    if (get32(record.data()) != kZip64End) return Error::zip("damaged ZIP64 end record");
    if (get32(&record[16]) != 0 || get32(&record[20]) != 0 ||
        get64(&record[24]) != get64(&record[32]))
      multi_disk = true;
    info.entry_count = get64(&record[32]);
    info.central_directory_size = get64(&record[40]);
    info.central_directory_offset = get64(&record[48]);
    directory_end = record_offset;
  }
  if (multi_disk) return Error::zip("archives spread over several disks are not supported");
  if (info.central_directory_size > kMaxCentralDirectoryBytes)
    return Error::zip("central directory larger than " + std::to_string(kMaxCentralDirectoryBytes) +
                      " bytes");
  if (info.entry_count > kMaxEntries)
    return Error::zip("archive has more than " + std::to_string(kMaxEntries) + " entries");
  if (info.central_directory_offset > directory_end ||
      info.central_directory_size > directory_end - info.central_directory_offset)
    return Error::zip("central directory lies outside the archive");
  if (info.entry_count * kCentralRecordSize > info.central_directory_size)
    return Error::zip("central directory too short for its entry count");

  std::vector<std::uint8_t> directory_scratch;
  const std::span<const std::uint8_t> directory =
      TRY(source->read(info.central_directory_offset,
                       static_cast<std::size_t>(info.central_directory_size), directory_scratch));
  reader.entries_.reserve(static_cast<std::size_t>(info.entry_count));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < info.entry_count; ++i) {
    if (directory.size() - pos < kCentralRecordSize || get32(&directory[pos]) != kCentralHeader)
      return Error::zip("damaged central directory record " + std::to_string(i));
    const std::uint8_t* r = &directory[pos];
    const std::size_t name_length = get16(r + 28);
    const std::size_t extra_length = get16(r + 30);
    const std::size_t comment_length = get16(r + 32);
    if (directory.size() - pos - kCentralRecordSize < name_length + extra_length + comment_length)
      return Error::zip("damaged central directory record " + std::to_string(i));
    Entry entry;
    entry.version_made_by = get16(r + 4);
    entry.flags = get16(r + 8);
    entry.method = get16(r + 10);
    entry.crc32 = get32(r + 16);
    entry.compressed_size = get32(r + 20);
    entry.uncompressed_size = get32(r + 24);
    entry.external_attributes = get32(r + 38);
    entry.local_header_offset = get32(r + 42);
    entry.index = static_cast<std::size_t>(i);
    entry.name.assign(reinterpret_cast<const char*>(r + kCentralRecordSize), name_length);
    const bool want_size = entry.uncompressed_size == kMax32;
    const bool want_packed = entry.compressed_size == kMax32;
    const bool want_offset = entry.local_header_offset == kMax32;
    if (want_size || want_packed || want_offset || get16(r + 34) == kMax16) {
      TRY(apply_zip64_extra(entry,
                            directory.subspan(pos + kCentralRecordSize + name_length, extra_length),
                            want_size, want_packed, want_offset));
    }
    pos += kCentralRecordSize + name_length + extra_length + comment_length;
    reader.entries_.push_back(std::move(entry));
  }
  info.central_directory_used = pos;
  // Built only now: entries_ no longer grows, so the views stay valid.
  reader.by_name_.reserve(reader.entries_.size());
  for (const Entry& entry : reader.entries_) reader.by_name_.try_emplace(entry.name, entry.index);
  reader.source_ = std::move(source);
  return reader;
}

const Entry* Reader::find(std::string_view name) const {
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &entries_[it->second];
}

Result<std::uint64_t> Reader::data_offset(const Entry& entry) const {
  if (entry.is_encrypted()) return Error::zip("entry " + shown(entry) + " is encrypted");
  if (!is_supported(entry.method))
    return Error::zip("entry " + shown(entry) + " uses unsupported compression method " +
                      std::to_string(entry.method));
  std::vector<std::uint8_t> scratch;
  const std::uint64_t start = TRY(data_start(entry, scratch));
  if (entry.method == kStored && entry.compressed_size != entry.uncompressed_size)
    return Error::zip("stored entry " + shown(entry) + " has two different sizes");
  return start;
}

Result<std::uint64_t> Reader::data_start(const Entry& entry,
                                         std::vector<std::uint8_t>& scratch) const {
  const std::uint64_t size = source_->size();
  if (entry.local_header_offset > size || size - entry.local_header_offset < kLocalRecordSize)
    return Error::zip("local header of " + shown(entry) + " lies outside the archive");
  const std::span<const std::uint8_t> header =
      TRY(source_->read(entry.local_header_offset, kLocalRecordSize, scratch));
  if (get32(header.data()) != kLocalHeader)
    return Error::zip("damaged local header of " + shown(entry));
  const std::uint64_t start =
      entry.local_header_offset + kLocalRecordSize + get16(&header[26]) + get16(&header[28]);
  if (start > size || size - start < entry.compressed_size)
    return Error::zip("data of " + shown(entry) + " lies outside the archive");
  return start;
}

Result<void> Reader::check(const Entry& entry) const {
  TRY(data_offset(entry));
  return error::ok();
}

Result<void> Reader::check_disjoint() const {
  struct Span {
    std::uint64_t begin;
    std::uint64_t end;
    std::size_t index;
  };
  std::vector<Span> spans;
  spans.reserve(entries_.size());
  std::vector<std::uint8_t> scratch;
  for (const Entry& entry : entries_) {
    // An entry whose header cannot be read is refused by its own read;
    // encryption and the method do not matter for where its bytes lie.
    auto start = data_start(entry, scratch);
    if (!start.ok()) continue;
    spans.push_back({entry.local_header_offset, *start + entry.compressed_size, entry.index});
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].end > info_.central_directory_offset)
      return Error::zip("data of " + shown(entries_[spans[i].index]) +
                        " runs into the central directory");
    if (i > 0 && spans[i].begin < spans[i - 1].end)
      return Error::zip("entries " + shown(entries_[spans[i - 1].index]) + " and " +
                        shown(entries_[spans[i].index]) + " share their data");
  }
  return error::ok();
}

Result<std::uint64_t> Reader::read(const Entry& entry, std::uint64_t limit,
                                   const ChunkSink& sink) const {
  std::uint64_t offset = TRY(data_offset(entry));
  std::uint64_t remaining = entry.compressed_size;
  std::uint64_t total = 0;
  uLong crc = crc32_z(0, nullptr, 0);
  const auto deliver = [&](std::span<const std::uint8_t> chunk) -> Result<void> {
    if (chunk.size() > limit - total)
      return Error::zip("entry " + shown(entry) + " expands past " + std::to_string(limit) +
                        " bytes");
    total += chunk.size();
    crc = crc32_z(crc, chunk.data(), chunk.size());
    return sink(chunk);
  };
  std::vector<std::uint8_t> scratch;

  if (entry.method == kStored) {
    while (remaining > 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kOutputChunk));
      const std::span<const std::uint8_t> chunk = TRY(source_->read(offset, n, scratch));
      TRY(deliver(chunk));
      offset += n;
      remaining -= n;
    }
  } else {
    std::unique_ptr<Decoder> decoder = TRY(make_decoder(entry));
    std::vector<std::uint8_t> out(kOutputChunk);
    std::span<const std::uint8_t> in;
    for (;;) {
      if (in.empty() && remaining > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kInputChunk));
        in = TRY(source_->read(offset, n, scratch));
        offset += n;
        remaining -= n;
      }
      const Step step = TRY(decoder->step(in, out));
      in = in.subspan(step.consumed);
      if (step.produced > 0) TRY(deliver(std::span(out.data(), step.produced)));
      if (step.finished) break;
      if (step.consumed == 0 && step.produced == 0) {
        if (in.empty() && remaining == 0)
          return Error::zip("data of " + shown(entry) + " ends early");
        return Error::zip("damaged data in " + shown(entry));
      }
    }
  }
  if (static_cast<std::uint32_t>(crc) != entry.crc32)
    return Error::zip("CRC-32 mismatch in " + shown(entry));
  return total;
}

Result<std::vector<std::uint8_t>> Reader::read_all(const Entry& entry, std::uint64_t limit) const {
  if (entry.uncompressed_size > limit)
    return Error::zip("entry " + shown(entry) + " declares " +
                      std::to_string(entry.uncompressed_size) + " bytes, more than " +
                      std::to_string(limit));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(entry.uncompressed_size));
  TRY(read(entry, limit, [&](std::span<const std::uint8_t> chunk) -> Result<void> {
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return error::ok();
  }));
  return bytes;
}

}  // namespace zip
