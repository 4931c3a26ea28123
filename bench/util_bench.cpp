/*
 * Times hex encoding of a 4 KiB string of one repeated byte, with throughput counted in input
 * bytes.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "core/util/utf8.h"
#include "core/util/util.h"

namespace {

void BM_ToHex(benchmark::State& state) {
  const std::string bytes(4096, '\x5a');
  for (auto _ : state) benchmark::DoNotOptimize(util::to_hex(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ToHex);

}  // namespace
