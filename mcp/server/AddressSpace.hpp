#pragma once

#include <cstddef>
#include <optional>

namespace varn::mcp {

// The process's address-space limit (RLIMIT_AS, as `ulimit -v` sets it) in bytes; nullopt when
// there is none. Every mapping counts toward it, reserved or written: thread stacks, the
// allocator's arenas, the line reader's buffer.
[[nodiscard]] std::optional<std::size_t> addressSpaceLimit();

// Address space held back for the moment an allocation fails. A JSON value frees its members
// through a list it allocates, in a destructor that may not throw, so a value destroyed while
// nothing can be allocated ends the process. The first failure hands a part of the reserve back
// to the system: an allocation that fails while an exception unwinds is then retried in that
// room, any other still fails with std::bad_alloc, and the unwinding that follows has the room.
class MemoryReserve final {
 public:
  MemoryReserve() = delete;

  // Reserves `bytes` of address space (no memory) and installs the new-handler that hands it
  // back. Call once, at start, before any thread is started.
  static void install(std::size_t bytes);

  // Takes back the parts handed back, as far as the address space allows; cheap when none was.
  // Thread-safe.
  static void refill() noexcept;
};

}  // namespace varn::mcp
