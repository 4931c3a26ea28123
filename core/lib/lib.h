// Remote media for the local image and thumbnail schemes: one fetch with
// browser-like headers and a single retry with a Referer, capped in size,
// and 160 x 160 JPEG thumbnails cached on disk under the digest of their
// URL. Failures are plain texts that the scheme answers show unchanged.
// Every call blocks its thread until done; any number may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/http/client.h"
#include "core/url/url.h"

namespace lib {

inline constexpr std::size_t kMaxMediaBytes = 26'214'400;
inline constexpr int kThumbnailBox = 160;
inline constexpr int kThumbnailQuality = 78;

// A value, or the text of what went wrong.
template <class T>
class TextResult {
 public:
  TextResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  static TextResult failure(std::string text) { return TextResult(std::move(text), 0); }
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  TextResult(std::string text, int) : v_(std::in_place_index<1>, std::move(text)) {}
  std::variant<T, std::string> v_;
};

struct MediaResponse {
  std::vector<std::uint8_t> bytes;  // at most kMaxMediaBytes
  // The response's Content-Type when it is all visible ASCII (or empty),
  // else "application/octet-stream".
  std::string content_type;
};

// A GET of `target` with the browser User-Agent and media Accept headers,
// and a Referer when one is given.
http::client::Request media_request_headers(const url::Url& target,
                                            std::optional<std::string_view> referer);

// Fetches `url` (used as given) on a client of its own: the process-wide
// proxy, 20 s per request, at most 5 redirects. A 401 or 403 is retried once
// with the Referer "{scheme}://{host}/". Fails with the URL parser's text,
// "仅支持 http(s) 地址", "地址缺少 host", the HTTP client's text, "上游返回 {code}
// {reason}" for a final status outside 2xx, or "媒体超过 25MB 上限".
TextResult<MediaResponse> fetch_media(std::string_view url);

// "{sha256 of url, 64 lower-case hex digits}.jpg"
std::string thumbnail_file_name(std::string_view url);

// The thumbnail of `url` as JPEG bytes: from `cache_dir` when the file is
// there (nothing else is done), else fetched, fitted into 160 x 160, encoded
// at quality 78 and stored atomically (a failed store is ignored). Fails
// with the fetch's text, "解码失败: {}" or "编码失败: {}"; nothing is cached
// then.
TextResult<std::vector<std::uint8_t>> make_thumbnail(std::string_view url,
                                                     const std::filesystem::path& cache_dir);

}  // namespace lib
