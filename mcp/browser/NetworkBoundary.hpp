#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/browser/BrowserController.hpp"
#include "mcp/browser/CDPConnection.hpp"
#include "support/Json.hpp"

namespace varn::mcp {

// A value the server typed into a page of the browser, with what it is held to and the character
// set of the document it was typed into ("" when not known). Wipes its text when destroyed, and
// the text it was moved from.
struct TypedValue {
  std::string text;
  bool password = false;
  FillBinding binding;
  std::string charset;

  TypedValue(std::string typed, bool isPassword, FillBinding heldTo, std::string typedCharset = {});
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;
  TypedValue(TypedValue&& other) noexcept;
  TypedValue& operator=(TypedValue&& other) noexcept;
  ~TypedValue();
};

// What a held navigation would send: its address and the bytes of its body ("" without one);
// `bodyUnread` when the browser did not hand over a part of the body (a file, a blob).
struct HeldRequest {
  std::string url;
  std::string body;
  bool bodyUnread = false;
};

// The browser's network boundary: the server's last word on every navigation of the browser it
// typed into. Every document request of every tab, popup and frame, whoever starts it (a form, the
// page's script, a link, the agent), is held by the browser (the DevTools Fetch domain on the
// browser's own session) until this boundary has judged it against the values the server typed in
// this browser run. A request that would carry a typed password in its address (to any origin), or
// any typed value, in its address or its body, to an address outside that value's binding (the
// origin lock's own rule), is answered inside the browser with "204 No Content", which abandons the
// navigation: nothing reaches any server and the tab keeps its address; a popup opened for it is
// closed. Every other request goes on unchanged. The page's script can change neither what is
// judged nor the values judged by.
//
// What carries a value is the rule of ValueMatcher: as typed or as the browser or the page rewrote
// it (encoded, split, cased, in the typing document's character set), a short value only as whole
// parts.
//
// Answering costs one command per held request, posted from the connection's I/O thread, never a
// wait. The values live in this object alone, for the browser run they were typed in (bind, forget
// wipe them), and are never logged; no refusal names a value or an address that holds one.
//
// Thread-safe.
class NetworkBoundary final {
 public:
  // The held requests whose verdicts are kept for the calls to read.
  static constexpr std::size_t kVerdictsKept = 256;
  // The popups awaiting their first document that are kept, to be closed when refused.
  static constexpr std::size_t kPopupsKept = 4096;

  NetworkBoundary() = default;
  NetworkBoundary(const NetworkBoundary&) = delete;
  NetworkBoundary& operator=(const NetworkBoundary&) = delete;

  // Why `request` must not leave the browser with `values` known; "" when it may.
  [[nodiscard]] static std::string refusal(const HeldRequest& request,
                                           std::span<const TypedValue> values);

  // Has the browser of `connection` hold every document request for the boundary from now on,
  // waiting for its answer at most `deadline`. The connection's errors pass through.
  static void hold(CDPConnection& connection, std::chrono::milliseconds deadline);

  // Makes `connection` (nullptr: none) the one whose requests are judged and answered, wiping every
  // value, verdict and popup recorded before. The connection must outlive its binding.
  void bind(CDPConnection* connection);
  // Judges every later request also by `text`, typed with `binding` (a password when `password`)
  // into a document in `charset` ("" when not known).
  void remember(std::string_view text, bool password, const FillBinding& binding,
                std::string_view charset = {});

  // `text` (a result or an error of a browser tool) with every stretch that carries a typed value
  // masked (ValueMatcher::masked), but for the values that `written`, what the agent wrote itself
  // in the call, carries: masking those would tell the agent that it guessed one, and the result
  // then holds nothing the agent did not have.
  [[nodiscard]] std::string masked(std::string_view text, std::string_view written);

  // Judges and answers a held request that came over `from` (on its I/O thread), and keeps track
  // of the popups that have not shown a document yet. Never waits.
  void onEvent(CDPConnection& from, const support::Json& event);

  // What the held requests did after a mark: whether one that carried a typed value went on
  // (something was sent), and whether one was refused, with the first refusal's reason.
  struct Since {
    bool sent = false;
    bool refused = false;
    std::string reason;
  };
  // The mark of now.
  [[nodiscard]] std::uint64_t mark();
  [[nodiscard]] Since since(std::uint64_t mark);

 private:
  struct Verdict {
    std::uint64_t seq;
    bool refused;
    bool carried;
    std::string reason;
  };

  // Requires mutex_.
  void forgetLocked();

  std::mutex mutex_;
  CDPConnection* bound_ = nullptr;  // guarded by mutex_
  std::vector<TypedValue> values_;  // guarded by mutex_
  std::deque<Verdict> verdicts_;    // guarded by mutex_
  std::uint64_t held_ = 0;          // guarded by mutex_; counts held requests
  std::set<std::string> popups_;    // guarded by mutex_
};

}  // namespace varn::mcp
