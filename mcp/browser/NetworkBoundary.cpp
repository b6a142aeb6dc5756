#include "mcp/browser/NetworkBoundary.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "crypto/vault/Base64.hpp"
#include "mcp/browser/LenientJson.hpp"
#include "mcp/browser/OriginLock.hpp"
#include "mcp/browser/RefusalWords.hpp"
#include "mcp/browser/ValueMatcher.hpp"
#include "support/Ascii.hpp"
#include "support/Wipe.hpp"

namespace varn::mcp {
namespace {

using support::Json;

// The origin an address goes to, "scheme://host[:port]"; "" when it has none.
std::string originOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == url.npos) return "";
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != authority.npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return "";
  return support::asciiLower(url.substr(0, scheme)) + "://" + support::asciiLower(authority);
}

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

struct Judgement {
  std::string reason;
  bool carried = false;
};

// The values as the matcher looks for them.
std::vector<ValueMatcher::Sought> soughtOf(std::span<const TypedValue> values) {
  std::vector<ValueMatcher::Sought> sought;
  sought.reserve(values.size());
  for (const TypedValue& value : values) {
    sought.push_back(ValueMatcher::Sought{value.text, value.password, value.charset});
  }
  return sought;
}

Judgement judge(const HeldRequest& request, std::span<const TypedValue> values) {
  Judgement judged;
  if (values.empty()) return judged;
  const std::vector<ValueMatcher::Sought> sought = soughtOf(values);
  const std::vector<bool> inAddress = ValueMatcher::carried(request.url, sought);
  const std::vector<bool> inBody = request.body.empty()
                                       ? std::vector<bool>(values.size(), false)
                                       : ValueMatcher::carried(request.body, sought);
  const std::string origin = originOf(request.url);
  // Each label of the host, and the port, is a part of its own.
  std::string labels = origin;
  std::replace(labels.begin(), labels.end(), '.', '/');
  std::replace(labels.begin(), labels.end(), ':', '/');
  const std::vector<bool> inHost = ValueMatcher::carried(labels, sought);
  // An address that holds a value is not named.
  const bool hostCarries = std::find(inHost.begin(), inHost.end(), true) != inHost.end();
  const std::string named =
      hostCarries || origin.empty() ? std::string(RefusalWords::kUnnamed) : origin;

  for (std::size_t i = 0; i < values.size(); ++i) {
    judged.carried = judged.carried || inAddress[i] || inBody[i];
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].password && inAddress[i]) {
      judged.reason = RefusalWords::fill(RefusalWords::kPasswordInAddress, {{"to", named}});
      return judged;
    }
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const TypedValue& value = values[i];
    if (within(origin, value.binding)) continue;
    const bool carried = inAddress[i] || inBody[i];
    if (!carried && !request.bodyUnread) continue;
    const bool plain = support::asciiLower(origin.substr(0, 5)) == "http:" && value.binding.https;
    judged.reason =
        RefusalWords::fill(
            carried ? RefusalWords::kTypedValueSent : RefusalWords::kUncheckedBodySent,
            {{"to", named}}) +
        RefusalWords::fill(plain ? RefusalWords::kOverPlainHttp : RefusalWords::kOutsideBinding,
                           {{"binding", value.binding.lockedTo}});
    return judged;
  }
  return judged;
}

// The request of a Fetch.requestPaused event: its address with its fragment, and its body.
HeldRequest heldRequest(const LenientJson& request) {
  HeldRequest held;
  held.url = request["url"].text() + request["urlFragment"].text();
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
    : text(std::move(typed)),
      password(isPassword),
      binding(std::move(heldTo)),
      charset(std::move(typedCharset)) {}

TypedValue::TypedValue(TypedValue&& other) noexcept
    : text(std::move(other.text)),
      password(other.password),
      binding(std::move(other.binding)),
      charset(std::move(other.charset)) {
  support::wipe(other.text);
}

TypedValue& TypedValue::operator=(TypedValue&& other) noexcept {
  support::wipe(text);
  text = std::move(other.text);
  support::wipe(other.text);
  password = other.password;
  binding = std::move(other.binding);
  charset = std::move(other.charset);
  return *this;
}

TypedValue::~TypedValue() {
  support::wipe(text);
}

std::string NetworkBoundary::refusal(const HeldRequest& request,
                                     std::span<const TypedValue> values) {
  return judge(request, values).reason;
}

void NetworkBoundary::hold(CDPConnection& connection, std::chrono::milliseconds deadline) {
  const Json pattern{
      {"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}};
  (void)connection.send("Fetch.enable", Json{{"patterns", Json::array({pattern})}}, std::nullopt,
                        deadline);
}

void NetworkBoundary::forgetLocked() {
  values_.clear();
  verdicts_.clear();
  popups_.clear();
}

void NetworkBoundary::bind(CDPConnection* connection) {
  std::lock_guard lock(mutex_);
  bound_ = connection;
  forgetLocked();
}

void NetworkBoundary::remember(std::string_view text, bool password, const FillBinding& binding,
                               std::string_view charset) {
  std::lock_guard lock(mutex_);
  for (const TypedValue& known : values_) {
    if (known.text == text && known.password == password && known.binding == binding &&
        known.charset == charset) {
      return;
    }
  }
  values_.emplace_back(std::string(text), password, binding, std::string(charset));
}

std::string NetworkBoundary::masked(std::string_view text, std::string_view written) {
  std::lock_guard lock(mutex_);
  std::vector<ValueMatcher::Sought> sought;
  for (const TypedValue& value : values_) {
    const ValueMatcher::Sought one{value.text, value.password, value.charset};
    if (ValueMatcher::carries(written, one)) continue;
    sought.push_back(one);
  }
  return ValueMatcher::masked(text, sought);
}

void NetworkBoundary::onEvent(CDPConnection& from, const Json& event) {
  const LenientJson in(event);
  const std::string method = in["method"].text();
  const LenientJson params = in["params"];
  if (method == "Target.targetCreated" || method == "Target.targetInfoChanged" ||
      method == "Target.targetDestroyed") {
    const LenientJson info = params["targetInfo"];
    const std::string id =
        method == "Target.targetDestroyed" ? params["targetId"].text() : info["targetId"].text();
    std::lock_guard lock(mutex_);
    if (bound_ != &from) return;
    const bool fresh = method == "Target.targetCreated" && info["type"].text() == "page" &&
                       !info["openerId"].text().empty() && blankAddress(info["url"].text());
    if (fresh && popups_.size() < kPopupsKept) {
      popups_.insert(id);
    } else if (method != "Target.targetInfoChanged" || !blankAddress(info["url"].text())) {
      popups_.erase(id);
    }
    return;
  }
  if (method != "Fetch.requestPaused") return;
  const std::string requestId = params["requestId"].text();
  const std::string frameId = params["frameId"].text();
  Judgement judged;
  bool closePopup = false;
  {
    std::lock_guard lock(mutex_);
    if (bound_ != &from) return;
    if (!values_.empty()) {
      HeldRequest request = heldRequest(params["request"]);
      judged = judge(request, values_);
      support::wipe(request.url);
      support::wipe(request.body);
    }
    verdicts_.push_back(Verdict{++held_, !judged.reason.empty(), judged.carried, judged.reason});
    if (verdicts_.size() > kVerdictsKept) verdicts_.pop_front();
    closePopup = !judged.reason.empty() && popups_.erase(frameId) > 0;
  }
  try {
    if (judged.reason.empty()) {
      from.post("Fetch.continueRequest", Json{{"requestId", requestId}});
      return;
    }
    // A navigation answered "204 No Content" is abandoned: the frame keeps its document.
    from.post(
        "Fetch.fulfillRequest",
        Json{{"requestId", requestId}, {"responseCode", 204}, {"responseHeaders", Json::array()}});
    if (closePopup) from.post("Target.closeTarget", Json{{"targetId", frameId}});
  } catch (const BrowserError&) {
    // The connection has ended, and its browser with it.
  }
}

std::uint64_t NetworkBoundary::mark() {
  std::lock_guard lock(mutex_);
  return held_;
}

NetworkBoundary::Since NetworkBoundary::since(std::uint64_t mark) {
  std::lock_guard lock(mutex_);
  Since since;
  for (const Verdict& verdict : verdicts_) {
    if (verdict.seq <= mark) continue;
    since.sent = since.sent || (!verdict.refused && verdict.carried);
    if (verdict.refused && !since.refused) {
      since.refused = true;
      since.reason = verdict.reason;
    }
  }
  return since;
}

}  // namespace varn::mcp
