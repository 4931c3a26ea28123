// Where imported books live, which relative paths may name a file inside a
// book's directory, and the book files the bookshelf commands change. Any
// thread; the file operations block.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace ebook {

// `text` split at every "/" and "\" and joined again as a relative path, or
// nothing when it is empty or any component is empty, ".", "..", or holds
// ":" or a NUL byte, so the result can never leave the directory it is
// joined to.
std::optional<std::filesystem::path> safe_relative_path(std::string_view text);

// The hash of an "ebook://{format}/{hash}" address: the second segment after
// the prefix, when it is a non-empty run of ASCII hex digits.
std::optional<std::string_view> book_hash(std::string_view feed_url);

// Removes {ebooks_dir}/{hash} with everything in it when `feed_url` is exactly
// "ebook://{format}/{hash}"; any other address and every failure are ignored.
void remove_book_files(const std::filesystem::path& ebooks_dir, std::string_view feed_url);

// Writes the book's cover.jpg (JPEG 85, fitted to 640 x 640, replacing the old
// one) and returns the icon "data:image/jpeg;base64,..." (fitted to 128 x 128,
// JPEG 80). Fails with Ebook "不是电子书源" for an address without a hex hash
// (nothing written), Ebook "图片解码失败" for bytes that are no image (nothing
// written), or Io when the directory or file cannot be written.
Result<std::string> store_cover(const std::filesystem::path& ebooks_dir, std::string_view feed_url,
                                std::span<const std::uint8_t> image_bytes);

}  // namespace ebook
