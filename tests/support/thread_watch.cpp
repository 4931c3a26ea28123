// Fails a test whose own code runs on threads of its making (a thread or an
// async task started by the test file) or on a host's threads (shell::),
// while its name keeps it out of the thread-checker pass: that pass runs
// only the tests tests/concurrency_names.cmake names, and a threaded test it
// misses is never checked for races. The threads that nearly every test
// stands on (the runtime's pools, the store's reaper and indexer, the local
// peers of testing_support, a library's own) do not count; their code has
// concurrency tests of its own. Every pthread_create of the process passes
// through here, in front of the C library's (and a sanitizer's). Linked into
// each unit suite; the address-checker pass, which runs them all, is where a
// miss shows.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <typeinfo>

#include "tests/concurrency_regex.h"

namespace {

using Start = void* (*)(void*);

std::atomic<std::uint64_t> g_counted{0};  // threads of test or host code so far
std::atomic<Start> g_std_thread_start{nullptr};
std::atomic<bool> g_probing{false};

// A std::thread's callable type names where it was written: a lambda of a
// test file's namespace ("…_test::") or test body, or of a host.
bool counts(Start start, void* arg) {
  if (start != g_std_thread_start.load() || arg == nullptr) return false;
  const char* mangled = typeid(*static_cast<std::thread::_State*>(arg)).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  static const std::regex kOwnCode(R"((^|[^A-Za-z0-9_])(\w+_test::|\w+_Test::TestBody|shell::))");
  const bool own = std::regex_search(plain ? plain : mangled, kOwnCode);
  std::free(plain);
  return own;
}

class ThreadWatch final : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { at_start_ = g_counted.load(); }
  void OnTestEnd(const testing::TestInfo& info) override {
    const std::uint64_t started = g_counted.load() - at_start_;
    if (started == 0) return;
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    if (std::regex_search(name, selection_)) return;
    ADD_FAILURE() << name << " runs its code on " << started
                  << " thread(s) of its own or of a host, but its name keeps it out of the "
                     "thread-checker pass: add it to tests/concurrency_names.cmake";
  }

 private:
  std::uint64_t at_start_ = 0;
  const std::regex selection_{testing_support::kConcurrencyRegex};
};

// Before main: learns std::thread's start routine, then watches every test.
const bool g_registered = [] {
  g_probing = true;
  std::thread([] {}).join();
  g_probing = false;
  testing::UnitTest::GetInstance()->listeners().Append(new ThreadWatch);
  return true;
}();

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, Start start,
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, Start, void*);
  static const Create next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (g_probing.load()) {
    g_std_thread_start = start;
  } else if (counts(start, arg)) {
    g_counted.fetch_add(1);
  }
  return next(thread, attr, start, arg);
}
