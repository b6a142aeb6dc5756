#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/browser/BoundaryScope.hpp"
#include "mcp/browser/BrowserController.hpp"
#include "mcp/browser/CDPConnection.hpp"
#include "support/Json.hpp"

namespace varn::mcp {

// A value the server typed into a page of the browser, with every binding it was typed under in
// this browser run (one e-mail for many sites, one password reused) and the character set of a
// document it was typed into ("" when not known). Wipes its text when destroyed, and the text it
// was moved from.
struct TypedValue {
  std::string text;
  bool password = false;
  std::vector<FillBinding> bindings;
  std::string charset;

  TypedValue(std::string typed, bool isPassword, FillBinding heldTo, std::string typedCharset = {});
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;
  TypedValue(TypedValue&& other) noexcept;
  TypedValue& operator=(TypedValue&& other) noexcept;
  ~TypedValue();
};

// What a held navigation would send: its address and the bytes of its body ("" without one);
// `bodyUnread` when the browser did not hand over a part of the body (a file, a blob); the
// addresses its headers carry (Referer, Origin), which go where the request goes.
struct HeldRequest {
  std::string url;
  std::string body;
  bool bodyUnread = false;
  std::vector<std::string> headerAddresses = {};
};

// The browser's network boundary: the server's last word on every navigation of the browser it
// typed into. Every document request of every tab, popup and frame, whoever starts it (a form, the
// page's script, a link, the agent), is held by the browser (the DevTools Fetch domain on the
// browser's own session) until this boundary has judged it against the values the server typed in
// this browser run that BoundaryScope says it is judged by (those its page group holds; the agent's
// own address goes unjudged). A request that would carry a typed password in its address (to any
// origin), or a typed value, in its address or its body, to an address outside every binding it
// was typed under (the origin lock's own rule), is answered inside the browser with "204 No
// Content", which abandons the navigation: nothing reaches any server and the tab keeps its
// address; a popup opened for it is closed. A user name a submission sends may follow the site's
// own redirect to the plain-http form of a host of its binding (a password never). Every other
// request goes on unchanged. The page's script can change neither what is judged nor the values
// judged by. An HTTP authentication challenge is cancelled, as a headless browser does, and
// remembered for its page. A document that comes from no request (an about:, blob: or data:
// address) is judged by its address once it has committed in a frame of an attached page, and a
// refused one is replaced there by about:blank.
//
// What carries a value is the rule of ValueMatcher: as typed or as the browser or the page rewrote
// it (encoded, split, cased, in the typing document's character set), a short value only as whole
// parts.
//
// Held requests are judged and answered in arrival order on a thread the boundary owns, so that
// a large body costs the connection's I/O thread (and every other call's commands) nothing: the
// I/O thread only moves the paused request's parameters into the queue. A request is judged by
// the values typed by the time its turn comes. The body is decoded once,
// and the parameters dropped before it is judged. A paused request too large for the connection
// to read (over CDPConnection::kMaxMessageBytes, a form post of about 28 MB) is let go while no
// value is typed, and refused once one is. Answering costs one command per held request, posted,
// never a wait. The values live in this object alone, for the browser run they were typed in
// (bind, forget wipe them), and are never logged; no refusal names a value or an address that
// holds one.
//
// Thread-safe.
class NetworkBoundary final {
 public:
  // The held requests whose verdicts are kept for the calls to read.
  static constexpr std::size_t kVerdictsKept = 256;
  // The popups awaiting their first document that are kept, to be closed when refused.
  static constexpr std::size_t kPopupsKept = 4096;

  // The longest since() waits for the requests held before it to be judged.
  static constexpr std::chrono::milliseconds kJudgingWait{10000};
  // Why a request too large to be read is refused while a value is typed.
  static constexpr const char* kTooLarge =
      "the page would send a request too large to check for typed values";

  // Starts nothing: the judging thread starts with the first binding.
  NetworkBoundary() = default;
  // Ends the judging thread; held requests still queued are left unanswered (their browser is
  // gone or going).
  ~NetworkBoundary();
  NetworkBoundary(const NetworkBoundary&) = delete;
  NetworkBoundary& operator=(const NetworkBoundary&) = delete;

  // Whether `text` (an address or a body) carries `value`, by ValueMatcher's rule.
  [[nodiscard]] static bool carries(std::string_view text, const TypedValue& value);
  // Why `request` must not leave the browser with `values` known; "" when it may. With `scope`,
  // only the values it judges count, and a redirect hop is said to be one.
  [[nodiscard]] static std::string refusal(const HeldRequest& request,
                                           std::span<const TypedValue> values,
                                           const BoundaryScope::Request* scope = nullptr);

  // Has the browser of `connection` hold every document request for the boundary from now on,
  // waiting for its answer at most `deadline`. The connection's errors pass through.
  static void hold(CDPConnection& connection, std::chrono::milliseconds deadline);

  // Makes `connection` (null: none) the one whose requests are judged and answered, wiping every
  // value, verdict and popup recorded before and dropping the requests still queued.
  void bind(const std::shared_ptr<CDPConnection>& connection);
  // Judges later requests also by `text`, typed with `binding` (a password when `password`) into
  // a document of `frameOrigin` in page or frame target `targetId`, whose character set is
  // `charset` ("" when not known).
  void remember(std::string_view text, bool password, const FillBinding& binding,
                const std::string& targetId, const std::string& frameOrigin,
                std::string_view charset = {});

  // `text` (a result or an error of a browser tool) with every stretch that carries a typed value
  // masked (ValueMatcher::masked), but for the values that `written`, what the agent wrote itself
  // in the call, carries: masking those would tell the agent that it guessed one, and the result
  // then holds nothing the agent did not have.
  [[nodiscard]] std::string masked(std::string_view text, std::string_view written);

  // The requests a submit of target `targetId` sets off, from begin to end; `released` when it
  // went through. See BoundaryScope.
  void beginSubmission(const std::string& targetId);
  void endSubmission(const std::string& targetId, bool released);
  // The agent's own navigation of page `targetId` to `url`, from begin to end.
  void beginOwn(const std::string& targetId, const std::string& url);
  void endOwn(const std::string& targetId);
  // Whether page `targetId` shows the answer to an HTTP authentication challenge.
  [[nodiscard]] bool challenged(const std::string& targetId);

  // Queues a held request that came over `from` (on its I/O thread) to be judged and answered,
  // taking its parameters out of `event`, and keeps track of the popups that have not shown a
  // document yet. Never waits.
  void onEvent(CDPConnection& from, support::Json& event);

  // Whether the page `targetId` of the bound connection is a popup that no request has left yet:
  // its listed address is one still being judged, or one refused (the popup is then closing).
  [[nodiscard]] bool unshownPopup(const std::string& targetId);

  // What the held requests of a submission, or of the agent's own navigation, of target
  // `targetId` did after a mark: whether one went on (something was sent), whether one that
  // carried a typed value did, and whether one was refused, with the first refusal's reason.
  struct Since {
    bool sent = false;
    bool carried = false;
    bool refused = false;
    std::string reason;
  };
  enum class Of { submission, own };
  // The mark of now.
  [[nodiscard]] std::uint64_t mark();
  // Waits (at most kJudgingWait, cut to the call's budget) until every request held so far has
  // been judged; a request still unjudged then has not left.
  [[nodiscard]] Since since(std::uint64_t mark, Of of, const std::string& targetId);

 private:
  struct Verdict {
    std::uint64_t seq;
    bool refused;
    bool carried;
    std::string reason;
    std::string submitTarget;  // "" outside a submission
    std::string ownTarget;     // "" outside the agent's own navigation
  };

  // A paused request waiting to be judged.
  struct Held {
    std::uint64_t seq;
    std::uint64_t binding;
    std::weak_ptr<CDPConnection> connection;
    support::Json params;  // the event's; only "requestId" when `oversized`
    bool oversized;
    // A document committed without a request (params: "url", "frameId", "sessionId").
    bool committed;
    BoundaryScope::Request scope;  // what it is judged by, settled when it was held
  };

  // Requires mutex_.
  void forgetLocked();
  // The judging thread: takes the queue's requests in order until the boundary is destroyed.
  void work();
  // Judges one held request and answers it.
  void answer(Held held);

  std::mutex mutex_;
  std::shared_ptr<CDPConnection> bound_;  // guarded by mutex_
  std::uint64_t binding_ = 0;             // guarded by mutex_; counts binds
  std::vector<TypedValue> values_;        // guarded by mutex_
  std::deque<Verdict> verdicts_;          // guarded by mutex_
  std::uint64_t held_ = 0;                // guarded by mutex_; counts held requests
  std::uint64_t judged_ = 0;              // guarded by mutex_; the held requests judged
  std::set<std::string> popups_;          // guarded by mutex_
  std::set<std::string> refusedPopups_;   // guarded by mutex_; closed, not yet gone
  BoundaryScope scope_;                   // guarded by mutex_
  std::deque<Held> queue_;                // guarded by mutex_
  bool stopping_ = false;                 // guarded by mutex_
  std::condition_variable queued_;        // queue_ or stopping_ changed
  std::condition_variable settled_;       // judged_ changed
  std::thread worker_;                    // guarded by mutex_; started by the first bind
};

}  // namespace varn::mcp
