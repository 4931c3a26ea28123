// A benchmark's set-up step that fails ends the run with its error: a figure
// measured after it would mean nothing.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "core/error/error.h"

namespace bench_support {

// The value of `r`, or the process ends naming `what` and the error.
template <class T>
T check(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

}  // namespace bench_support
