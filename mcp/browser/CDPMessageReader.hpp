#pragma once

// The messages of the browser's DevTools pipe, cut from its bytes within a bound on what is held.

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace varn::mcp {

// Follows one JSON object byte by byte and keeps only what it takes to answer the message without
// holding it: the integer under its top-level "id" key (a reply), and the short strings under its
// top-level "method" and "sessionId" keys and under "requestId" in its top-level "params" object (a
// paused request), wherever the keys stand; everything else is stepped over without being held. A
// string with an escape or longer than kMaxKeptString is not kept. Not thread-safe.
class MessageKeyScanner final {
 public:
  static constexpr std::size_t kMaxKeptString = 256;

  // Reads the next bytes of the object.
  void feed(std::string_view bytes) noexcept;
  // The top-level "id" once its integer has been read (the first such key counts).
  [[nodiscard]] std::optional<std::int64_t> id() const noexcept { return id_; }
  // The strings read so far ("" when absent or not kept).
  [[nodiscard]] const std::string& method() const noexcept { return strings_[kMethod]; }
  [[nodiscard]] const std::string& sessionId() const noexcept { return strings_[kSessionId]; }
  [[nodiscard]] const std::string& requestId() const noexcept { return strings_[kRequestId]; }
  // Whether further bytes can change nothing: the id is read, the object has ended, or the text
  // is no object.
  [[nodiscard]] bool done() const noexcept { return done_; }

 private:
  enum Kept { kMethod, kSessionId, kRequestId, kNone };

  void step(char c) noexcept;
  void stepInString(char c) noexcept;
  // Takes `c` as part of the id's value; false when the value has ended before it.
  bool stepInId(char c) noexcept;
  // The key just read, at the depth it stands: what its value is.
  void valueOf(std::string_view key) noexcept;
  [[nodiscard]] bool atKeyDepth() const noexcept {
    return depth_ == 1 || (depth_ == 2 && inParams_);
  }

  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool expectKey_ = false;   // the next string at a key depth is a key
  bool inKey_ = false;       // a key is being read
  bool keyEscaped_ = false;  // it holds an escape, so it is none of those looked for
  bool readingId_ = false;   // the value of a top-level "id" is being read
  bool paramsNext_ = false;  // the value of the top-level "params" comes next
  bool inParams_ = false;    // within the top-level "params" object
  Kept expecting_ = kNone;   // a kept string is the next value
  Kept keeping_ = kNone;     // a kept string is being read
  std::string key_;          // of the key being read, at most 16 characters
  std::string digits_;       // of the id, at most 20 characters
  std::string strings_[3];
  std::optional<std::int64_t> id_;
  bool done_ = false;
};

// Cuts the NUL-ended messages of the browser's pipe from what is read from it. A message longer
// than `maxMessageBytes` is skipped to its end as its bytes come, without being held: only what
// MessageKeyScanner keeps is read from it, and reported once as an Oversized item: a reply as soon
// as its id is known, an event with a method and a request id once it has ended. So whatever the
// browser sends, at most `maxMessageBytes` plus one read are held, in one buffer reserved (not yet
// touched) at construction, so that it never grows by copying; the memory of a large message is
// given back once it has been handled. Not thread-safe: one reader thread.
class CDPMessageReader final {
 public:
  // A message past the limit: a reply with its "id", or an event with its "method", its "params"
  // "requestId" and its "sessionId" ("" when it has none).
  struct Oversized {
    std::optional<std::int64_t> id;
    std::string method;
    std::string requestId;
    std::string sessionId;
  };
  // A whole message (its bytes, without the NUL; valid until the next readFrom()), or Oversized.
  using Item = std::variant<std::string_view, Oversized>;

  // `chunkBytes`: the most one read takes.
  CDPMessageReader(std::size_t maxMessageBytes, std::size_t chunkBytes);
  // The held bytes are wiped: a message may carry what a page holds.
  ~CDPMessageReader();
  CDPMessageReader(const CDPMessageReader&) = delete;
  CDPMessageReader& operator=(const CDPMessageReader&) = delete;

  // One read(2) of up to chunkBytes from `fd` (retried on EINTR), appended to what is held;
  // returns read's result (errno set when it is negative). Items handed out before are gone.
  ssize_t readFrom(int fd);
  // The next item of the bytes read so far, or nullopt until more are read.
  [[nodiscard]] std::optional<Item> next();

 private:
  // Steps over the held bytes of a message past the limit, up to its end when it has come.
  std::optional<Item> skip();

  // Empties held_ into a fresh buffer, giving back the pages that a large message touched.
  void release();
  // Wipes and empties held_, as far as it has ever been written.
  void wipeTouched() noexcept;

  const std::size_t max_;
  const std::size_t chunk_;
  std::string held_;           // the current message's start first, then anything read after it
  std::size_t start_ = 0;      // where in held_ the current message begins
  std::size_t scanned_ = 0;    // held_ holds no NUL from start_ to here
  bool skipping_ = false;      // the current message is past the limit
  bool reported_ = false;      // its id has been reported
  std::size_t touched_ = 0;    // the most held_ has held since release()
  MessageKeyScanner scanner_;  // reads the message skipped
};

}  // namespace varn::mcp
