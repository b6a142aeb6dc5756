// Throughput of the output scrubber on texts of 1 and 16 MiB with and without matches, beside a
// floor of one memchr pass over the same bytes, and its growth on the adversarial text of
// unclosed PEM BEGIN markers (a backtracking engine grows with the square of its length there).
//
//   scrubber_bench [--benchmark_filter=...]

#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "mcp/tools/Scrubber.hpp"

namespace {

using varn::mcp::Scrubber;

// Log-like lines with nothing that any pattern matches.
std::string plainText(std::size_t size) {
  static const std::string line =
      "2026-01-01T00:00:00Z INFO request id=4f2a path=/v1/items status=200 took=12ms user=alice\n";
  std::string text;
  text.reserve(size + line.size());
  while (text.size() < size) text += line;
  text.resize(size);
  return text;
}

// The same lines with one credential-shaped piece of each kind about every 4 KiB.
std::string textWithMatches(std::size_t size) {
  static const std::string pieces[] = {
      "token=sk-live-0123456789abcdefghij\n",
      "aws_access_key_id=AKIAIOSFODNN7EXAMPLE\n",
      "auth=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlLXNpZw\n",
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n",
  };
  std::string filler = plainText(4096);
  std::string text;
  text.reserve(size + 8192);
  for (std::size_t i = 0; text.size() < size; ++i) text += filler + pieces[i % 4];
  text.resize(size);
  return text;
}

std::string unclosedPemMarkers(std::size_t size) {
  static const std::string marker = "-----BEGIN X-----";
  std::string text;
  text.reserve(size + marker.size());
  while (text.size() < size) text += marker;
  text.resize(size);
  return text;
}

void BM_MemchrFloor(benchmark::State& state) {
  const std::string text = plainText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(text.data(), '\x01', text.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ScrubNoMatches(benchmark::State& state) {
  const std::string text = plainText(static_cast<std::size_t>(state.range(0)));
  const Scrubber scrubber;
  for (auto _ : state) benchmark::DoNotOptimize(scrubber.scrub(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ScrubWithMatches(benchmark::State& state) {
  const std::string text = textWithMatches(static_cast<std::size_t>(state.range(0)));
  const Scrubber scrubber;
  for (auto _ : state) benchmark::DoNotOptimize(scrubber.scrub(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ScrubUnclosedPemMarkers(benchmark::State& state) {
  const std::string text = unclosedPemMarkers(static_cast<std::size_t>(state.range(0)));
  const Scrubber scrubber;
  for (auto _ : state) benchmark::DoNotOptimize(scrubber.scrub(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}

constexpr int64_t kMiB = 1 << 20;

BENCHMARK(BM_MemchrFloor)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrubNoMatches)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrubWithMatches)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrubUnclosedPemMarkers)
    ->RangeMultiplier(2)
    ->Range(kMiB, 16 * kMiB)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
