/*
 * Fetches remote media over HTTP and turns images into small JPEGs kept on disk. make_thumbnail
 * first looks for a file named by thumbnail_file_name; on a miss it runs fetch_media, then
 * decodes, fits, resizes and encodes, and a failure at one of these steps returns at once with its
 * text. fetch_media checks the address, builds a client for that one call and sends what
 * media_request_headers prepares. The files in the cache directory are what one call leaves behind
 * for the next.
 */
#include "core/lib/lib.h"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/http/http.h"
#include "core/image/image.h"
#include "core/util/atomic_file.h"
#include "core/util/util.h"

namespace lib {
namespace {

constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36";
constexpr std::string_view kMediaAccept =
    "image/avif,image/webp,image/apng,image/*,video/*,*/*;q=0.8";
constexpr long kMediaTimeoutMs = 20'000;
constexpr long kMediaMaxRedirects = 5;

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

http::client::Request media_request_headers(const url::Url& target,
                                            std::optional<std::string_view> referer) {
  http::client::Request request;
  request.url = target.href();
  request.headers = {{"User-Agent", std::string(kBrowserUserAgent)},
                     {"Accept", std::string(kMediaAccept)}};
  if (referer) request.headers.emplace_back("Referer", std::string(*referer));
  return request;
}

TextResult<MediaResponse> fetch_media(std::string_view url) {
  using Failure = TextResult<MediaResponse>;
  auto parsed = url::parse(url);
  if (!parsed) return Failure::failure(parsed.error().text());
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    return Failure::failure("仅支持 http(s) 地址");
  if (!parsed->has_host() || parsed->hostname().empty()) return Failure::failure("地址缺少 host");
  // Scheme and hostname alone: the path and query of the media address stay out of the Referer.
  const std::string referer = parsed->scheme() + "://" + std::string(parsed->hostname()) + "/";

  http::client::Builder builder;
  builder.total_timeout_ms(kMediaTimeoutMs)
      .max_redirects(kMediaMaxRedirects)
      .body_limit(kMaxMediaBytes);
  auto client = http::apply_proxy(std::move(builder)).build();
  if (!client) return Failure::failure(client.error().text());

  auto response = client->send(media_request_headers(*parsed, std::nullopt));
  if (!response) return Failure::failure(response.error().text());
  // The second answer replaces the first, so the status and size checks below judge the retry.
  // Another 403 is not retried again and ends as the failure text for its status.
  if (response->status == 401 || response->status == 403) {
    response = client->send(media_request_headers(*parsed, referer));
    if (!response) return Failure::failure(response.error().text());
  }
  const int status = response->status;
  // Tested before the size, so an oversized error page is reported by its status.
  if (status < 200 || status > 299)
    return Failure::failure("上游返回 " + std::to_string(status) + " " +
                            std::string(http::client::reason_phrase(status)));
  // Going over body_limit arrives as a flag on the response, not as a failed send, so it needs
  // this test of its own.
  if (response->body_too_large) return Failure::failure("媒体超过 25MB 上限");

  MediaResponse media;
  const auto type = http::client::find_header(response->headers, "Content-Type");
  media.content_type = type && http::client::is_visible_ascii(*type) ? std::string(*type)
                                                                     : "application/octet-stream";
  media.bytes.assign(response->body.begin(), response->body.end());
  return media;
}

// A SHA-256 digest has 32 bytes, so the name is 64 hex digits plus the suffix, 68 characters. Box
// size and quality are not part of it: after a change to either constant, files already cached are
// still served as they are.
std::string thumbnail_file_name(std::string_view url) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(url.data(), url.size(), digest, &size, EVP_sha256(), nullptr);
  return util::to_hex(std::span<const std::uint8_t>(digest, size)) + ".jpg";
}

TextResult<std::vector<std::uint8_t>> make_thumbnail(std::string_view url,
                                                     const std::filesystem::path& cache_dir) {
  using Failure = TextResult<std::vector<std::uint8_t>>;
  const auto path = cache_dir / thumbnail_file_name(url);
  if (auto cached = read_file(path)) return std::move(*cached);

  auto media = fetch_media(url);
  if (!media.ok()) return Failure::failure(media.error());
  auto decoded = image::decode(media.value().bytes, kThumbnailBox);
  if (!decoded) return Failure::failure("解码失败: " + decoded.error().text());
  // The target size comes from the original dimensions, not from those of the bitmap that decode
  // returned for the box.
  const image::Size size =
      image::fit_size(decoded->original.width, decoded->original.height, kThumbnailBox);
  auto fitted = image::resize(*decoded, size);
  if (!fitted) return Failure::failure("解码失败: " + fitted.error().text());
  auto jpeg = image::encode_jpeg(*fitted, kThumbnailQuality);
  if (!jpeg) return Failure::failure("编码失败: " + jpeg.error().text());

  std::error_code ec;
  // The error_code overload reports a failure without throwing. The write is then skipped, the
  // caller still gets its JPEG, and the next call for this URL fetches again.
  std::filesystem::create_directories(cache_dir, ec);
  if (!ec) (void)util::atomic_file::write(path, *jpeg);
  return std::move(jpeg).value();
}

}  // namespace lib
