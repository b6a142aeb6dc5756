#include "mcp/server/AddressSpace.hpp"

#include <sys/mman.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <exception>
#include <new>

namespace varn::mcp {
namespace {

// The reserve, in parts, so that each failure until a refill still finds one.
constexpr std::size_t kParts = 4;
std::array<std::atomic<void*>, kParts> parts{};
std::size_t partBytes = 0;            // set once by install(), before any thread
std::atomic<bool> handedBack{false};  // a part is missing

void* reserve() noexcept {
  void* pages =
      ::mmap(nullptr, partBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

void handBack() {
  for (std::atomic<void*>& part : parts) {
    if (void* pages = part.exchange(nullptr)) {
      ::munmap(pages, partBytes);
      handedBack.store(true);
      // A destructor run by the unwinding may not throw: it gets the room at once.
      if (std::uncaught_exceptions() > 0) return;
      break;
    }
  }
  throw std::bad_alloc();
}

}  // namespace

std::optional<std::size_t> addressSpaceLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

void MemoryReserve::install(std::size_t bytes) {
  partBytes = bytes / kParts;
  for (std::atomic<void*>& part : parts) part.store(reserve());
  std::set_new_handler(handBack);
}

void MemoryReserve::refill() noexcept {
  if (!handedBack.exchange(false)) return;
  for (std::atomic<void*>& part : parts) {
    if (part.load() != nullptr) continue;
    void* pages = reserve();
    if (pages == nullptr) {
      handedBack.store(true);  // tried again later
      return;
    }
    void* expected = nullptr;
    if (!part.compare_exchange_strong(expected, pages)) ::munmap(pages, partBytes);
  }
}

}  // namespace varn::mcp
