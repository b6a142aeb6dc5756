/*
 * Resolves the secret references of one tool call through a fixed sequence of gates and releases
 * either every value or none. resolveAll parses and deduplicates the references into Wanted
 * entries. It then runs the kill switch, handle redemption, rate limits, and (for two or more
 * entries) preview, binding check and approval, then release, each step working on the same
 * vector. A step refuses by recording an audit decision in the entry it concerns and throwing;
 * resolveAll then writes the audit lines of values already released and of the refusal, and
 * rethrows. WipedValues wipes every value the vector still holds, whether the walk succeeds or
 * throws.
 */
#include "mcp/secrets/ResolveService.hpp"

#include <algorithm>

#include "mcp/secrets/VarnRef.hpp"
#include "support/Wipe.hpp"

namespace varn::mcp {

// One reference of the call, however often named.
struct ResolveService::Wanted {
  // Points into the caller's span, so an entry is only valid during the resolveAll call that built
  // it.
  const std::string* text = nullptr;  // as first given; what the vault and the audit trail see
  // True only when a token store is configured and the text starts with the handle prefix.
  bool handle = false;
  std::string key;  // a handle's text, or "ref:" and what a stored reference names
  std::optional<ResolvedSecret> secret;   // the bindings of a preview, then the value
  bool needsApproval = false;             // the preview asked for a human
  std::optional<AuditDecision> released;  // how the value left the vault
  std::optional<AuditDecision> refusal;   // why the call ends at this reference
};

namespace {

// Wipes every value the walk holds however it ends; what a move leaves behind (a short value
// stays in place) included.
template <typename Wanted>
struct WipedValues {
  // Holds a reference, so it wipes the entries as they are when the walk ends, including after
  // handOver moved their values out.
  std::vector<Wanted>& wanted;
  ~WipedValues() {
    for (Wanted& one : wanted) {
      if (one.secret) support::wipe(one.secret->value);
    }
  }
};

}  // namespace

ResolveService::ResolveService(std::shared_ptr<VaultClient> vault,
                               std::shared_ptr<Elicitor> elicitor,
                               std::shared_ptr<RateLimiter> rateLimiter, KillSwitch killSwitch,
                               std::shared_ptr<AuditLog> audit, std::shared_ptr<TokenVault> tokens,
                               WallClock clock)
    : vault_(std::move(vault)),
      elicitor_(std::move(elicitor)),
      rateLimiter_(std::move(rateLimiter)),
      killSwitch_(killSwitch),
      audit_(std::move(audit)),
      tokens_(std::move(tokens)),
      clock_(std::move(clock)) {}

std::string ResolveService::resolveValue(const std::string& ref, const std::string& tool,
                                         std::optional<std::string> upstream) {
  // Takes the value out of the returned secret and drops its bindings.
  return resolveSecret(ref, tool, std::move(upstream)).value;
}

ResolvedSecret ResolveService::resolveSecret(const std::string& ref, const std::string& tool,
                                             std::optional<std::string> upstream) {
  // A one-element span with no binding check: the single-reference walk skips preview and
  // approval-by-preview.
  ResolvedSet one = resolveAll(std::span(&ref, 1), tool, upstream);
  // The set holds exactly one secret here, since one parsed reference gives one entry and any
  // refusal throws.
  return std::move(one.secrets.front());
}

ResolvedSet ResolveService::resolveAll(std::span<const std::string> refs, const std::string& tool,
                                       const std::optional<std::string>& upstream,
                                       const BindingCheck& checkBindings) {
  ResolvedSet out;
  // Parse errors escape here, before the wiper and the try, so they leave no audit line and touch
  // no limit.
  std::vector<Wanted> wanted = parseAll(refs, out.slots);
  // An empty span returns an empty set without consulting the kill switch or writing any audit
  // line.
  if (wanted.empty()) return out;
  // Declared before the try so that it runs on every exit, including after handOver moved the
  // values into `out`.
  WipedValues<Wanted> wiped{wanted};
  try {
    checkKillSwitch(wanted);
    redeemHandles(wanted);
    takeRateLimits(wanted, tool);
    if (wanted.size() >= 2) {
      previewAll(wanted);
      if (checkBindings) {
        // Every entry has a secret by now: redeemHandles filled the handles and previewAll filled
        // the stored references, or the walk already threw.
        for (const Wanted& one : wanted) checkBindings(*one.secret, *one.text);
      }
      approveAll(wanted, tool);
    }
    releaseAll(wanted, tool);
  } catch (...) {
    auditRefusal(wanted, tool, upstream);
    throw;
  }
  handOver(wanted, tool, upstream, out);
  return out;
}

std::vector<ResolveService::Wanted> ResolveService::parseAll(
    std::span<const std::string> refs, std::vector<std::size_t>& slots) const {
  std::vector<Wanted> wanted;
  wanted.reserve(refs.size());
  slots.reserve(refs.size());
  for (const std::string& ref : refs) {
    const bool handle = tokens_ && ref.starts_with(TokenVault::kHandlePrefix);
    // The parse decides what a stored reference names; the vault still gets the text.
    std::string key = handle ? ref : VarnRef::parse(ref).canonical().insert(0, "ref:");
    // A linear search by canonical key. For example, refs a, b, a give entries a and b, and slots
    // 0, 1, 0.
    const auto same = std::find_if(wanted.begin(), wanted.end(),
                                   [&](const Wanted& other) { return other.key == key; });
    // For a new key this index equals the current size, which is the index of the entry emplaced
    // just below.
    slots.push_back(static_cast<std::size_t>(same - wanted.begin()));
    if (same == wanted.end()) {
      Wanted& one = wanted.emplace_back();
      one.text = &ref;
      one.handle = handle;
      one.key = std::move(key);
    }
  }
  return wanted;
}

void ResolveService::checkKillSwitch(std::vector<Wanted>& wanted) const {
  if (killSwitch_.isActive()) {
    // The vector is not empty, because resolveAll returns early on empty input.
    refuse(wanted.front(), AuditDecision::killSwitch, ResolveError::killSwitchActive());
  }
}

void ResolveService::redeemHandles(std::vector<Wanted>& wanted) const {
  for (Wanted& one : wanted) {
    if (!one.handle) continue;
    // The clock is read once per handle, so a call with only handles reads it once for each
    // handle.
    one.secret = tokens_->secret(*one.text, clock_());
    if (!one.secret) {
      refuse(one, AuditDecision::handleExpired, ResolveError::handleExpired(*one.text));
    }
  }
}

void ResolveService::takeRateLimits(std::vector<Wanted>& wanted, const std::string& tool) const {
  const auto isStored = [](const Wanted& one) { return !one.handle; };
  // A call with only handles skips the limiter and does not read the clock.
  if (std::none_of(wanted.begin(), wanted.end(), isStored)) return;
  const std::string toolKey = "tool:" + tool;
  std::vector<RateLimiter::Hits> hits;
  hits.reserve(wanted.size() + 1);
  for (const Wanted& one : wanted) {
    if (!one.handle) hits.push_back({one.key, 1});
  }
  // The tool key takes one hit per stored reference. For example, two stored references and one
  // handle give {a,1}, {b,1} and {tool:x,2}.
  hits.push_back({toolKey, static_cast<int>(hits.size())});
  try {
    rateLimiter_->checkAll(hits, clock_());
  } catch (const RateLimitError& error) {
    auto about = std::find_if(wanted.begin(), wanted.end(),
                              [&](const Wanted& one) { return one.key == error.key(); });
    // When the tool key is the one that was full, no entry matches it, so the refusal falls back
    // to the first stored reference.
    if (about == wanted.end()) about = std::find_if(wanted.begin(), wanted.end(), isStored);
    // Names the reference whichever key lacked room.
    refuse(*about, AuditDecision::rateLimited, ResolveError::rateLimited(*about->text));
  }
}

void ResolveService::previewAll(std::vector<Wanted>& wanted) const {
  for (Wanted& one : wanted) {
    if (one.handle) continue;
    VaultResponse preview = vault_->preview(*one.text);
    if (preview.decision == VaultDecision::refused) {
      refuse(one, AuditDecision::refused, ResolveError::refused(*one.text));
    }
    one.needsApproval = preview.decision == VaultDecision::needsApproval;
    // The value stays empty until release replaces the whole secret with the vault's reply.
    one.secret =
        ResolvedSecret{{}, std::move(preview.allowed_hosts), std::move(preview.allowed_commands)};
  }
}

void ResolveService::approveAll(std::vector<Wanted>& wanted, const std::string& tool) const {
  for (Wanted& one : wanted) {
    if (one.needsApproval) requireApproval(one, tool);
  }
}

void ResolveService::releaseAll(std::vector<Wanted>& wanted, const std::string& tool) const {
  const bool several = wanted.size() >= 2;
  for (Wanted& one : wanted) {
    if (!one.handle) release(one, tool, several);
  }
}

void ResolveService::handOver(std::vector<Wanted>& wanted, const std::string& tool,
                              const std::optional<std::string>& upstream, ResolvedSet& out) const {
  out.secrets.reserve(wanted.size());
  for (Wanted& one : wanted) {
    audit_->append(tool, *one.text, upstream,
                   one.handle ? AuditDecision::handleRedeemed : *one.released);
    // The value is moved out; the wiper still clears whatever the move left in the entry.
    out.secrets.push_back(std::move(*one.secret));
  }
}

void ResolveService::auditRefusal(const std::vector<Wanted>& wanted, const std::string& tool,
                                  const std::optional<std::string>& upstream) const {
  // A handle's value went nowhere: only what left the vault is recorded as released.
  for (const Wanted& one : wanted) {
    // Released lines are written before refusal lines, so the audit trail shows what left the
    // vault first.
    if (one.released) audit_->append(tool, *one.text, upstream, *one.released);
  }
  for (const Wanted& one : wanted) {
    if (one.refusal) audit_->append(tool, *one.text, upstream, *one.refusal);
  }
}

void ResolveService::release(Wanted& wanted, const std::string& tool, bool several) const {
  const std::string& ref = *wanted.text;
  if (!wanted.needsApproval) {
    VaultResponse reply = vault_->resolve(ref, false);
    if (reply.decision == VaultDecision::allowed) {
      // refuse does not return, so the dereference below only runs when a value is present.
      if (!reply.value) refuse(wanted, AuditDecision::noValue, ResolveError::noValue(ref));
      wanted.secret = ResolvedSecret{std::move(*reply.value), std::move(reply.allowed_hosts),
                                     std::move(reply.allowed_commands)};
      wanted.released = AuditDecision::allowed;
      return;
    }
    // A value sent with a decision other than allowed is wiped before any refusal or approval.
    if (reply.value) support::wipe(*reply.value);
    // After a preview that allowed, an approval asked now would come after other references were
    // decided and released: a vault that changed its mind refuses this call.
    if (reply.decision == VaultDecision::refused || several) {
      refuse(wanted, AuditDecision::refused, ResolveError::refused(ref));
    }
    // This is only reached in the single-reference walk, when the vault's first answer asked for
    // approval.
    requireApproval(wanted, tool);
  }

  VaultResponse second = vault_->resolve(ref, true);
  // Any answer after approval other than an allowed value, whether refused or asking again, is
  // audited as denied.
  if (second.decision != VaultDecision::allowed || !second.value) {
    if (second.value) support::wipe(*second.value);
    refuse(wanted, AuditDecision::denied, ResolveError::denied(ref));
  }
  wanted.secret = ResolvedSecret{std::move(*second.value), std::move(second.allowed_hosts),
                                 std::move(second.allowed_commands)};
  wanted.released = AuditDecision::approved;
}

void ResolveService::requireApproval(Wanted& wanted, const std::string& tool) const {
  bool approved;
  try {
    approved = elicitor_->requestApproval(*wanted.text, tool);
  } catch (...) {
    // Every exception from the elicitor is recorded as approval_timeout, whatever its type.
    wanted.refusal = AuditDecision::approvalTimeout;
    throw;
  }
  if (!approved) refuse(wanted, AuditDecision::denied, ResolveError::denied(*wanted.text));
}

void ResolveService::refuse(Wanted& wanted, AuditDecision why, const ResolveError& error) {
  wanted.refusal = why;
  throw error;
}

}  // namespace varn::mcp
