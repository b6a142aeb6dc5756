#include "mcp/server/AddressSpace.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/Json.hpp"

namespace varn::mcp {
namespace {

// The process's mapped address space (VmSize), in bytes.
std::size_t mappedBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

// A text that takes far more memory parsed than the limit below leaves: the parse fails part-way,
// and the part built is freed while the failure unwinds, by a destructor that allocates.
void parseUntilMemoryRunsOut(bool withReserve) {
  // Members are many small blocks: the parse fails on one of them, when next to nothing is left.
  std::string text = "{";
  for (int i = 0; i < 3'000'000; ++i) text += "\"" + std::to_string(i) + "\":1,";
  text.back() = '}';
  const rlim_t limit = mappedBytes() + (std::size_t{128} << 20);
  const rlimit bound{limit, limit};
  if (::setrlimit(RLIMIT_AS, &bound) != 0) std::_Exit(2);
  if (withReserve) MemoryReserve::install(std::size_t{32} << 20);
  const bool parsed = support::parseJson(text).has_value();
  std::_Exit(parsed ? 3 : 0);
}

TEST(MemoryReserveTest, APartlyParsedValueIsFreedWhenMemoryRunsOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves terabytes of address space: no address-space limit can "
                  "be set under one";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(parseUntilMemoryRunsOut(true), testing::ExitedWithCode(0), "");
  // Without the reserve, the destructor's allocation fails too and ends the process.
  EXPECT_EXIT(parseUntilMemoryRunsOut(false), testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace varn::mcp
