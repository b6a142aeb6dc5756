// The server's reading of an MCP client's line, through MCPServer::handleLine, on any bytes: a line
// gets at most one reply, a JSON line, which echoes the request's id. Tool calls are left out (a
// tool would act on the machine: run a command, call an address); their reading is the same as
// every other line's up to the tool table, and the JSON target covers the scanners they share.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/FuzzCheck.hpp"
#include "fuzz/LineJson.hpp"
#include "mcp/secrets/AuditLog.hpp"
#include "mcp/secrets/Elicitor.hpp"
#include "mcp/secrets/KillSwitch.hpp"
#include "mcp/secrets/RateLimiter.hpp"
#include "mcp/secrets/ResolveService.hpp"
#include "mcp/secrets/TokenVault.hpp"
#include "mcp/secrets/VaultClient.hpp"
#include "mcp/server/MCPServer.hpp"
#include "mcp/tools/HTTPTransport.hpp"
#include "support/Json.hpp"

namespace {

using namespace varn::mcp;
using varn::support::Json;

// Nothing a line the target lets through may reach: the vault, the outside, a human.
class Unreachable final : public VaultClient, public HTTPTransport, public Elicitor {
 public:
  VaultResponse resolve(std::string_view, bool) override { std::abort(); }
  VaultResponse preview(std::string_view) override { std::abort(); }
  std::vector<VaultListEntry> list(const std::optional<std::string>&,
                                   const std::optional<std::string>&) override {
    std::abort();
  }
  Json manage(const VaultRequest&) override { std::abort(); }
  HTTPResponse send(const HTTPRequest&) override { std::abort(); }
  bool requestApproval(const std::string&, const std::string&) override { std::abort(); }
};

const MCPServer& server() {
  static const MCPServer* made = [] {
    auto unreachable = std::make_shared<Unreachable>();
    ToolServices services;
    services.vault = unreachable;
    services.tokens = std::make_shared<TokenVault>();
    services.resolver = std::make_shared<ResolveService>(
        unreachable, unreachable, std::make_shared<RateLimiter>(60, 60.0),
        KillSwitch({{"VARN_MCP_KILL_SWITCH", "1"}}), std::make_shared<AuditLog>(std::nullopt),
        services.tokens);
    services.transport = unreachable;
    return new MCPServer(MCPTools(services), unreachable,
                         std::make_shared<ElicitationCoordinator>());
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = varn::fuzz::textOf(data, size);
  const std::optional<Json> message = varn::fuzz::parsedLine(line);
  const bool object = message && message->is_object();
  const auto method = object ? message->find("method") : Json::const_iterator();
  const bool hasMethod = object && method != message->end();
  // A line that either reading takes for a tool call is left out: the server's own reading (its
  // clamp of huge numbers) decides what it runs.
  std::optional<Json> read = varn::support::parseJson(line);
  if (const auto clamped = varn::support::clampHugeNumbers(line); !read && clamped) {
    read = varn::support::parseJson(*clamped);
  }
  for (const std::optional<Json>* reading : {&message, &std::as_const(read)}) {
    if (*reading && (*reading)->is_object() &&
        (*reading)->value("method", Json()) == "tools/call") {
      return 0;
    }
  }

  const std::optional<std::string> reply = server().handleLine(line);
  // Only a request with an id and a method other than the notification's is answered.
  const bool answered = hasMethod && method->is_string() && message->contains("id") &&
                        *method != "notifications/initialized";
  VARN_FUZZ_CHECK(reply.has_value() == answered);
  if (!reply) return 0;
  VARN_FUZZ_CHECK(reply->find('\n') == std::string::npos);
  const std::optional<Json> answer = varn::fuzz::parsedLine(*reply);
  VARN_FUZZ_CHECK(answer && answer->is_object() && answer->contains("id"));
  VARN_FUZZ_CHECK(answer->at("id") == message->at("id"));
  VARN_FUZZ_CHECK(answer->value("jsonrpc", "") == "2.0");
  return 0;
}
