// Files with no name until they are whole (O_TMPFILE): a kill while one is
// written leaves nothing behind. Any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace util::unnamed_file {

// An unnamed file in `dir`, open for writing with `mode`: its descriptor, or
// -1 with errno set.
int open_in(const std::filesystem::path& dir, mode_t mode);

// Whether open_in() failed only because the file system (or kernel) has no
// unnamed files, so that a named file is the way left.
bool unsupported(int err);

// Gives the unnamed file behind `fd` the new name `name`: through /proc, or
// AT_EMPTY_PATH where /proc is missing and the process may use it. False
// with errno set (EEXIST when `name` exists).
bool link(int fd, const std::filesystem::path& name);

}  // namespace util::unnamed_file
