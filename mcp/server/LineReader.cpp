#include "mcp/server/LineReader.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace varn::mcp {
namespace {

constexpr std::size_t kReadBlockBytes = 64 * 1024;
// The start of the buffer that lines of a few kilobytes keep using: its memory is never given
// back, and bytes move down to it once as many were handed over as are left.
constexpr std::size_t kKeptBytes = 4 * kReadBlockBytes;

std::size_t pageBytes() {
  static const auto bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return bytes;
}

std::size_t roundUpToPage(std::size_t bytes) {
  const std::size_t page = pageBytes();
  return (bytes + page - 1) / page * page;
}

// Address space for `bytes`, without memory until it is written.
char* reserve(std::size_t bytes) {
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(pages);
}

}  // namespace

void LineReader::Unmap::operator()(char* pages) const noexcept {
  ::munmap(pages, bytes);
}

char* LineReader::remapPages(char* pages, std::size_t bytes, std::size_t grown) noexcept {
  void* moved = ::mremap(pages, bytes, grown, MREMAP_MAYMOVE);
  return moved == MAP_FAILED ? nullptr : static_cast<char*>(moved);
}

LineReader::LineReader(int fd, std::size_t maxLineBytes, std::size_t aheadBytes, Grow grow)
    : fd_(fd),
      maxLineBytes_(maxLineBytes),
      aheadBytes_(aheadBytes),
      grow_(grow),
      slack_(std::max(aheadBytes / 4, kReadBlockBytes)),
      capacity_(roundUpToPage(std::max(maxLineBytes, aheadBytes) + slack_ + kReadBlockBytes)) {
  buf_ = std::unique_ptr<char, Unmap>(reserve(capacity_), Unmap{capacity_});
}

void LineReader::run(Consumer& consumer, BackPressure& pressure) {
  for (;;) {
    if (handOver(consumer)) {
      pause(consumer, pressure);
      continue;
    }
    consumer.blockEnd();
    if (ended_) return;
    if (readMore() == 0) end(consumer);
  }
}

bool LineReader::handOver(Consumer& consumer) {
  while (begin_ < end_) {
    if (taken_ > 0 && begin_ == offered_ - taken_) {
      begin_ = offered_;
      taken_ = 0;
      continue;
    }
    const std::size_t from = std::max(searched_, begin_);
    const auto* feed = static_cast<const char*>(std::memchr(buf_.get() + from, '\n', end_ - from));
    if (feed == nullptr) {
      searched_ = end_;
      if (discarding_ || end_ - begin_ > maxLineBytes_) {
        // Over the limit: its bytes go now, the rest of it as it comes.
        discarding_ = true;
        begin_ = end_;
      }
      return false;
    }
    const std::size_t start = begin_;
    const auto stop = static_cast<std::size_t>(feed - buf_.get());
    begin_ = stop + 1;
    searched_ = begin_;
    if (discarding_) {
      discarding_ = false;
      continue;
    }
    if (stop - start > maxLineBytes_) continue;
    if (consumer.line(std::string_view(buf_.get() + start, stop - start))) return true;
  }
  return false;
}

void LineReader::pause(Consumer& consumer, BackPressure& pressure) {
  for (;;) {
    offerAhead(consumer);
    if (!pressure.stillFull()) return;
    if (ended_) {
      pressure.waitForRoom();
      return;
    }
    const bool full = pending() >= aheadBytes_;
    // Past the budget only the end of input is watched for (a closed pipe or socket).
    const auto events = static_cast<short>(full ? POLLRDHUP : POLLIN | POLLRDHUP);
    pollfd watched[2] = {{fd_, events, 0}, {pressure.roomFd(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      pressure.waitForRoom();
      return;
    }
    if (watched[0].revents == 0) continue;  // room, perhaps: stillFull() tells
    if (full) {
      // The writer is gone: what is left is no more than the pipe or socket held, and an answer
      // in it must be seen before the end is told. The lines taken as it comes make room for it.
      while (readMore() > 0) offerAhead(consumer);
    } else if (readMore() > 0) {
      continue;
    }
    offerAhead(consumer);
    end(consumer);
  }
}

void LineReader::offerAhead(Consumer& consumer) {
  char* const buf = buf_.get();
  offered_ = std::max(offered_, begin_);
  for (;;) {
    // The partial line is searched from where the last offer stopped, not from its start again.
    const std::size_t from = std::max(offered_, aheadSearched_);
    const auto* feed = static_cast<const char*>(std::memchr(buf + from, '\n', end_ - from));
    if (feed == nullptr) {
      aheadSearched_ = end_;
      break;
    }
    const auto stop = static_cast<std::size_t>(feed - buf);
    const std::size_t length = stop - offered_;
    if (length <= maxLineBytes_ && consumer.takeAhead(std::string_view(buf + offered_, length))) {
      taken_ += length + 1;
    } else if (taken_ > 0) {
      // Left for its turn: it moves down over the lines taken before it, which so stay one run
      // of bytes right before what is still to be offered.
      std::memmove(buf + offered_ - taken_, buf + offered_, length + 1);
    }
    offered_ = stop + 1;
  }
}

std::size_t LineReader::readMore() {
  // A buffer that cannot grow ends reading: what it holds is still handed over.
  if (!makeRoom()) return 0;
  for (;;) {
    const ssize_t count =
        ::read(fd_, buf_.get() + end_, std::min(capacity_ - end_, kReadBlockBytes));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return 0;
    end_ += static_cast<std::size_t>(count);
    touched_ = std::max(touched_, end_);
    return static_cast<std::size_t>(count);
  }
}

bool LineReader::makeRoom() {
  if (begin_ == end_) {
    begin_ = end_ = searched_ = offered_ = aheadSearched_ = 0;
    release();
  }
  // Moving the bytes down costs what is left; it waits until at least as much was handed over or
  // taken, or a quarter of the budget when the end is reached. Lines of a few kilobytes so stay in
  // the buffer's first blocks.
  const std::size_t freed = begin_ + taken_;
  const bool roomy = capacity_ - end_ >= kReadBlockBytes;
  if (freed > 0 && (roomy ? freed >= pending() && end_ + kReadBlockBytes > kKeptBytes
                          : freed >= slack_ || freed >= pending())) {
    moveDown();
    release();
  }
  if (capacity_ - end_ >= kReadBlockBytes) return true;
  // Only the end of input drained behind a full read-ahead gets here: what is left in the pipe or
  // socket is kept too. The pages move, not the bytes.
  const std::size_t grown = roundUpToPage(std::max(2 * capacity_, end_ + kReadBlockBytes));
  char* pages = grow_(buf_.get(), capacity_, grown);
  if (pages == nullptr) return false;
  (void)buf_.release();
  buf_ = std::unique_ptr<char, Unmap>(pages, Unmap{grown});
  capacity_ = grown;
  return true;
}

void LineReader::moveDown() {
  char* const buf = buf_.get();
  // The lines taken stand right before offered_; the bytes on both sides of them close up.
  const std::size_t before = taken_ > 0 ? offered_ - taken_ : end_;
  const std::size_t after = taken_ > 0 ? offered_ : end_;
  std::memmove(buf, buf + begin_, before - begin_);
  std::memmove(buf + before - begin_, buf + after, end_ - after);
  searched_ = std::min(std::max(searched_, begin_), before) - begin_;
  aheadSearched_ = std::max({aheadSearched_, offered_, begin_}) - begin_ - taken_;
  offered_ = std::max(offered_, begin_) - begin_ - taken_;
  end_ -= begin_ + taken_;
  begin_ = 0;
  taken_ = 0;
}

void LineReader::release() {
  // Only once what is left fits the first blocks (not in the middle of a long line, which would
  // take the memory again at once), and not for a few blocks: that costs more than it saves.
  if (end_ > kKeptBytes || touched_ < 2 * kKeptBytes) return;
  ::madvise(buf_.get() + kKeptBytes, roundUpToPage(touched_) - kKeptBytes, MADV_DONTNEED);
  touched_ = kKeptBytes;
}

void LineReader::end(Consumer& consumer) {
  ended_ = true;
  consumer.ended();
}

}  // namespace varn::mcp
