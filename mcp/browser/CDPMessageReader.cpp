#include "mcp/browser/CDPMessageReader.hpp"

#include <string.h>  // explicit_bzero
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

namespace varn::mcp {

namespace {

// Above this, the pages a message touched are given back once it has been handled.
constexpr std::size_t kKeptBytes = 1024 * 1024;

bool isSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

void MessageKeyScanner::feed(std::string_view bytes) noexcept {
  for (char c : bytes) {
    if (done_) return;
    step(c);
  }
}

void MessageKeyScanner::valueOf(std::string_view key) noexcept {
  if (depth_ == 1 && key == "id") {
    readingId_ = true;
    digits_.clear();
  } else if (depth_ == 1 && key == "method") {
    expecting_ = kMethod;
  } else if (depth_ == 1 && key == "sessionId") {
    expecting_ = kSessionId;
  } else if (depth_ == 1 && key == "params") {
    paramsNext_ = true;
  } else if (depth_ == 2 && key == "requestId") {
    expecting_ = kRequestId;
  }
}

void MessageKeyScanner::step(char c) noexcept {
  if (inString_) return stepInString(c);
  if (readingId_ && stepInId(c)) return;
  if (isSpace(c)) return;
  // A value that is looked for must come right after its key; anything else ends the wait.
  const Kept expected = std::exchange(expecting_, kNone);
  const bool params = std::exchange(paramsNext_, false);
  switch (c) {
    case '"':
      inString_ = true;
      if (atKeyDepth() && expectKey_) {
        inKey_ = true;
        keyEscaped_ = false;
        key_.clear();
        expectKey_ = false;
      } else if (expected != kNone) {
        keeping_ = expected;
        strings_[keeping_].clear();
      }
      return;
    case '{':
    case '[':
      if (depth_ == 0 && c != '{') {
        done_ = true;
        return;
      }
      ++depth_;
      if (depth_ == 2 && params && c == '{') inParams_ = true;
      if (atKeyDepth()) expectKey_ = true;
      return;
    case '}':
    case ']':
      if (--depth_ <= 0) done_ = true;
      if (depth_ < 2) inParams_ = false;
      return;
    case ',':
      if (atKeyDepth()) expectKey_ = true;
      return;
    case ':':
      if (atKeyDepth() && !keyEscaped_) valueOf(key_);
      key_.clear();
      keyEscaped_ = true;  // until the next key is read
      return;
    default:
      if (depth_ == 0) done_ = true;
      return;
  }
}

void MessageKeyScanner::stepInString(char c) noexcept {
  if (escaped_) {
    escaped_ = false;
  } else if (c == '\\') {
    escaped_ = true;
    // An escaped key or value is not one of the plain ones that Chromium writes.
    if (inKey_) keyEscaped_ = true;
    if (keeping_ != kNone) {
      strings_[keeping_].clear();
      keeping_ = kNone;
    }
  } else if (c == '"') {
    inString_ = false;
    inKey_ = false;
    keeping_ = kNone;
  } else if (inKey_) {
    if (key_.size() == 16) {
      keyEscaped_ = true;
    } else {
      key_ += c;
    }
  } else if (keeping_ != kNone) {
    if (strings_[keeping_].size() == kMaxKeptString) {
      strings_[keeping_].clear();
      keeping_ = kNone;
    } else {
      strings_[keeping_] += c;
    }
  }
}

bool MessageKeyScanner::stepInId(char c) noexcept {
  if (isSpace(c) && digits_.empty()) return true;
  if ((c >= '0' && c <= '9') || (c == '-' && digits_.empty())) {
    // Longer than any 64-bit integer: not one.
    if (digits_.size() == 20) readingId_ = false;
    if (readingId_) digits_ += c;
    return true;
  }
  readingId_ = false;
  if (c != ',' && c != '}' && !isSpace(c)) return false;  // a fraction, an exponent, a string
  std::int64_t value = 0;
  const char* end = digits_.data() + digits_.size();
  const auto [at, error] = std::from_chars(digits_.data(), end, value);
  if (error != std::errc() || at != end) return false;
  id_ = value;
  done_ = true;
  return true;
}

CDPMessageReader::CDPMessageReader(std::size_t maxMessageBytes, std::size_t chunkBytes)
    : max_(maxMessageBytes), chunk_(chunkBytes) {
  held_.reserve(max_ + chunk_);
}

CDPMessageReader::~CDPMessageReader() {
  wipeTouched();
}

void CDPMessageReader::wipeTouched() noexcept {
  // Only what was ever written: the rest of the reserve has never been touched.
  held_.resize(touched_);  // within the capacity: never reallocates
  explicit_bzero(held_.data(), held_.size());
  held_.clear();
}

void CDPMessageReader::release() {
  std::string fresh;
  fresh.reserve(max_ + chunk_);
  wipeTouched();
  held_.swap(fresh);
  touched_ = 0;
}

ssize_t CDPMessageReader::readFrom(int fd) {
  // What was handed out goes first, so that the held bytes begin with the current message.
  if (start_ == held_.size() && touched_ > kKeptBytes) {
    release();
  } else {
    held_.erase(0, start_);
    scanned_ -= start_;
  }
  if (held_.empty()) scanned_ = 0;
  start_ = 0;
  const std::size_t before = held_.size();
  held_.resize(before + chunk_);
  touched_ = std::max(touched_, held_.size());
  ssize_t n;
  do {
    n = ::read(fd, held_.data() + before, chunk_);
  } while (n < 0 && errno == EINTR);
  const int error = errno;
  held_.resize(before + static_cast<std::size_t>(n > 0 ? n : 0));
  errno = error;
  return n;
}

std::optional<CDPMessageReader::Item> CDPMessageReader::next() {
  for (;;) {
    if (skipping_) {
      std::optional<Item> skipped = skip();
      if (skipped || skipping_) return skipped;
      continue;
    }
    const std::size_t nul = held_.find('\0', std::max(scanned_, start_));
    const std::size_t end = nul == std::string::npos ? held_.size() : nul;
    scanned_ = end;
    if (end - start_ > max_) {
      skipping_ = true;
      reported_ = false;
      scanner_ = MessageKeyScanner();
      continue;
    }
    if (nul == std::string::npos) return std::nullopt;
    const std::string_view message = std::string_view(held_).substr(start_, nul - start_);
    start_ = scanned_ = nul + 1;
    return message;
  }
}

std::optional<CDPMessageReader::Item> CDPMessageReader::skip() {
  const std::size_t nul = held_.find('\0', start_);
  const std::size_t end = nul == std::string::npos ? held_.size() : nul;
  if (!scanner_.done()) scanner_.feed(std::string_view(held_).substr(start_, end - start_));
  // Stepped over: the next read drops these bytes.
  start_ = scanned_ = end;
  const bool ended = nul != std::string::npos;
  if (ended) {
    skipping_ = false;
    start_ = scanned_ = nul + 1;
  }
  if (reported_) return std::nullopt;
  // A reply as soon as its id is known; an event once all of it has been read.
  const bool event = ended && !scanner_.method().empty() && !scanner_.requestId().empty();
  if (!scanner_.id() && !event) return std::nullopt;
  reported_ = true;
  return Oversized{scanner_.id(), scanner_.method(), scanner_.requestId(), scanner_.sessionId()};
}

}  // namespace varn::mcp
