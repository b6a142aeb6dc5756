/*
 * Tracks, from the browser's target and page events, which pages and frames exist, with their
 * origins, parents and openers, and which typed values each belongs with, so that classify() can
 * tell, for each outgoing request, which value indices are judged in it. onEvent() builds the node
 * map, typed() records where a value was typed, and spread() copies what a group holds into its
 * popups. groups() and holdings() are recomputed on each call from the current nodes. The
 * submission brackets, the own-address brackets and the redirect chains kept by keep() let
 * classify() carry verdicts along a redirect, mark a request as a submission or as the agent's
 * own, and drop released values.
 */
#include "mcp/browser/BoundaryScope.hpp"

#include <algorithm>
#include <utility>

#include "mcp/browser/LenientJson.hpp"
#include "support/Ascii.hpp"

namespace varn::mcp {

using support::Json;

void BoundaryScope::clear() {
  nodes_.clear();
  values_.clear();
  submitting_.clear();
  own_.clear();
  chains_.clear();
  networkIds_.clear();
  chainOrder_.clear();
  challenged_.clear();
}

std::string BoundaryScope::originOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == url.npos) return "";
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last "@" ends the userinfo, so an "@" inside the userinfo is dropped with it.
  if (const std::size_t at = authority.rfind('@'); at != authority.npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return "";
  const std::string protocol = support::asciiLower(url.substr(0, scheme));
  std::string host = support::asciiLower(authority);
  // The browser leaves a scheme's default port out of the address it requests.
  const std::string_view port = protocol == "http" ? ":80" : protocol == "https" ? ":443" : "";
  if (!port.empty() && host.ends_with(port)) host.resize(host.size() - port.size());
  return protocol + "://" + host;
}

// Finds or makes the node for an id. It returns null for an empty id, and also null instead of a
// new node once kNodesKept exist, so that events cannot grow the map without bound; nodes that
// already exist are still returned.
BoundaryScope::Node* BoundaryScope::node(const std::string& id) {
  if (id.empty()) return nullptr;
  if (const auto found = nodes_.find(id); found != nodes_.end()) return &found->second;
  if (nodes_.size() >= kNodesKept) return nullptr;
  return &nodes_[id];
}

void BoundaryScope::onEvent(const Json& event) {
  const LenientJson in(event);
  const std::string method = in["method"].text();
  const LenientJson params = in["params"];
  if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
    const LenientJson info = params["targetInfo"];
    const std::string type = info["type"].text();
    // Other target types (workers, for instance) never become nodes.
    if (type != "page" && type != "iframe") return;
    Node* target = node(info["targetId"].text());
    if (target == nullptr) return;
    target->origin = originOf(info["url"].text());
    if (const std::string opener = info["openerId"].text(); !opener.empty()) {
      target->opener = opener;
    } else if (method == "Target.targetCreated" && type == "page" && !values_.empty()) {
      // No tool opens a tab: some page did.
      target->unnamedOpener = true;
    }
    // A frame's precise parent comes with its page's frame events; the parent target will do.
    if (type == "iframe" && target->parent.empty()) target->parent = info["parentId"].text();
    // A changed origin or opener can change what popups hold.
    spread();
  } else if (method == "Target.targetDestroyed") {
    // The children of a removed node keep its id as their parent, so pageOf() gives them "" until
    // they are told otherwise.
    nodes_.erase(params["targetId"].text());
  } else if (method == "Page.frameAttached") {
    // A frame attached but not yet navigated has a parent and no origin, so holdings() gives it
    // nothing by origin.
    if (Node* frame = node(params["frameId"].text())) {
      frame->parent = params["parentFrameId"].text();
    }
  } else if (method == "Page.frameNavigated") {
    const LenientJson frame = params["frame"];
    Node* navigated = node(frame["id"].text());
    if (navigated == nullptr) return;
    if (const std::string parent = frame["parentId"].text(); !parent.empty()) {
      navigated->parent = parent;
    }
    // An about:blank or srcdoc document has its parent's origin, which the browser tells.
    const std::string origin = originOf(frame["securityOrigin"].text());
    navigated->origin = origin.empty() ? originOf(frame["url"].text()) : origin;
    spread();
  } else if (method == "Page.frameDetached") {
    // A frame swapped into another process goes on there under the same id.
    if (params["reason"].text() != "swap") nodes_.erase(params["frameId"].text());
  }
}

// Follows parent links to the node that has none, the page. It returns "" when a link names an
// unknown node, or after kDepth steps, which also ends a cycle.
std::string BoundaryScope::pageOf(const std::string& frame) const {
  std::string at = frame;
  for (int depth = 0; depth < kDepth; ++depth) {
    const auto found = nodes_.find(at);
    if (found == nodes_.end()) return "";
    if (found->second.parent.empty()) return at;
    at = found->second.parent;
  }
  return "";
}

// Maps each page (a parentless node) to a representative, joining pages through opener links like
// a union-find. If A opens P and P opens Q, all three get one representative. An opener that is
// not a known page joins nothing. The kDepth*kDepth cap bounds each walk.
std::map<std::string, std::string> BoundaryScope::groups() const {
  std::map<std::string, std::string> root;
  for (const auto& [id, n] : nodes_) {
    if (n.parent.empty()) root[id] = id;
  }
  const auto find = [&root](std::string id) {
    for (int depth = 0; depth < kDepth * kDepth && root[id] != id; ++depth) id = root[id];
    return id;
  };
  for (const auto& [id, n] : nodes_) {
    if (!n.parent.empty() || n.opener.empty() || !root.contains(n.opener)) continue;
    const std::string a = find(id);
    const std::string b = find(n.opener);
    if (a != b) root[a] = b;
  }
  std::map<std::string, std::string> group;
  for (const auto& entry : root) group[entry.first] = find(entry.first);
  return group;
}

// For each group, the values held by any node under its pages: the node's kept set, plus each
// value whose origins include the node's origin. A node whose page is unknown is skipped. The work
// is nodes times values.
std::map<std::string, std::set<std::size_t>> BoundaryScope::holdings(
    const std::map<std::string, std::string>& groups) const {
  std::map<std::string, std::set<std::size_t>> held;
  for (const auto& [id, n] : nodes_) {
    const auto group = groups.find(pageOf(id));
    if (group == groups.end()) continue;
    std::set<std::size_t>& holds = held[group->second];
    holds.insert(n.kept.begin(), n.kept.end());
    for (std::size_t value = 0; value < values_.size(); ++value) {
      if (!n.origin.empty() && values_[value].origins.contains(n.origin)) holds.insert(value);
    }
  }
  return held;
}

// Copies each group's holdings into the kept set of every popup in it. A popup thus goes on
// holding those values after the opener's origin changes or the opener is destroyed.
void BoundaryScope::spread() {
  // Only popups keep anything: a page full of frames and no popup costs one look per event.
  const bool popups = std::any_of(nodes_.begin(), nodes_.end(), [](const auto& entry) {
    return entry.second.parent.empty() && !entry.second.opener.empty();
  });
  if (values_.empty() || !popups) return;
  const std::map<std::string, std::string> group = groups();
  const std::map<std::string, std::set<std::size_t>> held = holdings(group);
  for (auto& [id, n] : nodes_) {
    if (!n.parent.empty() || n.opener.empty()) continue;
    const auto holds = held.find(group.at(id));
    if (holds != held.end()) n.kept.insert(holds->second.begin(), holds->second.end());
  }
}

void BoundaryScope::typed(std::size_t value, bool password, const std::string& targetId,
                          const std::string& frameOrigin) {
  // Value indices may arrive in any order; the slots in between stay empty until typed.
  if (values_.size() <= value) values_.resize(value + 1);
  ValueScope& scope = values_[value];
  // A retyped value takes its latest password flag and is no longer released.
  scope.password = password;
  scope.released = false;
  // An opaque document has no origin another document could share.
  if (!frameOrigin.empty() && frameOrigin != "null") scope.origins.insert(frameOrigin);
  // Both the frame itself and its page lend their known origin.
  for (const std::string& holder : {targetId, pageOf(targetId)}) {
    const auto found = nodes_.find(holder);
    if (found != nodes_.end() && !found->second.origin.empty()) {
      scope.origins.insert(found->second.origin);
    }
  }
  spread();
}

void BoundaryScope::beginSubmission(const std::string& targetId) {
  // The count allows nested or overlapping submissions on one target.
  ++submitting_[targetId];
}

void BoundaryScope::endSubmission(const std::string& targetId, bool released) {
  // The entry goes when the count reaches zero, and an end without a begin leaves nothing behind.
  if (const auto found = submitting_.find(targetId);
      found != submitting_.end() && --found->second <= 0) {
    submitting_.erase(found);
  }
  if (!released) return;
  const std::map<std::string, std::string> group = groups();
  const auto own = group.find(pageOf(targetId));
  if (own == group.end()) return;
  const std::map<std::string, std::set<std::size_t>> held = holdings(group);
  const auto holds = held.find(own->second);
  if (holds == held.end()) return;
  // Every non-password value held by the submitting group is released. classify() then stops
  // judging it in requests that are not submissions, while passwords stay judged.
  for (const std::size_t value : holds->second) {
    if (!values_[value].password) values_[value].released = true;
  }
}

void BoundaryScope::beginOwn(const std::string& targetId, const std::string& url) {
  // The address the agent asked this target to open. It is used up by that frame's first request
  // to the same origin (see classify).
  own_[targetId] = url;
}

void BoundaryScope::endOwn(const std::string& targetId) {
  own_.erase(targetId);
}

// Keeps a request's chain so that a redirect or a later request with the same networkId can
// continue it. The oldest chains, in order of insertion, are evicted past kChainsKept.
void BoundaryScope::keep(const std::string& requestId, const std::string& networkId, Chain chain) {
  if (requestId.empty()) return;
  chains_[requestId] = std::move(chain);
  if (!networkId.empty()) networkIds_[networkId] = requestId;
  chainOrder_.push_back(requestId);
  while (chainOrder_.size() > kChainsKept) {
    chains_.erase(chainOrder_.front());
    chainOrder_.pop_front();
  }
  // networkId entries whose chain was evicted are pruned only once the map itself passes the cap.
  if (networkIds_.size() > kChainsKept) {
    std::erase_if(networkIds_,
                  [this](const auto& entry) { return !chains_.contains(entry.second); });
  }
}

BoundaryScope::Request BoundaryScope::classify(
    const Json& params, std::size_t values,
    const std::function<bool(std::string_view, std::size_t)>& agentWrote) {
  const LenientJson in(params);
  const std::string requestId = in["requestId"].text();
  const std::string frameId = in["frameId"].text();
  const std::string networkId = in["networkId"].text();
  const std::string origin = originOf(in["request"]["url"].text());
  // A new request of the frame: whatever challenge its document answered is gone with it.
  challenged_.erase(frameId);

  const Chain* parent = nullptr;
  // A redirect's own id is preferred, and the networkId is tried next.
  if (const auto found = chains_.find(in["redirectedRequestId"].text()); found != chains_.end()) {
    parent = &found->second;
  } else if (const auto network = networkIds_.find(networkId); network != networkIds_.end()) {
    if (const auto chain = chains_.find(network->second); chain != chains_.end()) {
      parent = &chain->second;
    }
  }

  Chain chain;
  Request& request = chain.request;
  if (parent != nullptr) {
    // Verdicts already given along the chain stand; only new indices are added.
    request = parent->request;
    chain.ownURL = parent->ownURL;
    request.redirect = true;
    request.from = parent->origin;
    // Typed since the chain began: judged.
    request.judged.resize(values, true);
    // The origin that redirected is the site's server: what its documents hold, it holds.
    for (std::size_t value = 0; value < values && value < values_.size(); ++value) {
      if (values_[value].origins.contains(request.from)) request.judged[value] = true;
    }
  } else {
    // With no known page, every value is judged.
    request.judged.assign(values, true);
    std::string page = pageOf(frameId);
    // The first request of a tab that a page opened without naming itself is judged on every
    // value. std::exchange clears the flag, so this applies to that first request only.
    if (const auto opened = nodes_.find(frameId);
        opened != nodes_.end() && std::exchange(opened->second.unnamedOpener, false)) {
      page.clear();
    }
    if (!page.empty()) {
      const std::map<std::string, std::string> group = groups();
      const std::map<std::string, std::set<std::size_t>> held = holdings(group);
      // pageOf() gives a parentless node, and groups() has every such node, so at() finds it.
      const std::string own = group.at(page);
      const auto holds = held.find(own);
      for (std::size_t value = 0; value < values; ++value) {
        request.judged[value] = holds != held.end() && holds->second.contains(value);
      }
      // Any running submission in the same group marks the request; with several, the last target
      // in map order is recorded.
      for (const auto& [target, running] : submitting_) {
        const auto theirs = group.find(pageOf(target));
        if (running > 0 && theirs != group.end() && theirs->second == own) {
          request.submission = true;
          request.submitTarget = target;
        }
      }
    }
    if (const auto asked = own_.find(frameId);
        asked != own_.end() && originOf(asked->second) == origin) {
      request.own = true;
      request.ownTarget = frameId;
      chain.ownURL = asked->second;
      // It is erased so that only one request takes the agent's address.
      own_.erase(asked);
    }
  }
  // What the agent wrote in its own address is the agent's, all along the chain.
  if (request.own) {
    for (std::size_t value = 0; value < values; ++value) {
      if (request.judged[value] && agentWrote(chain.ownURL, value)) request.judged[value] = false;
    }
  }
  chain.origin = origin;
  // The release filter below changes only the returned copy. The stored chain keeps the unfiltered
  // verdicts for its redirects.
  Request judged = request;
  keep(requestId, networkId, std::move(chain));
  for (std::size_t value = 0; value < values && value < values_.size(); ++value) {
    if (!values_[value].password && values_[value].released && !judged.submission) {
      judged.judged[value] = false;
    }
  }
  return judged;
}

void BoundaryScope::authRequired(const Json& params) {
  // Dropped again by the frame's next request (see classify); beyond kNodesKept, new frames are
  // not recorded.
  if (challenged_.size() < kNodesKept) challenged_.insert(LenientJson(params)["frameId"].text());
}

bool BoundaryScope::challenged(const std::string& targetId) const {
  return challenged_.contains(targetId);
}

}  // namespace varn::mcp
