#include "mcp/secrets/testing/ResolveFakes.hpp"

#include "mcp/secrets/ToolError.hpp"

namespace varn::mcp::fakes {

VaultResponse ResolveScriptedVault::resolve(std::string_view ref, bool approved) {
  // The index is taken before recording, so with failAfter = 2 calls 0 and 1 get replies and call
  // 2 throws; a failing call is still recorded in `seen`.
  const int call = static_cast<int>(seen.size());
  seen.push_back({std::string(ref), approved});
  if ((failAfter >= 0 && call >= failAfter) || replies.empty()) {
    throw ToolError::upstream("vault unreachable");
  }
  VaultResponse reply = std::move(replies.front());
  replies.pop_front();
  return reply;
}

VaultResponse ResolveScriptedVault::preview(std::string_view ref) {
  const auto reply = previews.find(std::string(ref));
  if (reply == previews.end()) throw ToolError::upstream("not scripted");
  // Only a scripted reference is recorded; a miss throws first.
  previewed.emplace_back(ref);
  return reply->second;
}

std::vector<VaultListEntry> ResolveScriptedVault::list(const std::optional<std::string>&,
                                                       const std::optional<std::string>&) {
  throw ToolError::upstream("not scripted");
}

bool ResolveScriptedElicitor::requestApproval(const std::string& ref,
                                              const std::string& operation) {
  // Recorded before the script is checked, so a timed-out request still shows in `seen`.
  seen.push_back({ref, operation});
  if (answers.empty()) throw ResolveError::approvalTimeout(ref);
  Answer answer = answers.front();
  answers.pop_front();
  if (answer.error) std::rethrow_exception(answer.error);
  return answer.approved;
}

// The initializers rely on declaration order: the clocks, vault, elicitor and limiter are built
// before audit, tokens and service use them.
ResolveRoad::ResolveRoad(bool killSwitchActive, bool withTokens)
    : audit(std::make_shared<AuditLog>(std::nullopt, auditTime.clock())),
      tokens(withTokens ? std::make_shared<TokenVault>(time.clock()) : nullptr),
      service(std::make_shared<ResolveService>(
          vault, elicitor, limiter,
          KillSwitch(std::map<std::string, std::string>{
              {"VARN_MCP_KILL_SWITCH", killSwitchActive ? "1" : "0"}}),
          audit, tokens, time.clock())) {}

std::vector<std::string> ResolveRoad::auditWords() const {
  std::vector<std::string> words;
  // Words come in the order that all() returns the entries.
  for (const AuditEntry& entry : audit->all()) words.push_back(entry.decision);
  return words;
}

VaultResponse resolveReply(VaultDecision decision, std::optional<std::string> value,
                           std::optional<std::vector<std::string>> allowedHosts,
                           std::optional<std::vector<std::string>> allowedCommands) {
  VaultResponse reply;
  reply.decision = decision;
  reply.value = std::move(value);
  reply.allowed_hosts = std::move(allowedHosts);
  reply.allowed_commands = std::move(allowedCommands);
  return reply;
}

}  // namespace varn::mcp::fakes
