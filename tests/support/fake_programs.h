// Fake outside programs first on PATH for the program runner's callers. One
// shell script, installed under each name a test asks for, records every
// call's argv (the program name first) NUL-terminated in a file of its own
// and answers from a scenario table: the first rule whose glob matches
// "{name} {args}" and whose nth-call condition holds gives the exit code and
// the two outputs. A call no rule matches exits 99. PATH is restored when
// the object goes away; one object at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testing_support {

class FakePrograms {
 public:
  FakePrograms();
  ~FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // Puts a fake `name` on PATH.
  void install(const std::string& name);
  // Keeps only the fakes on PATH (and the system tools the script needs), so
  // a program that was not installed is not found.
  void hide_real_programs();

  // A rule; `pattern` is a shell glob over "{name} {args joined by spaces}".
  // `nth` is "*" (any call), "k" (the k-th call with exactly these
  // arguments) or "k+" (that call and every later one).
  void on(const std::string& pattern, int exit_code, const std::string& out = "",
          const std::string& err = "", const std::string& nth = "*");

  // Every call in order, each as its argv with the program name first.
  std::vector<std::vector<std::string>> calls() const;
  // The same, each call's argv joined by single spaces.
  std::vector<std::string> joined_calls() const;

  // What the file named by argument `arg` (argv index, the name being 0) of
  // call `call` (0-based) held when the call was made; none when that
  // argument named no regular file.
  std::optional<std::string> argument_file(std::size_t call, std::size_t arg) const;

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_path_;
  int rules_ = 0;
};

}  // namespace testing_support
