/*
 * Checks that running out of memory while serving a book file ends in an error answer, not in the
 * death of the process. The fixture registers the data directory and the workers with a fake app;
 * the test then forks, caps the child's address space and reads the verdict from its exit status.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "app/lib/schemes.h"
#include "core/lib/lib.h"
#include "shell/detail.h"
#include "tests/app/lib/fake_app.h"
#include "tests/support/temp_dir.h"

namespace memory_schemes_test {

namespace {

class SchemesTest : public ::testing::Test {
 protected:
  // Both objects have to be registered before a request is served.
  SchemesTest() {
    app_.manage<lib::DataDir>(std::make_shared<lib::DataDir>(lib::DataDir{dir_.path()}));
    app_.manage<lib::SchemeWorkers>(std::make_shared<lib::SchemeWorkers>());
  }

  void write_book_file(const std::string& relative, const std::string& bytes) {
    const auto path = dir_ / "ebooks" / "ab12" / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  testing_support::TempDir dir_;
  testing_support::FakeApp app_;
};

// Work that throws (here: a book file larger than the memory left) answers
// its request with the scheme's failure and leaves the process running.
TEST_F(SchemesTest, WorkThatThrowsIsAnsweredWithTheSchemesFailure) {
  write_book_file("huge.pdf", "");
  std::filesystem::resize_file(dir_ / "ebooks" / "ab12" / "huge.pdf",
                               512ul * 1024 * 1024);  // sparse
  const pid_t pid = fork();
  if (pid == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // The first figure of statm is the address space in pages. With 50,000 pages of 4 KiB the cap
    // is about 195 + 64 MiB, far below the file's 512.
    const rlim_t limit = rlim_t(pages) * sysconf(_SC_PAGESIZE) + 64ul * 1024 * 1024;
    const rlimit cap{limit, limit};
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(2);
    std::promise<shell::SchemeResponse> answer;
    lib::serve_ebook_scheme(app_, {"GET", "ebook://localhost/ab12/huge.pdf", {}, {}},
                            shell::detail::make_responder(
                                [&](shell::SchemeResponse r) { answer.set_value(std::move(r)); }));
    const auto r = answer.get_future().get();
    // _exit skips destructors, so the child never tears down its copies of the fixture's members.
    _exit(r.status == 404 && r.body == "资源不存在" && r.headers.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

}  // namespace memory_schemes_test
