#include "mcp/browser/NetworkBoundary.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "crypto/vault/Base64.hpp"
#include "mcp/browser/CallBudget.hpp"
#include "mcp/browser/LenientJson.hpp"
#include "mcp/browser/OriginLock.hpp"
#include "mcp/browser/RefusalWords.hpp"
#include "mcp/browser/ValueMatcher.hpp"
#include "support/Ascii.hpp"
#include "support/Wipe.hpp"

namespace varn::mcp {
namespace {

using support::Json;

// Whether `origin` lies within the binding, by the origin lock's own rule.
bool within(const std::string& origin, const FillBinding& binding) {
  if (origin.empty()) return false;
  try {
    OriginLock::check(origin, binding.itemURL, binding.allowedHosts, "");
    return true;
  } catch (const BrowserError&) {
    return false;
  }
}

bool withinAny(const std::string& origin, const TypedValue& value) {
  return std::any_of(value.bindings.begin(), value.bindings.end(),
                     [&](const FillBinding& binding) { return within(origin, binding); });
}

bool plainHttp(const std::string& origin) {
  return origin.starts_with("http:");
}

// A user name a submission sends may follow its site's redirect to the plain-http form of a host of
// its binding (an https proxy's own redirect that its next hop upgrades again).
bool siteDowngrade(const BoundaryScope::Request& scope, const std::string& origin,
                   const TypedValue& value) {
  return !value.password && scope.redirect && scope.submission && plainHttp(origin) &&
         withinAny(scope.from, value) && withinAny("https" + origin.substr(4), value);
}

// The bindings a value was typed under, as a refusal names them.
std::string lockedTo(const TypedValue& value) {
  std::vector<std::string_view> seen;
  std::string named;
  for (const FillBinding& binding : value.bindings) {
    if (std::find(seen.begin(), seen.end(), binding.lockedTo) != seen.end()) continue;
    seen.push_back(binding.lockedTo);
    named += (named.empty() ? "" : " or ") + binding.lockedTo;
  }
  return named;
}

struct Judgement {
  std::string reason;
  bool carried = false;
};

ValueMatcher::Sought soughtOf(const TypedValue& value) {
  return ValueMatcher::Sought{value.text, value.password, value.charset};
}

Judgement judge(const HeldRequest& request, std::span<const TypedValue> values,
                const BoundaryScope::Request* scope) {
  Judgement judged;
  const auto counts = [&](std::size_t i) {
    return scope == nullptr || (i < scope->judged.size() && scope->judged[i]);
  };
  // Only the values the request is judged by are looked for.
  std::vector<std::size_t> judgedBy;
  std::vector<ValueMatcher::Sought> sought;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!counts(i)) continue;
    judgedBy.push_back(i);
    sought.push_back(soughtOf(values[i]));
  }
  if (judgedBy.empty()) return judged;
  // Per value: whether `text` carries it (never one the request is not judged by).
  const auto carriedIn = [&](std::string_view text, std::vector<bool>& found) {
    const std::vector<bool> hits = ValueMatcher::carried(text, sought);
    for (std::size_t k = 0; k < judgedBy.size(); ++k) {
      if (hits[k]) found[judgedBy[k]] = true;
    }
  };
  std::vector<bool> inAddress(values.size(), false);
  carriedIn(request.url, inAddress);
  // The addresses the headers carry go where the request goes, as its own address does.
  for (const std::string& header : request.headerAddresses) carriedIn(header, inAddress);
  std::vector<bool> inBody(values.size(), false);
  if (!request.body.empty()) carriedIn(request.body, inBody);
  const std::string origin = BoundaryScope::originOf(request.url);
  // Each label of the host, and the port, is a part of its own.
  std::string labels = origin;
  std::replace(labels.begin(), labels.end(), '.', '/');
  std::replace(labels.begin(), labels.end(), ':', '/');
  // An address that holds a value, any value, is not named.
  std::vector<ValueMatcher::Sought> every;
  for (const TypedValue& value : values) every.push_back(soughtOf(value));
  const std::vector<bool> inHost = ValueMatcher::carried(labels, every);
  const bool hostCarries = std::find(inHost.begin(), inHost.end(), true) != inHost.end();
  const std::string named =
      hostCarries || origin.empty() ? std::string(RefusalWords::kUnnamed) : origin;
  const std::string_view subject = scope != nullptr && scope->redirect
                                       ? RefusalWords::kRedirectSubject
                                       : RefusalWords::kPageSubject;

  for (std::size_t i = 0; i < values.size(); ++i) {
    judged.carried = judged.carried || inAddress[i] || inBody[i];
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].password && inAddress[i]) {
      judged.reason = RefusalWords::fill(RefusalWords::kPasswordInAddress,
                                         {{"subject", subject}, {"to", named}});
      return judged;
    }
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const TypedValue& value = values[i];
    if (!counts(i) || withinAny(origin, value)) continue;
    if (scope != nullptr && siteDowngrade(*scope, origin, value)) continue;
    const bool carried = inAddress[i] || inBody[i];
    if (!carried && !request.bodyUnread) continue;
    const bool https = std::all_of(value.bindings.begin(), value.bindings.end(),
                                   [](const FillBinding& binding) { return binding.https; });
    judged.reason = RefusalWords::fill(
                        carried ? RefusalWords::kTypedValueSent : RefusalWords::kUncheckedBodySent,
                        {{"subject", subject}, {"to", named}}) +
                    RefusalWords::fill(plainHttp(origin) && https ? RefusalWords::kOverPlainHttp
                                                                  : RefusalWords::kOutsideBinding,
                                       {{"binding", lockedTo(value)}});
    return judged;
  }
  return judged;
}

// The request of a Fetch.requestPaused event: its address with its fragment, and its body.
HeldRequest heldRequest(const LenientJson& request) {
  HeldRequest held;
  held.url = request["url"].text() + request["urlFragment"].text();
  const LenientJson headers = request["headers"];
  if (headers.isObject()) {
    for (const auto& [name, value] : headers.object().items()) {
      const std::string lower = support::asciiLower(name);
      if ((lower == "referer" || lower == "origin") && value.is_string()) {
        held.headerAddresses.push_back(value.get<std::string>());
      }
    }
  }
  if (!request["hasPostData"].boolean().value_or(false)) return held;
  const LenientJson entries = request["postDataEntries"];
  if (!entries.isArray()) {
    const std::optional<std::string> data = request["postData"].optionalText();
    held.bodyUnread = !data;
    held.body = data.value_or("");
    return held;
  }
  for (const Json& entry : entries.array()) {
    const std::optional<std::string> bytes = LenientJson(entry)["bytes"].optionalText();
    const std::optional<crypto::SecretBytes> part =
        bytes ? crypto::Base64::decodeSecret(*bytes) : std::nullopt;
    if (!part) {
      held.bodyUnread = true;
      continue;
    }
    held.body.append(reinterpret_cast<const char*>(part->data()), part->size());
  }
  return held;
}

bool blankAddress(const std::string& url) {
  return url.empty() || url == "about:blank";
}

}  // namespace

TypedValue::TypedValue(std::string typed, bool isPassword, FillBinding heldTo,
                       std::string typedCharset)
    : text(std::move(typed)), password(isPassword), charset(std::move(typedCharset)) {
  bindings.push_back(std::move(heldTo));
}

TypedValue::TypedValue(TypedValue&& other) noexcept
    : text(std::move(other.text)),
      password(other.password),
      bindings(std::move(other.bindings)),
      charset(std::move(other.charset)) {
  support::wipe(other.text);
}

TypedValue& TypedValue::operator=(TypedValue&& other) noexcept {
  support::wipe(text);
  text = std::move(other.text);
  support::wipe(other.text);
  password = other.password;
  bindings = std::move(other.bindings);
  charset = std::move(other.charset);
  return *this;
}

TypedValue::~TypedValue() {
  support::wipe(text);
}

bool NetworkBoundary::carries(std::string_view text, const TypedValue& value) {
  return ValueMatcher::carries(text, soughtOf(value));
}

std::string NetworkBoundary::refusal(const HeldRequest& request, std::span<const TypedValue> values,
                                     const BoundaryScope::Request* scope) {
  return judge(request, values, scope).reason;
}

void NetworkBoundary::hold(CDPConnection& connection, std::chrono::milliseconds deadline) {
  const Json pattern{
      {"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}};
  // Authentication challenges come to the boundary, which cancels them as a headless browser
  // does, and keeps the page's name for them.
  (void)connection.send("Fetch.enable",
                        Json{{"patterns", Json::array({pattern})}, {"handleAuthRequests", true}},
                        std::nullopt, deadline);
}

NetworkBoundary::~NetworkBoundary() {
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    worker.swap(worker_);
  }
  queued_.notify_all();
  if (worker.joinable()) worker.join();
}

void NetworkBoundary::forgetLocked() {
  values_.clear();
  verdicts_.clear();
  popups_.clear();
  refusedPopups_.clear();
  scope_.clear();
}

void NetworkBoundary::bind(const std::shared_ptr<CDPConnection>& connection) {
  std::deque<Held> dropped;
  {
    std::lock_guard lock(mutex_);
    bound_ = connection;
    ++binding_;
    forgetLocked();
    dropped.swap(queue_);
    judged_ = held_;
    // Started by the first binding, on a thread of a call: it takes that thread's signal mask,
    // which keeps the server's termination signals for the thread that waits for them.
    if (connection && !worker_.joinable() && !stopping_) worker_ = std::thread([this] { work(); });
  }
  settled_.notify_all();
}

void NetworkBoundary::remember(std::string_view text, bool password, const FillBinding& binding,
                               const std::string& targetId, const std::string& frameOrigin,
                               std::string_view charset) {
  std::lock_guard lock(mutex_);
  std::size_t index = 0;
  while (index < values_.size() &&
         (values_[index].text != text || values_[index].password != password)) {
    ++index;
  }
  if (index == values_.size()) {
    values_.emplace_back(std::string(text), password, binding, std::string(charset));
  } else if (!charset.empty() && !support::equalsIgnoringAsciiCase(charset, "UTF-8") &&
             values_[index].charset.empty()) {
    // Also looked for in the character set of a page it is typed into later.
    values_[index].charset = std::string(charset);
  }
  if (std::find(values_[index].bindings.begin(), values_[index].bindings.end(), binding) ==
      values_[index].bindings.end()) {
    values_[index].bindings.push_back(binding);
  }
  scope_.typed(index, password, targetId, frameOrigin);
}

std::string NetworkBoundary::masked(std::string_view text, std::string_view written) {
  std::lock_guard lock(mutex_);
  std::vector<ValueMatcher::Sought> sought;
  for (const TypedValue& value : values_) {
    const ValueMatcher::Sought one = soughtOf(value);
    if (ValueMatcher::carries(written, one)) continue;
    sought.push_back(one);
  }
  return ValueMatcher::masked(text, sought);
}

void NetworkBoundary::beginSubmission(const std::string& targetId) {
  std::lock_guard lock(mutex_);
  scope_.beginSubmission(targetId);
}

void NetworkBoundary::endSubmission(const std::string& targetId, bool released) {
  std::lock_guard lock(mutex_);
  scope_.endSubmission(targetId, released);
}

void NetworkBoundary::beginOwn(const std::string& targetId, const std::string& url) {
  std::lock_guard lock(mutex_);
  scope_.beginOwn(targetId, url);
}

void NetworkBoundary::endOwn(const std::string& targetId) {
  std::lock_guard lock(mutex_);
  scope_.endOwn(targetId);
}

bool NetworkBoundary::challenged(const std::string& targetId) {
  std::lock_guard lock(mutex_);
  return scope_.challenged(targetId);
}

void NetworkBoundary::onEvent(CDPConnection& from, Json& event) {
  const LenientJson in(event);
  const std::string method = in["method"].text();
  const LenientJson params = in["params"];
  if (method.starts_with("Page.frame")) {
    std::lock_guard lock(mutex_);
    if (bound_.get() == &from) scope_.onEvent(event);
    if (method != "Page.frameNavigated") return;
  }
  if (method == "Fetch.authRequired") {
    {
      std::lock_guard lock(mutex_);
      if (bound_.get() != &from) return;
      scope_.authRequired(params.object());
    }
    try {
      from.post("Fetch.continueWithAuth",
                Json{{"requestId", params["requestId"].text()},
                     {"authChallengeResponse", Json{{"response", "CancelAuth"}}}});
    } catch (const BrowserError&) {
      // The connection has ended, and its browser with it.
    }
    return;
  }
  if (method == "Target.targetCreated" || method == "Target.targetInfoChanged" ||
      method == "Target.targetDestroyed") {
    const LenientJson info = params["targetInfo"];
    const std::string id =
        method == "Target.targetDestroyed" ? params["targetId"].text() : info["targetId"].text();
    std::lock_guard lock(mutex_);
    if (bound_.get() != &from) return;
    scope_.onEvent(event);
    // A popup stays unshown until one of its requests has gone on (see answer()).
    if (method == "Target.targetInfoChanged") return;
    const bool fresh = method == "Target.targetCreated" && info["type"].text() == "page" &&
                       !info["openerId"].text().empty() && blankAddress(info["url"].text());
    if (fresh && popups_.size() < kPopupsKept) {
      popups_.insert(id);
    } else {
      popups_.erase(id);
      refusedPopups_.erase(id);
    }
    return;
  }
  if (method == "Page.frameNavigated") {
    // A document that never came over the network (about:, blob:, data:) was never held: its
    // address is judged once it has committed, and a refused one is replaced in its frame.
    // An error page shows the address it could not load.
    const LenientJson frame = params["frame"];
    std::string url = frame["unreachableUrl"].text();
    if (url.empty()) url = frame["url"].text() + frame["urlFragment"].text();
    const std::string scheme = support::asciiLower(url.substr(0, url.find(':') + 1));
    if (scheme == "http:" || scheme == "https:" || blankAddress(url)) return;
    const std::string frameId = frame["id"].text();
    Json committed{
        {"url", std::move(url)}, {"frameId", frameId}, {"sessionId", in["sessionId"].text()}};
    {
      std::lock_guard lock(mutex_);
      if (bound_.get() != &from || values_.empty()) return;
      queue_.push_back(Held{++held_, binding_, bound_, std::move(committed), false, true,
                            scope_.committed(frameId, values_.size())});
    }
    queued_.notify_one();
    return;
  }
  if (method != "Fetch.requestPaused") return;
  {
    std::lock_guard lock(mutex_);
    if (bound_.get() != &from) return;
    // What the request is judged by is settled here, in the order of the events that shape the
    // page tree; its body is judged on the judging thread.
    BoundaryScope::Request scope = scope_.classify(
        params.object(), values_.size(),
        [this](std::string_view url, std::size_t i) { return carries(url, values_[i]); });
    // The parameters (and the body in them, twice) move to the queue: nothing is copied.
    queue_.push_back(Held{++held_, binding_, bound_, std::move(event["params"]),
                          LenientJson(event)["oversized"].boolean().value_or(false), false,
                          std::move(scope)});
  }
  queued_.notify_one();
}

void NetworkBoundary::work() {
  for (;;) {
    std::unique_lock lock(mutex_);
    queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Held held = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    answer(std::move(held));
  }
}

void NetworkBoundary::answer(Held held) {
  const std::string requestId = LenientJson(held.params)["requestId"].text();
  const std::string frameId = LenientJson(held.params)["frameId"].text();
  std::vector<TypedValue> values;
  {
    std::lock_guard lock(mutex_);
    if (held.binding != binding_) return;
    // Judged without the lock: a large body must not hold up the I/O thread's events.
    values.reserve(values_.size());
    for (const TypedValue& value : values_) {
      values.emplace_back(std::string(value.text), value.password, value.bindings.front(),
                          value.charset);
      values.back().bindings = value.bindings;
    }
  }
  Judgement judged;
  const bool judgedByAny = std::any_of(held.scope.judged.begin(), held.scope.judged.end(),
                                       [](bool judgedBy) { return judgedBy; });
  if (held.oversized) {
    if (judgedByAny) judged.reason = kTooLarge;
  } else if (held.committed) {
    HeldRequest request;
    request.url = LenientJson(held.params)["url"].text();
    judged = judge(request, values, &held.scope);
    support::wipe(request.url);
  } else if (judgedByAny) {
    HeldRequest request = heldRequest(LenientJson(held.params)["request"]);
    held.params = nullptr;
    judged = judge(request, values, &held.scope);
    support::wipe(request.url);
    support::wipe(request.body);
    for (std::string& header : request.headerAddresses) support::wipe(header);
  }
  const std::string sessionId = LenientJson(held.params)["sessionId"].text();
  held.params = nullptr;
  const bool refused = !judged.reason.empty();
  bool closePopup = false;
  {
    std::lock_guard lock(mutex_);
    if (held.binding != binding_) return;
    verdicts_.push_back(Verdict{held.seq, refused, judged.carried, judged.reason,
                                held.scope.submission ? held.scope.submitTarget : "",
                                held.scope.own ? held.scope.ownTarget : ""});
    if (verdicts_.size() > kVerdictsKept) verdicts_.pop_front();
    judged_ = held.seq;
    // A popup whose first request went on shows a document from now on.
    closePopup = popups_.erase(frameId) > 0 && refused;
    if (closePopup) refusedPopups_.insert(frameId);
  }
  settled_.notify_all();
  const std::shared_ptr<CDPConnection> to = held.connection.lock();
  if (!to) return;
  try {
    if (held.committed) {
      if (refused) {
        to->post("Page.navigate", Json{{"url", "about:blank"}, {"frameId", frameId}}, sessionId);
      }
      return;
    }
    if (!refused) {
      to->post("Fetch.continueRequest", Json{{"requestId", requestId}});
      return;
    }
    // A navigation answered "204 No Content" is abandoned: the frame keeps its document.
    to->post(
        "Fetch.fulfillRequest",
        Json{{"requestId", requestId}, {"responseCode", 204}, {"responseHeaders", Json::array()}});
    if (closePopup) to->post("Target.closeTarget", Json{{"targetId", frameId}});
  } catch (const BrowserError&) {
    // The connection has ended, and its browser with it.
  }
}

bool NetworkBoundary::unshownPopup(const std::string& targetId) {
  std::lock_guard lock(mutex_);
  return popups_.contains(targetId) || refusedPopups_.contains(targetId);
}

std::uint64_t NetworkBoundary::mark() {
  std::lock_guard lock(mutex_);
  return held_;
}

NetworkBoundary::Since NetworkBoundary::since(std::uint64_t mark, Of of,
                                              const std::string& targetId) {
  std::chrono::milliseconds wait{0};
  try {
    wait = CallBudget::clamp(kJudgingWait, "the network boundary");
  } catch (const BrowserError&) {
    // Nothing is left of the call's budget: what has been judged is all there is to say.
  }
  std::unique_lock lock(mutex_);
  const std::uint64_t held = held_;
  settled_.wait_for(lock, wait, [&] { return judged_ >= held; });
  Since since;
  for (const Verdict& verdict : verdicts_) {
    if (verdict.seq <= mark) continue;
    if ((of == Of::submission ? verdict.submitTarget : verdict.ownTarget) != targetId) continue;
    since.sent = since.sent || !verdict.refused;
    since.carried = since.carried || (!verdict.refused && verdict.carried);
    if (verdict.refused && !since.refused) {
      since.refused = true;
      since.reason = verdict.reason;
    }
  }
  return since;
}

}  // namespace varn::mcp
