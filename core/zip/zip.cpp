/*
 * Lays a ZIP archive out strictly front to back, never seeking: local headers and data go to the
 * sink as entries arrive, while the matching directory records pile up in memory until finish()
 * writes them. All output passes through emit(), which keeps the running offset that those records
 * store. An entry goes through either add() in one step or begin_entry(), write_entry() and
 * end_entry(); both paths share the name check, the directory record and one zlib stream, so only
 * one entry can be open at a time. A failed sink call blocks everything after it.
 */
#include "core/zip/zip.h"

#include <zlib.h>

#include <functional>
#include <utility>

#include "core/util/util.h"

namespace zip {
namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEnd = 0x06054b50;
constexpr std::uint32_t kZip64End = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint16_t kVersion = 20;       // 2.0: Deflate
constexpr std::uint16_t kVersionZip64 = 45;  // 4.5: Zip64 fields
// The host sits in the high byte and the version is OR-ed into the low one: 0x0300 with version 20
// gives 0x0314. Entry::host_system() reads that high byte back as 3.
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint16_t kFlagDataDescriptor = 1 << 3;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint32_t kDataDescriptor = 0x08074b50;
// Output chunks of a streamed Deflate entry.
constexpr std::size_t kDeflateChunk = 64 << 10;
// The mode belongs in the upper 16 bits, where Entry::unix_mode() looks for it: octal 0100644 is
// 0x81A4, so the field holds 0x81A40000.
constexpr std::uint32_t kRegularFile0644 = 0100644u << 16;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
// Least significant byte first whatever the host's byte order, so kLocalHeader 0x04034b50 is
// written as 50 4B 03 04.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// Clamping first keeps the year offset within 0 to 127, the seven bits the date has for it.
// Seconds are stored halved, so odd ones round down: 13:45:31 packs as 13<<11 | 45<<5 | 15 =
// 0x6DAF, and 1980-01-01 as date 0x0021.
DosTime dos_time(std::int64_t unix_seconds) {
  constexpr std::int64_t kFirst = 315532800;  // 1980-01-01T00:00:00Z
  constexpr std::int64_t kLast = 4354819199;  // 2107-12-31T23:59:59Z
  if (unix_seconds < kFirst) unix_seconds = kFirst;
  if (unix_seconds > kLast) unix_seconds = kLast;
  const util::CivilTime t = util::civil_time_utc(unix_seconds);
  DosTime out;
  out.date = static_cast<std::uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
  out.time = static_cast<std::uint16_t>(((t.seconds / 3600) << 11) |
                                        (((t.seconds / 60) % 60) << 5) | ((t.seconds % 60) / 2));
  return out;
}

// One raw Deflate stream reused for every entry.
struct Writer::Deflater {
  // Zeroed because deflateInit2 reads the allocator fields, where null selects zlib's own
  // allocator.
  z_stream stream{};
  bool ready = false;

  Deflater() {
    // Negative window bits give raw Deflate without zlib's header and trailer, which is the form
    // ZIP entries hold. A failure here surfaces later, as an error from compress() or restart().
    ready = deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }

  // `data` is below 4 GiB (checked by the caller), so it fits zlib's 32-bit counts.
  Result<std::string> compress(std::string_view data) {
    if (!ready) return Error::zip("deflate could not be initialised");
    if (deflateReset(&stream) != Z_OK) return Error::zip("deflate reset failed");
    // With room for the worst case, one Z_FINISH call must reach the end of the stream, so any
    // other result below counts as a failure.
    const uLong bound = deflateBound(&stream, static_cast<uLong>(data.size()));
    std::string out(bound, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) return Error::zip("deflate failed");
    out.resize(out.size() - stream.avail_out);
    return out;
  }

  // Drops whatever state the previous entry left in the shared stream; it must run before the
  // first feed() of an entry.
  Result<void> restart() {
    if (!ready) return Error::zip("deflate could not be initialised");
    if (deflateReset(&stream) != Z_OK) return Error::zip("deflate reset failed");
    return error::ok();
  }

  // Compresses `data` (all of it, or the end of the stream with `finish`),
  // handing every full output chunk to `out`.
  Result<void> feed(std::span<const std::uint8_t> data, bool finish,
                    const std::function<Result<void>(std::string_view)>& out) {
    std::string chunk(kDeflateChunk, '\0');
    // zlib counts in 32 bits; callers hand over chunks far below that.
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
      stream.avail_out = static_cast<uInt>(chunk.size());
      const int rc = deflate(&stream, finish ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR is let through on purpose: it only means a call could make no progress, as
      // happens when the previous pass used up the input and filled the chunk exactly.
      if (rc == Z_STREAM_ERROR) return Error::zip("deflate failed");
      const std::size_t produced = chunk.size() - stream.avail_out;
      if (produced > 0) TRY(out(std::string_view(chunk.data(), produced)));
      // Without `finish`, spent input is not enough to stop: a full chunk may mean more output is
      // waiting, so the loop runs until a pass leaves room. zlib may still hold back data, which
      // comes out with a later call or with `finish`.
      if (finish ? rc == Z_STREAM_END : (stream.avail_in == 0 && stream.avail_out != 0)) break;
    }
    return error::ok();
  }
};

Writer::Writer(Sink sink, std::int64_t modified_at)
    : sink_(std::move(sink)),
      modified_(dos_time(modified_at)),
      deflater_(std::make_unique<Deflater>()) {}

// Defined here because destroying the unique_ptr needs the complete Deflater.
Writer::~Writer() = default;

Result<void> Writer::emit(std::string_view bytes) {
  auto written =
      sink_(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!written.ok()) {
    broken_ = true;
    return written;
  }
  // Advanced only after the sink accepted the bytes, so offset_ is the archive position of the
  // next byte.
  offset_ += bytes.size();
  return error::ok();
}

// Also the state gate for add() and begin_entry(): both are refused while a streamed entry is
// open. The name is only looked up here; record_central() stores it once the entry is written.
// 65535 bytes is the longest name its 16-bit length field can describe.
Result<void> Writer::check_name(std::string_view name) const {
  if (finished_ || broken_ || streamed_) return Error::zip("archive already closed");
  if (name.empty()) return Error::zip("empty entry name");
  if (name.size() > kMax16) return Error::zip("entry name too long");
  if (names_.contains(std::string(name)))
    return Error::zip("duplicate entry name: " + std::string(name));
  return error::ok();
}

// Writes nothing to the sink; call it only after the entry's data went out. An offset of exactly
// 0xFFFFFFFF already counts as far, because that value in the 32-bit field is the marker for "see
// the Zip64 extra field".
void Writer::record_central(std::string_view name, std::uint16_t flags, std::uint16_t method,
                            std::uint32_t crc, std::uint32_t packed_size, std::uint32_t size,
                            std::uint64_t local_offset) {
  // Past 4 GiB the entry's offset moves into a Zip64 extra field.
  const bool far = local_offset >= kMax32;
  put32(central_, kCentralHeader);
  put16(central_, kMadeByUnix | (far ? kVersionZip64 : kVersion));
  put16(central_, far ? kVersionZip64 : kVersion);
  put16(central_, flags);
  put16(central_, method);
  put16(central_, modified_.time);
  put16(central_, modified_.date);
  put32(central_, crc);
  put32(central_, packed_size);
  put32(central_, size);
  put16(central_, static_cast<std::uint16_t>(name.size()));
  // Two bytes of id, two of length and the 8-byte offset make 12.
  put16(central_, far ? 12 : 0);  // extra field length
  put16(central_, 0);             // comment length
  put16(central_, 0);             // disk number
  put16(central_, 0);             // internal attributes
  put32(central_, kRegularFile0644);
  put32(central_, far ? kMax32 : static_cast<std::uint32_t>(local_offset));
  central_.append(name);
  if (far) {
    put16(central_, 0x0001);
    put16(central_, 8);
    put64(central_, local_offset);
  }
  names_.emplace(name);
  ++entries_;
}

Result<void> Writer::add(std::string_view name, std::string_view data) {
  TRY(check_name(name));
  // Sizes stay in the classic 32-bit fields; no document comes near them.
  if (data.size() >= kMax32 / 2) return Error::zip("entry too large: " + std::string(name));
  // Compressed before the header is built, since the header carries the CRC and both sizes and
  // cannot be patched once emitted.
  const std::string packed = TRY(deflater_->compress(data));
  const auto crc = static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
  const auto packed_size = static_cast<std::uint32_t>(packed.size());
  const auto size = static_cast<std::uint32_t>(data.size());
  // Taken before the first emit(), which moves offset_ past the header's start.
  const std::uint64_t local_offset = offset_;

  std::string header;
  header.reserve(30 + name.size());
  put32(header, kLocalHeader);
  put16(header, kVersion);
  put16(header, kFlagUtf8);
  put16(header, kMethodDeflate);
  put16(header, modified_.time);
  put16(header, modified_.date);
  put32(header, crc);
  put32(header, packed_size);
  put32(header, size);
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, 0);
  header.append(name);
  TRY(emit(header));
  TRY(emit(packed));
  record_central(name, kFlagUtf8, kMethodDeflate, crc, packed_size, size, local_offset);
  return error::ok();
}

Result<void> Writer::begin_entry(std::string_view name, Compression compression) {
  TRY(check_name(name));
  if (compression == Compression::kDeflate) TRY(deflater_->restart());
  auto entry = std::make_unique<Streamed>();
  entry->name = std::string(name);
  entry->compression = compression;
  entry->local_offset = offset_;
  entry->crc = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));

  std::string header;
  header.reserve(30 + name.size());
  put32(header, kLocalHeader);
  put16(header, kVersion);
  put16(header, kFlagUtf8 | kFlagDataDescriptor);
  put16(header, compression == Compression::kDeflate ? kMethodDeflate : kMethodStored);
  put16(header, modified_.time);
  put16(header, modified_.date);
  put32(header, 0);  // CRC and sizes: in the data descriptor
  put32(header, 0);
  put32(header, 0);
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, 0);
  header.append(name);
  TRY(emit(header));
  // Set only once the header is out, so a failed sink leaves no entry in progress.
  streamed_ = std::move(entry);
  return error::ok();
}

Result<void> Writer::write_entry(std::span<const std::uint8_t> data) {
  if (!streamed_ || broken_) return Error::zip("no entry in progress");
  Streamed& entry = *streamed_;
  // Subtracting instead of adding cannot wrap, as entry.size never exceeds kMax32. At
  // 4,294,967,290 bytes, 5 more are accepted and 6 refused, before any of them is written.
  if (data.size() > kMax32 - entry.size) {
    broken_ = true;
    return Error::io("entry " + entry.name + " passes 4 GiB, which needs ZIP64");
  }
  // Size and CRC cover the uncompressed data; packed_size is counted in `out` from what is really
  // emitted.
  entry.size += data.size();
  entry.crc = static_cast<std::uint32_t>(crc32_z(entry.crc, data.data(), data.size()));
  auto out = [this, &entry](std::string_view bytes) -> Result<void> {
    entry.packed_size += bytes.size();
    return emit(bytes);
  };
  if (entry.compression == Compression::kStored)
    return out(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  return deflater_->feed(data, false, out);
}

Result<void> Writer::end_entry() {
  if (!streamed_ || broken_) return Error::zip("no entry in progress");
  Streamed& entry = *streamed_;
  if (entry.compression == Compression::kDeflate) {
    // Empty input with `finish` drains what zlib still holds, so packed_size is final only after
    // this call.
    TRY(deflater_->feed({}, true, [this, &entry](std::string_view bytes) -> Result<void> {
      entry.packed_size += bytes.size();
      return emit(bytes);
    }));
  }
  // Checked separately from the input size because incompressible data grows slightly under
  // Deflate.
  if (entry.packed_size > kMax32) {
    broken_ = true;
    return Error::io("entry " + entry.name + " passes 4 GiB compressed, which needs ZIP64");
  }
  std::string descriptor;
  put32(descriptor, kDataDescriptor);
  put32(descriptor, entry.crc);
  put32(descriptor, static_cast<std::uint32_t>(entry.packed_size));
  put32(descriptor, static_cast<std::uint32_t>(entry.size));
  TRY(emit(descriptor));
  // Moving the entry out clears streamed_, which lets the next entry or finish() pass, while
  // `done` keeps its fields alive for the directory record.
  const std::unique_ptr<Streamed> done = std::move(streamed_);
  record_central(done->name, kFlagUtf8 | kFlagDataDescriptor,
                 done->compression == Compression::kDeflate ? kMethodDeflate : kMethodStored,
                 done->crc, static_cast<std::uint32_t>(done->packed_size),
                 static_cast<std::uint32_t>(done->size), done->local_offset);
  return error::ok();
}

Result<void> Writer::finish() {
  if (finished_ || broken_ || streamed_) return Error::zip("archive already closed");
  // Both values are saved first: emit() advances offset_ and central_ is emptied afterwards.
  const std::uint64_t central_offset = offset_;
  const std::uint64_t central_size = central_.size();
  TRY(emit(central_));
  central_.clear();
  central_.shrink_to_fit();

  // The comparisons include the maxima themselves, since those are the markers: 65,534 entries
  // still fit the classic record, 65,535 do not.
  const bool zip64 = entries_ >= kMax16 || central_offset >= kMax32 || central_size >= kMax32;
  std::string end;
  if (zip64) {
    const std::uint64_t zip64_end_offset = offset_;
    put32(end, kZip64End);
    // Leaves out the signature and this field: the record is 56 bytes long, less 4 and 8.
    put64(end, 44);  // size of the rest of this record
    put16(end, kMadeByUnix | kVersionZip64);
    put16(end, kVersionZip64);
    put32(end, 0);  // this disk
    put32(end, 0);  // disk of the central directory
    put64(end, entries_);
    put64(end, entries_);
    put64(end, central_size);
    put64(end, central_offset);
    put32(end, kZip64Locator);
    put32(end, 0);
    // Still the record's start, because `end` is emitted in one piece further down.
    put64(end, zip64_end_offset);
    put32(end, 1);  // disks in total
  }
  // With Zip64, the count, size and offset all take their marker values, even those that would
  // fit, sending readers to the Zip64 record.
  const auto entries16 = static_cast<std::uint16_t>(zip64 ? kMax16 : entries_);
  put32(end, kEnd);
  put16(end, 0);
  put16(end, 0);
  put16(end, entries16);
  put16(end, entries16);
  put32(end, zip64 ? kMax32 : static_cast<std::uint32_t>(central_size));
  put32(end, zip64 ? kMax32 : static_cast<std::uint32_t>(central_offset));
  put16(end, 0);  // comment length
  TRY(emit(end));
  finished_ = true;
  return error::ok();
}

}  // namespace zip
