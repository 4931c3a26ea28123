/*
 * Connects a test with shell scripts through files in one temp folder: its bin directory holds the
 * installed copies of the script, the scenario table they read and the numbered files they leave
 * behind. Construct the object first, then call install() and on() before the code under test
 * runs; calls(), joined_calls() and argument_file() read the folder afresh each time, so nothing
 * is cached. PATH is state of the whole process, which the constructor changes and the destructor
 * sets back from old_path_.
 */
#include "tests/support/fake_programs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace testing_support {
namespace {

// Counts calls per argv (by checksum) to answer "the k-th call".
constexpr const char* kScript = R"SH(#!/bin/sh
d="$(cd "$(dirname "$0")" && pwd)"
name="$(basename "$0")"
mkdir "$d/lock" 2>/dev/null || { while ! mkdir "$d/lock" 2>/dev/null; do :; done; }
n=$(($(cat "$d/count" 2>/dev/null || echo 0) + 1))
echo "$n" > "$d/count"
printf '%s\0' "$name" "$@" > "$d/call.$n"
i=0
for a in "$@"; do i=$((i + 1)); if [ -f "$a" ]; then cat "$a" > "$d/file.$n.$i"; fi; done
key="$(cksum < "$d/call.$n" | tr ' ' _)"
k=$(($(cat "$d/seen.$key" 2>/dev/null || echo 0) + 1))
echo "$k" > "$d/seen.$key"
rmdir "$d/lock"
joined="$name $*"
tab="$(printf '\t')"
while IFS="$tab" read -r pat nth code out err; do
  case "$joined" in
    $pat) ;;
    *) continue ;;
  esac
  case "$nth" in
    '*') ;;
    *+) [ "$k" -ge "${nth%+}" ] || continue ;;
    *) [ "$k" -eq "$nth" ] || continue ;;
  esac
  [ "$out" = "-" ] || cat "$d/$out"
  [ "$err" = "-" ] || cat "$d/$err" >&2
  exit "$code"
done < "$d/scenario"
echo "fake $name: no rule for: $joined" >&2
exit 99
)SH";

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

FakePrograms::FakePrograms() {
  // Copied into a string at once, because the pointer from getenv need not stay valid after the
  // setenv below.
  old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::filesystem::create_directories(dir_ / "bin");
  write_file(dir_ / "fake.sh", kScript);
  ::chmod((dir_ / "fake.sh").c_str(), 0755);
  // Created empty so that a fake run before the first on() reads a table without rows and falls
  // through to exit 99.
  write_file(dir_ / "bin" / "scenario", "");
  ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
}

FakePrograms::~FakePrograms() { ::setenv("PATH", old_path_.c_str(), 1); }

void FakePrograms::install(const std::string& name) {
  // The script looks for its files in the folder of its own $0, so the copy must lie in bin;
  // `name` must not clash with those files, such as scenario, count or lock.
  const auto target = dir_ / "bin" / name;
  std::filesystem::copy_file(dir_ / "fake.sh", target,
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(target.c_str(), 0755);
}

void FakePrograms::hide_real_programs() {
  // The script needs these tools: link them in.
  const auto tools = dir_ / "tools";
  std::filesystem::create_directories(tools);
  for (const char* tool : {"sh", "cat", "cksum", "tr", "mkdir", "rmdir", "dirname", "basename"}) {
    for (const char* where : {"/usr/bin/", "/bin/"}) {
      const std::filesystem::path real = std::string(where) + tool;
      // A tool found in /usr/bin is not linked again from /bin, where create_symlink would throw
      // because the link exists.
      if (std::filesystem::exists(real) && !std::filesystem::exists(tools / tool)) {
        std::filesystem::create_symlink(real, tools / tool);
      }
    }
  }
  ::setenv("PATH", ((dir_ / "bin").string() + ":" + tools.string()).c_str(), 1);
}

void FakePrograms::on(const std::string& pattern, int exit_code, const std::string& out,
                      const std::string& err, const std::string& nth) {
  const int id = ++rules_;
  // Tab counts as white space in IFS, so `read` would merge two tabs around an empty field and
  // shift the columns; "-" holds the place. As third rule, on("git *", 1, "", "bad") gives the
  // fields `git *`, `*`, 1, `-` and err.3.
  std::string out_name = "-", err_name = "-";
  if (!out.empty()) {
    out_name = "out." + std::to_string(id);
    write_file(dir_ / "bin" / out_name, out);
  }
  if (!err.empty()) {
    err_name = "err." + std::to_string(id);
    write_file(dir_ / "bin" / err_name, err);
  }
  std::ofstream(dir_ / "bin" / "scenario", std::ios::app)
      << pattern << '\t' << nth << '\t' << exit_code << '\t' << out_name << '\t' << err_name
      << '\n';
}

std::vector<std::vector<std::string>> FakePrograms::calls() const {
  std::vector<std::vector<std::string>> all;
  for (int n = 1;; ++n) {
    const auto path = dir_ / "bin" / ("call." + std::to_string(n));
    if (!std::filesystem::exists(path)) break;
    const std::string bytes = read_file(path);
    std::vector<std::string> argv;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Each argument ends in a NUL, so empty ones survive: the bytes "git", NUL, NUL give {"git",
      // ""}.
      if (bytes[i] == '\0') {
        argv.push_back(bytes.substr(start, i - start));
        start = i + 1;
      }
    }
    all.push_back(std::move(argv));
  }
  return all;
}

std::vector<std::string> FakePrograms::joined_calls() const {
  std::vector<std::string> joined;
  for (const auto& argv : calls()) {
    std::string line;
    for (const auto& a : argv) {
      if (!line.empty()) line += ' ';
      line += a;
    }
    joined.push_back(std::move(line));
  }
  return joined;
}

std::optional<std::string> FakePrograms::argument_file(std::size_t call, std::size_t arg) const {
  // The script counts calls from 1 and its arguments from 1 too, which already agrees with argv
  // indexes; argument_file(0, 2) reads file.1.2.
  const auto path = dir_ / "bin" / ("file." + std::to_string(call + 1) + "." + std::to_string(arg));
  if (!std::filesystem::exists(path)) return std::nullopt;
  return read_file(path);
}

}  // namespace testing_support
