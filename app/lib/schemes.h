// The custom schemes the page loads through: `viruvi` fetches remote media on
// the page's behalf, `rssthumb` serves cached list thumbnails and `ebook` the
// files of imported books. The serve_* handlers are called on the shell's
// main thread, do only cheap work there and answer from a bounded set of
// worker threads (requests beyond it wait their turn in order); a request
// whose work throws is answered with its scheme's failure, never ends the
// process. serve_data_file and target_url are pure and may run anywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/work_queue.h"
#include "shell/shell.h"

namespace lib {

// Threads shared by `viruvi` and `rssthumb` requests, and those of `ebook`.
inline constexpr int kMediaWorkers = 8;
inline constexpr int kFileWorkers = 2;

// The handlers answer from the SchemeWorkers an app manages, else from
// process-wide ones that live as long as the process. A test gives its app a
// set of its own, so that no request waits behind another test's.
struct SchemeWorkers {
  runtime::WorkQueue media{kMediaWorkers};
  runtime::WorkQueue files{kFileWorkers};
};

// The application data directory, published as a managed state by the
// set-up step as soon as it is known. Without it the thumbnail and e-book
// schemes treat their directories as absent.
struct DataDir {
  std::filesystem::path path;
};

// The decoded value of the first query parameter named exactly "u" in a
// scheme request URL ("{scheme}://host{path}?{query}"); none without one.
std::optional<std::string> target_url(std::string_view request_url);

// 400 "缺少 u 参数" without `u`; 502 "媒体代理失败: {}" when the fetch fails
// (or the work throws, with the exception's text);
// else 200 with the bytes, the upstream's type when it is an image, audio or
// video type (application/octet-stream otherwise), a day's caching and
// nosniff.
void serve_image_scheme(shell::App& app, shell::SchemeRequest request, shell::Responder responder);

// 400 without `u`; 500 "无法定位缓存目录" without a data directory; 502
// "缩略图失败: {}" when the thumbnail fails (or the work throws); else 200
// with the JPEG bytes (from `thumb_cache` when they are there).
void serve_thumbnail_scheme(shell::App& app, shell::SchemeRequest request,
                            shell::Responder responder);

// The `ebook` answer for the request's path, from serve_data_file; 404
// "资源不存在" should the work throw.
void serve_ebook_scheme(shell::App& app, shell::SchemeRequest request, shell::Responder responder);

// The answer for "/{hash}/{file}" under `ebooks_dir`: 500 "无法定位数据目录"
// without a directory; 400 "路径格式 /{hash}/{file}", "hash 非法" or "路径非法"
// for a malformed path (a file path that could leave the book's directory
// included); 404 "资源不存在" when the file cannot be read; else 200 with the
// whole file, its type by extension, open to every origin and immutable.
shell::SchemeResponse serve_data_file(const std::optional<std::filesystem::path>& ebooks_dir,
                                      std::string_view path);

}  // namespace lib
