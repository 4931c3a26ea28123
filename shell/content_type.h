// The content type of an interface file by its extension, the same for the
// embedded table (decided at build time) and for interface packages.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace shell {

// Only the last dot of the last path segment counts, so "v1.2/app.min.JS" is cut to "app.min.JS",
// then to ".JS", and matches ".js" once lowered.
inline std::string content_type_for(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A dot in first place starts a hidden name, not an extension: ".json" alone gives "" here and
  // falls through to the default type.
  std::string ext(dot == std::string_view::npos || dot == 0 ? "" : name.substr(dot));
  // Lowered by hand for ASCII letters, so the locale has no say and other bytes stay as they are.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".map", "application/json"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  // Unknown or missing extensions are served as plain bytes.
  return "application/octet-stream";
}

}  // namespace shell
