// Whole-file replacement that readers never see half done: the bytes go to
// a uniquely named temporary file beside the target, which is then renamed
// over it. Concurrent writers of one target each use their own temporary
// name and the last rename wins. Any thread. Not flushed to disk: a crash
// may lose the new file but never leaves a partial one under the target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/error/error.h"

namespace util::atomic_file {

// Replaces `target` with `bytes`. Fails with Error::io when the temporary
// file cannot be written or renamed; the target is then unchanged and no
// temporary file is left behind.
Result<void> write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

}  // namespace util::atomic_file
