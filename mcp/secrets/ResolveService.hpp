#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mcp/secrets/AuditLog.hpp"
#include "mcp/secrets/Elicitor.hpp"
#include "mcp/secrets/KillSwitch.hpp"
#include "mcp/secrets/RateLimiter.hpp"
#include "mcp/secrets/ResolveError.hpp"
#include "mcp/secrets/ResolvedSecret.hpp"
#include "mcp/secrets/TokenVault.hpp"
#include "mcp/secrets/VaultClient.hpp"
#include "mcp/secrets/WallClock.hpp"

namespace varn::mcp {

// The values of one call's references: one secret for each reference named, however often and
// however spelled. Handed to the caller, who wipes the values once used.
struct ResolvedSet {
  std::vector<ResolvedSecret> secrets;  // in the order the references were first named
  std::vector<std::size_t> slots;       // for each reference given, the index of its secret
};

// The one road by which a tool obtains the plain value of a stored secret, one walk for the
// references of one call. A reference is taken by what it names (collection, item, field and
// attribute, VarnRef::canonical), not by its spelling: named twice, it is resolved once, under the
// text it was first given as, which goes to the vault unchanged. A minted handle ("varnh_...") is
// taken by its exact text. In order:
//   1. the parse of every reference (a VarnRefError propagates: no audit line, nothing counted);
//   2. the kill switch;
//   3. the lookup of every handle in the store (redeemed, not yet audited);
//   4. the rate limits of every stored reference and of the tool, one hit on each per reference,
//      taken all together or not at all: a call the limits refuse spends nothing;
//   5. with two or more references: the vault's preview of every stored reference (its decision,
//      no value), the bindings of the previews and of the handles checked against the destination,
//      then the human approvals the previews ask for;
//   6. the values from the vault (with one reference, the vault's answer decides and may ask for
//      the approval);
//   7. an audit line for each value released.
// So with several references nothing is asked of a human, released by the vault, or audited as
// released or redeemed while a reference of the call can still be refused. The refusal is audited
// under the reference it is about (the first one for the kill switch, the first stored one when the
// tool's limit is what lacks room), after the lines of any values the vault released before it;
// only a vault that changes its mind between preview and value (or fails in between) fails a call
// after a value left it. A binding refusal has no audit word: it leaves no line.
//
// Thread-safe and stateless beyond its collaborators: concurrent resolves proceed independently,
// and no lock is held across a vault call or an approval wait. The collaborators are shared with
// the rest of the server and must be thread-safe themselves.
class ResolveService final {
 public:
  // Checks the bindings of `bindings` (its value unused) for `ref` against the call's destination;
  // throws ResolveError to refuse.
  using BindingCheck = std::function<void(const ResolvedSecret& bindings, const std::string& ref)>;

  // `tokens` absent turns handle redemption off (a "varnh_" text then fails the parse). `clock`
  // is read afresh for each handle lookup and for the rate limits.
  ResolveService(std::shared_ptr<VaultClient> vault, std::shared_ptr<Elicitor> elicitor,
                 std::shared_ptr<RateLimiter> rateLimiter, KillSwitch killSwitch,
                 std::shared_ptr<AuditLog> audit, std::shared_ptr<TokenVault> tokens,
                 WallClock clock = systemWallClock);

  ResolveService(const ResolveService&) = delete;
  ResolveService& operator=(const ResolveService&) = delete;

  // The walk for the references `refs` (references or handles, exactly as the tool received
  // them) wanted by `tool` for one use; `upstream` is where the values are going, recorded in the
  // audit trail only; `checkBindings`, when set, is the destination's check that step 5 applies
  // (the caller checks the released values' own bindings as well). Releases every value or none.
  // Blocks for the vault's replies and for human approvals (each up to the elicitor's timeout).
  // Throws ResolveError for the road's refusals, VarnRefError for a reference that does not parse,
  // whatever `checkBindings` throws, and whatever the vault client or the elicitor throws,
  // unchanged.
  [[nodiscard]] ResolvedSet resolveAll(std::span<const std::string> refs, const std::string& tool,
                                       const std::optional<std::string>& upstream,
                                       const BindingCheck& checkBindings = {});

  // The walk for one reference: no preview, the vault's own answer decides, and the caller checks
  // the bindings of what it returns. A value redeemed from a handle carries the handle's expiry.
  [[nodiscard]] ResolvedSecret resolveSecret(const std::string& ref, const std::string& tool,
                                             std::optional<std::string> upstream);

  // resolveSecret without the bindings.
  [[nodiscard]] std::string resolveValue(const std::string& ref, const std::string& tool,
                                         std::optional<std::string> upstream);

 private:
  struct Wanted;

  // The steps of resolveAll, in the order of the walk. A step that refuses records the refusal
  // in the reference it is about (refuse) and throws; resolveAll audits it once the walk unwinds.

  // Step 1: the references of `refs` parsed, each named once; `slots` gets, for each reference
  // given, the index of its entry.
  [[nodiscard]] std::vector<Wanted> parseAll(std::span<const std::string> refs,
                                             std::vector<std::size_t>& slots) const;
  // Step 2: the kill switch, refused under the first reference.
  void checkKillSwitch(std::vector<Wanted>& wanted) const;
  // Step 3: every handle's value and bindings from the store.
  void redeemHandles(std::vector<Wanted>& wanted) const;
  // Step 4: one hit per stored reference on its own key and on the tool's, all or none.
  void takeRateLimits(std::vector<Wanted>& wanted, const std::string& tool) const;
  // Step 5: the vault's preview of every stored reference (decision and bindings, no value).
  void previewAll(std::vector<Wanted>& wanted) const;
  // Step 5, last: the approvals the previews asked for.
  void approveAll(std::vector<Wanted>& wanted, const std::string& tool) const;
  // Step 6: the value of every stored reference from the vault.
  void releaseAll(std::vector<Wanted>& wanted, const std::string& tool) const;
  // Step 7: one audit line per value, and the values handed over in `out`.
  void handOver(std::vector<Wanted>& wanted, const std::string& tool,
                const std::optional<std::string>& upstream, ResolvedSet& out) const;
  // After a refusal: the lines of the values that left the vault before it, then the refusal's.
  void auditRefusal(const std::vector<Wanted>& wanted, const std::string& tool,
                    const std::optional<std::string>& upstream) const;

  // The value of the stored reference `wanted` from the vault; `several` when the call has other
  // references, whose walk settled the decision and approval by preview.
  void release(Wanted& wanted, const std::string& tool, bool several) const;
  // The human's approval of `wanted`; an elicitor's failure is recorded as approval_timeout and
  // passed on unchanged.
  void requireApproval(Wanted& wanted, const std::string& tool) const;
  // Records `why` as the refusal of `wanted` and throws `error`.
  [[noreturn]] static void refuse(Wanted& wanted, AuditDecision why, const ResolveError& error);

  const std::shared_ptr<VaultClient> vault_;
  const std::shared_ptr<Elicitor> elicitor_;
  const std::shared_ptr<RateLimiter> rateLimiter_;
  const KillSwitch killSwitch_;
  const std::shared_ptr<AuditLog> audit_;
  const std::shared_ptr<TokenVault> tokens_;
  const WallClock clock_;
};

}  // namespace varn::mcp
