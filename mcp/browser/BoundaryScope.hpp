#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/Json.hpp"

namespace varn::mcp {

// Which held navigations the network boundary judges against which typed values: the scope rule,
// apart from the value rule (NetworkBoundary) that decides whether a request carries a value.
//
// A value is held by the documents that can read it: those of the origins it was typed into (and
// of the page it was typed in), with their frames, and the pages joined to them by an opener, in
// either direction (a popup and its opener can each navigate the other). A popup once joined to a
// holder keeps the value for its life; a tab's own documents hold it only while they show such an
// origin, so a tab the agent takes elsewhere holds nothing. A request is judged against the values
// its frame's page group holds; a frame this scope has not seen is judged against every value,
// and so is the first navigation of a page whose opener the browser does not name.
//
// What the agent itself asked for is not judged by value: the agent's own navigation (marked by
// beginOwn) carries only what the agent wrote, so the values that address carries go unjudged
// along its whole redirect chain; the chain's other hops are judged only against the values held
// by the origin that redirected. The redirect hops of every other request are judged as their
// first request was, and also against the values of the origin that redirected.
//
// A password is judged wherever it is held, for the browser run. A user name is judged by the
// submission that sends it: in every request a submission sets off (beginSubmission to
// endSubmission, redirect hops included however late they come), and until a submission of its
// page group has gone through (after which the site knows it, and its pages may send it as its
// script may); typing it again judges it again.
//
// Not thread-safe: NetworkBoundary's lock guards it. Holds no value, only the values' indexes.
class BoundaryScope final {
 public:
  // The frames and pages kept; a frame beyond them is one not seen (judged against every value).
  static constexpr std::size_t kNodesKept = 4096;
  // The requests whose chains are kept for their redirect hops.
  static constexpr std::size_t kChainsKept = 1024;
  // How deep a frame's parents are followed.
  static constexpr int kDepth = 64;

  // What one held request is judged by.
  struct Request {
    // Per value index: whether the request is judged against it.
    std::vector<bool> judged;
    // A redirect hop, and the origin that redirected ("" for a first request).
    bool redirect = false;
    std::string from;
    // Whether it is part of a submission, and of which page's; of the agent's own navigation, and
    // of which page's.
    bool submission = false;
    std::string submitTarget;
    bool own = false;
    std::string ownTarget;
  };

  // Forgets everything: values, frames, chains, marks.
  void clear();

  // Follows the page and frame tree from a DevTools event: targets created, changed or destroyed
  // (with their opener and parent), frames attached, navigated and detached.
  void onEvent(const support::Json& event);

  // Value `value` (an index the caller keeps; a new one is the next index) was typed, as a
  // password or not, into a document of `frameOrigin` in page `targetId`.
  void typed(std::size_t value, bool password, const std::string& targetId,
             const std::string& frameOrigin);

  // A submission of page `targetId` runs from begin to end; `released` at its end when it went
  // through (its user names are then the site's).
  void beginSubmission(const std::string& targetId);
  void endSubmission(const std::string& targetId, bool released);
  // The agent's own navigation of page `targetId` to `url` runs from begin to end.
  void beginOwn(const std::string& targetId, const std::string& url);
  void endOwn(const std::string& targetId);

  // What the request of a Fetch.requestPaused event's `params` is judged by, of `values` known
  // values, and keeps it for the request's redirect hops. `agentWrote(url, value)` tells whether
  // the agent's address `url` carries value `value`.
  Request classify(const support::Json& params, std::size_t values,
                   const std::function<bool(std::string_view, std::size_t)>& agentWrote);

  // A Fetch.authRequired event: the frame's document asks for HTTP authentication.
  void authRequired(const support::Json& params);
  // Whether the main document of page `targetId` is the answer to an authentication challenge.
  [[nodiscard]] bool challenged(const std::string& targetId) const;

  // The origin an address goes to, "scheme://host[:port]" lower-cased, without the scheme's
  // default port; "" when it has none.
  [[nodiscard]] static std::string originOf(std::string_view url);

 private:
  // A page or frame: its parent frame (none for a page), the page that opened it, the origin of
  // its document, and the values it keeps as a popup of a holder.
  struct Node {
    std::string parent;
    std::string opener;
    std::string origin;
    std::set<std::size_t> kept;
    // A page opened by a document the browser does not name (a noopener window) once a value was
    // typed: whatever opened it may have given its first navigation a value, and nothing more.
    bool unnamedOpener = false;
  };
  struct ValueScope {
    bool password = false;
    bool released = false;
    std::set<std::string> origins;
  };
  // A first request's verdict basis, kept for its hops.
  struct Chain {
    Request request;
    std::string origin;  // of the hop last seen
    std::string ownURL;  // the agent's address, for its own navigation
  };

  // The page a frame belongs to; "" when a frame on the way is not known.
  [[nodiscard]] std::string pageOf(const std::string& frame) const;
  // Page id -> the id of its page group (joined by opener links either way).
  [[nodiscard]] std::map<std::string, std::string> groups() const;
  // Group id -> the values its documents hold.
  [[nodiscard]] std::map<std::string, std::set<std::size_t>> holdings(
      const std::map<std::string, std::string>& groups) const;
  // Popups of holding groups keep what the group holds.
  void spread();
  Node* node(const std::string& id);
  void keep(const std::string& requestId, const std::string& networkId, Chain chain);

  std::map<std::string, Node> nodes_;
  std::vector<ValueScope> values_;
  std::map<std::string, int> submitting_;          // page id -> submissions running
  std::map<std::string, std::string> own_;         // page id -> the agent's address
  std::map<std::string, Chain> chains_;            // request id -> chain
  std::map<std::string, std::string> networkIds_;  // network id -> request id
  std::deque<std::string> chainOrder_;             // request ids, oldest first
  std::set<std::string> challenged_;               // frame ids
};

}  // namespace varn::mcp
