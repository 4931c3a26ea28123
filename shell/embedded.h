// The table of interface files compiled into the program. The build writes
// its definition (see shell/tools/embed_assets.cpp); the last entry has a
// null path. Read-only data, safe from any thread.
#pragma once

#include <cstddef>

namespace shell::embedded {

struct Entry {
  const char* path;  // relative, "/"-separated, e.g. "assets/index-3f2a.js"
  const char* mime;
  const unsigned char* gzip;
  std::size_t size;
};

extern const Entry kEntries[];

}  // namespace shell::embedded
