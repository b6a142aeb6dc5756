// The network boundary's judgement of one held request in memory: a text/plain body of about
// 14 MiB in a million lines, and a form body of 1 MiB, with a password, a user name and a short
// code known. Reports the time per judgement and the most heap it held at once ("peak_MiB", the
// request's own bytes not counted), beside a floor of one memchr pass over the body.
//
//   judge_bench [--benchmark_filter=...]

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mcp/browser/NetworkBoundary.hpp"
#include "mcp/browser/OriginLock.hpp"

namespace {

// The heap in use, and the most since the last reset.
std::atomic<long> gInUse{0};
std::atomic<long> gPeak{0};

void counted(long bytes) {
  const long now = gInUse.fetch_add(bytes) + bytes;
  long peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size + sizeof(std::max_align_t));
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  counted(static_cast<long>(size));
  return static_cast<char*>(block) + sizeof(std::max_align_t);
}

void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - sizeof(std::max_align_t);
  counted(-static_cast<long>(*static_cast<std::size_t*>(block)));
  std::free(block);
}

void operator delete(void* pointer, std::size_t /*size*/) noexcept {
  operator delete(pointer);
}

namespace {

using varn::mcp::HeldRequest;
using varn::mcp::NetworkBoundary;
using varn::mcp::OriginLock;
using varn::mcp::TypedValue;

// A million lines "f000001=x0001", about 14 MiB.
std::string millionLines() {
  std::string body;
  body.reserve(15'000'000);
  char line[32];
  for (int i = 0; i < 1'000'000; ++i) {
    std::snprintf(line, sizeof line, "f%06d=x%04d\r\n", i, i % 10000);
    body += line;
  }
  return body;
}

// A form body of about 1 MiB: many fields, percent-encoded.
std::string formBody() {
  std::string body;
  for (int i = 0; body.size() < 1024 * 1024; ++i) {
    body += "field" + std::to_string(i) + "=some%20text%2C+more+text%21&";
  }
  return body;
}

std::vector<TypedValue> known() {
  const auto binding = OriginLock::binding("https://bank.example", std::nullopt);
  std::vector<TypedValue> values;
  values.emplace_back("S3cret-Pa55word", true, binding);
  values.emplace_back("alice", false, binding);
  values.emplace_back("493817", false, binding);
  return values;
}

void judge(benchmark::State& state, const std::string& body) {
  const std::vector<TypedValue> values = known();
  const HeldRequest request{"https://elsewhere.example/post", body, false};
  long peak = 0;
  for (auto _ : state) {
    gPeak = gInUse.load();
    const long before = gInUse.load();
    benchmark::DoNotOptimize(NetworkBoundary::refusal(request, values));
    peak = std::max(peak, gPeak.load() - before);
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void floorPass(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(body.data(), '\x01', body.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void BM_JudgeMillionLinePlainText(benchmark::State& state) {
  static const std::string body = millionLines();
  judge(state, body);
}
BENCHMARK(BM_JudgeMillionLinePlainText)->Unit(benchmark::kMillisecond);

void BM_JudgeFormBody1MiB(benchmark::State& state) {
  static const std::string body = formBody();
  judge(state, body);
}
BENCHMARK(BM_JudgeFormBody1MiB)->Unit(benchmark::kMillisecond);

void BM_FloorMillionLinePlainText(benchmark::State& state) {
  static const std::string body = millionLines();
  floorPass(state, body);
}
BENCHMARK(BM_FloorMillionLinePlainText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
