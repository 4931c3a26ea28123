/*
 * Turns page requests under the custom schemes into responses. Each handler copies what it needs
 * out of the request on the calling thread, then posts a closure to a work queue, and the
 * closure's result goes back through the responder. The two schemes that take `u` share the media
 * queue; book files have their own, so slow fetches don't hold up local reads. Refusals are short
 * texts with a status, while successful answers carry their own headers.
 */
#include "app/lib/schemes.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>

#include "core/ebook/ebook.h"
#include "core/lib/lib.h"
#include "core/url/url.h"
#include "core/util/utf8.h"
#include "core/util/util.h"

namespace lib {
namespace {

constexpr std::string_view kMissingU = "缺少 u 参数";
constexpr std::string_view kNoSuchFile = "资源不存在";

shell::SchemeResponse text_answer(int status, std::string body) {
  return {status, {}, std::move(body)};
}

struct RequestParts {
  std::string_view path;
  std::optional<std::string_view> query;
};

RequestParts split_request_url(std::string_view url) {
  std::size_t at = url.find("://");
  at = at == std::string_view::npos ? 0 : at + 3;
  // A search without a match yields npos, the largest size_t; min turns that into the end of the
  // URL.
  const std::size_t fragment = std::min(url.find('#', at), url.size());
  url = url.substr(0, fragment);
  const std::size_t path_start = std::min(url.find_first_of("/?", at), url.size());
  const std::size_t q = url.find('?', path_start);
  RequestParts parts;
  parts.path = url.substr(path_start, (q == std::string_view::npos ? url.size() : q) - path_start);
  if (parts.path.empty()) parts.path = "/";
  if (q != std::string_view::npos) parts.query = url.substr(q + 1);
  return parts;
}

// Remote bytes run under one of our origins, so only types the page can show
// as media keep their type; anything else (HTML, script) goes out inert.
std::string media_type_or_octets(std::string_view type) {
  // Only this lowercased copy without parameters is compared; a match returns the type as
  // received. "Image/PNG; q=1" passes unchanged, while a bare "image/" is refused because no
  // subtype follows.
  const std::string essence = util::ascii_lower(util::utf8::trim(type.substr(0, type.find(';'))));
  for (std::string_view prefix : {"image/", "audio/", "video/"})
    if (essence.size() > prefix.size() && essence.starts_with(prefix)) return std::string(type);
  return "application/octet-stream";
}

// Only the part after the last dot counts, in lower case: "scan.v2.JPG" gives "image/jpeg". Names
// without a dot, dotfiles such as ".png" and names that aren't valid UTF-8 get the octet-stream
// type.
std::string_view type_by_extension(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || !util::utf8::is_valid(name)) {
    return "application/octet-stream";
  }
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},
      {"gif", "image/gif"},  {"webp", "image/webp"}, {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},  {"avif", "image/avif"}, {"pdf", "application/pdf"},
  };
  const std::string ext = util::ascii_lower(std::string_view(name).substr(dot + 1));
  for (const auto& [known, type] : kTypes)
    if (ext == known) return type;
  return "application/octet-stream";
}

// Empty when the app manages no DataDir; otherwise the path is built without checking that the
// directory exists.
std::optional<std::filesystem::path> data_subdir(shell::App& app, std::string_view name) {
  auto dir = app.state<DataDir>();
  if (!dir) return std::nullopt;
  return dir->path / name;
}

std::shared_ptr<SchemeWorkers> workers_of(shell::App& app) {
  if (auto own = app.state<SchemeWorkers>()) return own;
  // Never destroyed: its workers serve until the process ends.
  static const auto* process_wide =
      new std::shared_ptr<SchemeWorkers>(std::make_shared<SchemeWorkers>());
  return *process_wide;
}

shell::SchemeResponse failed_media(std::string_view what) {
  return text_answer(502, "媒体代理失败: " + std::string(what));
}

shell::SchemeResponse failed_thumbnail(std::string_view what) {
  return text_answer(502, "缩略图失败: " + std::string(what));
}

// Answers from `queue`; the shell's thread never waits for a fetch or a file.
// Work that throws is answered by `on_throw` with the exception's text.
template <class Work, class OnThrow>
void answer_from(runtime::WorkQueue& queue, shell::Responder responder, Work work,
                 OnThrow on_throw) {
  auto shared = std::make_shared<Work>(std::move(work));
  // Both callbacks capture the responder by copy, so the original is still usable for the 503
  // below.
  const bool queued = queue.post(
      [responder, shared] { responder.respond((*shared)()); },
      [responder, on_throw](std::string_view what) { responder.respond(on_throw(what)); });
  if (!queued) responder.respond(text_answer(503, "无法启动请求线程"));
}

}  // namespace

std::optional<std::string> target_url(std::string_view request_url) {
  const auto query = split_request_url(request_url).query;
  if (!query) return std::nullopt;
  return url::form_value(*query, "u");
}

// `u` is decoded while the closure's capture is built, before this function returns, so the job
// owns its string and never reads `request`. Only the fetch runs on the worker.
void serve_image_scheme(shell::App& app, shell::SchemeRequest request, shell::Responder responder) {
  const auto workers = workers_of(app);
  answer_from(
      workers->media, std::move(responder),
      [u = target_url(request.url)] {
        if (!u) return text_answer(400, std::string(kMissingU));
        auto media = fetch_media(*u);
        if (!media.ok()) return failed_media(media.error());
        MediaResponse& m = media.value();
        return shell::SchemeResponse{200,
                                     {{"Content-Type", media_type_or_octets(m.content_type)},
                                      {"Cache-Control", "public, max-age=86400"},
                                      {"X-Content-Type-Options", "nosniff"}},
                                     std::string(m.bytes.begin(), m.bytes.end())};
      },
      failed_media);
}

void serve_thumbnail_scheme(shell::App& app, shell::SchemeRequest request,
                            shell::Responder responder) {
  const auto workers = workers_of(app);
  answer_from(
      workers->media, std::move(responder),
      [u = target_url(request.url), dir = data_subdir(app, "thumb_cache")] {
        if (!u) return text_answer(400, std::string(kMissingU));
        if (!dir) return text_answer(500, "无法定位缓存目录");
        auto jpeg = make_thumbnail(*u, *dir);
        if (!jpeg.ok()) return failed_thumbnail(jpeg.error());
        return shell::SchemeResponse{
            200,
            {{"Content-Type", "image/jpeg"}, {"Cache-Control", "public, max-age=604800"}},
            std::string(jpeg.value().begin(), jpeg.value().end())};
      },
      failed_thumbnail);
}

// The path is copied into a string because split_request_url returns a view into `request`, which
// the queued work may outlive.
void serve_ebook_scheme(shell::App& app, shell::SchemeRequest request, shell::Responder responder) {
  const auto workers = workers_of(app);
  // A file that cannot be read is one answer, whatever the cause.
  answer_from(
      workers->files, std::move(responder),
      [path = std::string(split_request_url(request.url).path), dir = data_subdir(app, "ebooks")] {
        return serve_data_file(dir, path);
      },
      [](std::string_view) { return text_answer(404, std::string(kNoSuchFile)); });
}

// "//ab12/img/a%20b.png" loses its leading slashes, then splits at the next one into hash "ab12"
// and file "img/a b.png". "/ab12" has no second slash and gets the format error.
shell::SchemeResponse serve_data_file(const std::optional<std::filesystem::path>& ebooks_dir,
                                      std::string_view path) {
  if (!ebooks_dir) return text_answer(500, "无法定位数据目录");
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return text_answer(400, "路径格式 /{hash}/{file}");
  const std::string_view hash = path.substr(0, slash);
  const bool hex =
      !hash.empty() && hash.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  if (!hex) return text_answer(400, "hash 非法");
  // Decoding comes after the split and before the path check: an encoded slash can't move the
  // boundary between hash and file, and the check sees "../x" where the URL had "%2E%2E%2Fx".
  const std::string file = util::utf8::to_valid(url::percent_decode(path.substr(slash + 1)));
  const auto relative = ebook::safe_relative_path(file);
  if (!relative) return text_answer(400, "路径非法");

  const std::filesystem::path full = *ebooks_dir / std::string(hash) / *relative;
  // With an error code, a failed lookup yields false instead of throwing, so missing files and
  // directories both end in the 404.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(full, ec)) return text_answer(404, "资源不存在");
  std::ifstream in(full, std::ios::binary);
  if (!in.is_open()) return text_answer(404, "资源不存在");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return text_answer(404, "资源不存在");
  return {200,
          {{"Content-Type", std::string(type_by_extension(full))},
           {"Access-Control-Allow-Origin", "*"},
           {"Cache-Control", "public, max-age=31536000, immutable"}},
          std::move(bytes)};
}

}  // namespace lib
