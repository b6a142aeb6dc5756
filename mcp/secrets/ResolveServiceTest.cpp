/*
 * Tests ResolveService against scripted fakes in ResolveRoad: a vault with queued replies and
 * previews, a scripted elicitor, a token store, a counting clock and an in-memory audit log. One
 * table drives the single-reference outcomes, and each row sets the vault replies and human
 * answers and expects the released secret or error, the audit words, the vault requests and the
 * approvals. A second table drives resolveAll over several references and checks the order of
 * previews, requests, approvals and audit lines, the deduplicated slots, and the rate-limit hits
 * that remain afterwards. Standalone tests cover handles, the kill switch, parse failures and both
 * rate-limit keys, and every outcome is checked for leaked fake values.
 */
#include "mcp/secrets/ResolveService.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <typeinfo>
#include <utility>

#include <gtest/gtest.h>

#include "mcp/secrets/ToolError.hpp"
#include "mcp/secrets/VarnRef.hpp"
#include "mcp/secrets/testing/ResolveFakes.hpp"

namespace varn::mcp {
namespace {

using fakes::resolveReply;
using fakes::ResolveRequest;
using fakes::ResolveRoad;
using fakes::ResolveScriptedElicitor;

const std::string kRef = "varn://local/GitHub/password";
const std::string kTool = "http_call";
const std::string kUpstream = "api.github.com";
// Fake secret values; none may show up in an error text, an audit line or a failure message.
const std::string kFirstValue = "first-s3cret-value";
const std::string kSecondValue = "second-s3cret-value";
const std::vector<std::string> kFirstHosts{"first.example.com"};
const std::vector<std::string> kSecondHosts{"second.example.com"};
const std::vector<std::string> kCommands{"git"};

// What one resolve ended with: a released secret, or the error it threw.
struct Outcome {
  // Exactly one of the two is set: resolve fills the secret when the call returned and the error
  // when it threw.
  std::optional<ResolvedSecret> released;
  std::exception_ptr error;
};

Outcome resolve(ResolveService& service, const std::string& ref, const std::string& tool = kTool,
                std::optional<std::string> upstream = kUpstream) {
  try {
    // The upstream is moved into the call; a default-constructed tool or upstream comes from the
    // parameters' defaults.
    return {service.resolveSecret(ref, tool, std::move(upstream)), nullptr};
  } catch (...) {
    return {std::nullopt, std::current_exception()};
  }
}

const std::exception& asException(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught;  // lives as long as the exception_ptr
  }
}

// Asserts that `outcome` is exactly the error `expected`: same type, same text.
void expectError(const Outcome& outcome, const std::exception_ptr& expected) {
  ASSERT_FALSE(outcome.released.has_value()) << "a value was released";
  ASSERT_TRUE(outcome.error) << "nothing was thrown";
  const std::exception& actual = asException(outcome.error);
  const std::exception& wanted = asException(expected);
  // Comparing the dynamic type and the message together rejects an error of the right class built
  // for a different reference.
  EXPECT_EQ(typeid(actual), typeid(wanted));
  EXPECT_STREQ(actual.what(), wanted.what());
}

// Asserts that `outcome` released exactly `expected`, without printing any value.
void expectReleased(const Outcome& outcome, const ResolvedSecret& expected) {
  ASSERT_FALSE(outcome.error) << "threw: " << asException(outcome.error).what();
  ASSERT_TRUE(outcome.released.has_value());
  // The values are compared with EXPECT_TRUE instead of EXPECT_EQ so that a failure message never
  // prints a secret.
  EXPECT_TRUE(outcome.released->value == expected.value) << "released value differs";
  EXPECT_EQ(outcome.released->allowedHosts, expected.allowedHosts);
  EXPECT_EQ(outcome.released->allowedCommands, expected.allowedCommands);
}

// No fake secret appears in the error text or in any audit entry.
void expectNoLeak(const ResolveRoad& road, const Outcome& outcome) {
  std::vector<std::string> texts;
  if (outcome.error) texts.push_back(asException(outcome.error).what());
  for (const AuditEntry& entry : road.audit->all()) {
    // Each audit entry is checked in its serialized JSON form, the same text a log reader would
    // see.
    texts.push_back(support::dumpEscapingSlashes(entry.toJson()));
  }
  for (const std::string& text : texts) {
    for (const std::string& secret : {kFirstValue, kSecondValue}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "a secret value leaked into a text";
    }
  }
}

// What `call` threw, or null.
std::exception_ptr errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

template <typename E>
std::exception_ptr error(E value) {
  return std::make_exception_ptr(std::move(value));
}

// One row of the outcome table for a stored reference.
struct DecisionRow {
  const char* name = "";
  std::vector<VaultResponse> replies = {};
  std::vector<ResolveScriptedElicitor::Answer> answers = {};
  // A negative value means the fake vault never throws; 0 makes its first call throw, 1 its
  // second.
  int vaultFailsAfter = -1;
  // expected
  std::optional<ResolvedSecret> released = std::nullopt;
  std::exception_ptr error = nullptr;
  std::vector<std::string> auditWords = {};
  std::vector<ResolveRequest> requests = {};
  bool asksApproval = false;
};

void PrintTo(const DecisionRow& row, std::ostream* out) {
  *out << row.name;
}

std::vector<DecisionRow> decisionRows() {
  using D = VaultDecision;
  const ResolveRequest first{kRef, false};
  const ResolveRequest second{kRef, true};
  const ResolveScriptedElicitor::Answer accept{true, nullptr};
  const ResolveScriptedElicitor::Answer decline{false, nullptr};
  // An approval-asking first reply that carries bindings but no value, shared by every row that
  // goes through a human.
  const auto firstApproval = resolveReply(D::needsApproval, std::nullopt, kFirstHosts, kCommands);
  return {
      {.name = "AllowedWithValue",
       .replies = {resolveReply(D::allowed, kFirstValue, kFirstHosts, kCommands)},
       .released = ResolvedSecret{kFirstValue, kFirstHosts, kCommands},
       .auditWords = {"allowed"},
       .requests = {first}},
      {.name = "AllowedWithEmptyValue",
       .replies = {resolveReply(D::allowed, "")},
       .released = ResolvedSecret{"", std::nullopt, std::nullopt},
       .auditWords = {"allowed"},
       .requests = {first}},
      {.name = "AllowedWithoutValue",
       .replies = {resolveReply(D::allowed)},
       .error = error(ResolveError::noValue(kRef)),
       .auditWords = {"no_value"},
       .requests = {first}},
      {.name = "Refused",
       .replies = {resolveReply(D::refused, kFirstValue)},
       .error = error(ResolveError::refused(kRef)),
       .auditWords = {"refused"},
       .requests = {first}},
      {.name = "ApprovalTimedOut",
       .replies = {firstApproval},
       .answers = {{false, error(ResolveError::approvalTimeout(kRef))}},
       .error = error(ResolveError::approvalTimeout(kRef)),
       .auditWords = {"approval_timeout"},
       .requests = {first},
       .asksApproval = true},
      {.name = "ApprovalThrewSomethingElse",
       .replies = {firstApproval},
       .answers = {{false, error(ToolError::upstream("stdout closed"))}},
       .error = error(ToolError::upstream("stdout closed")),
       .auditWords = {"approval_timeout"},
       .requests = {first},
       .asksApproval = true},
      {.name = "HumanDeclined",
       .replies = {firstApproval},
       .answers = {decline},
       .error = error(ResolveError::denied(kRef)),
       .auditWords = {"denied"},
       .requests = {first},
       .asksApproval = true},
      {.name = "ApprovedAndReleasedWithTheSecondReplysBindings",
       .replies = {firstApproval, resolveReply(D::allowed, kSecondValue, kSecondHosts)},
       .answers = {accept},
       .released = ResolvedSecret{kSecondValue, kSecondHosts, std::nullopt},
       .auditWords = {"approved"},
       .requests = {first, second},
       .asksApproval = true},
      {.name = "ApprovedButSecondReplyNeedsApproval",
       .replies = {firstApproval, resolveReply(D::needsApproval, kSecondValue)},
       .answers = {accept},
       .error = error(ResolveError::denied(kRef)),
       .auditWords = {"denied"},
       .requests = {first, second},
       .asksApproval = true},
      {.name = "ApprovedButSecondReplyRefused",
       .replies = {firstApproval, resolveReply(D::refused, kSecondValue)},
       .answers = {accept},
       .error = error(ResolveError::denied(kRef)),
       .auditWords = {"denied"},
       .requests = {first, second},
       .asksApproval = true},
      {.name = "ApprovedButSecondReplyWithoutValue",
       .replies = {firstApproval, resolveReply(D::allowed, std::nullopt, kSecondHosts)},
       .answers = {accept},
       .error = error(ResolveError::denied(kRef)),
       .auditWords = {"denied"},
       .requests = {first, second},
       .asksApproval = true},
      {.name = "VaultErrorOnTheFirstCall",
       .vaultFailsAfter = 0,
       .error = error(ToolError::upstream("vault unreachable")),
       .auditWords = {},
       .requests = {first}},
      {.name = "VaultErrorOnTheApprovedCall",
       .replies = {firstApproval, resolveReply(D::allowed, kSecondValue)},
       .answers = {accept},
       .vaultFailsAfter = 1,
       .error = error(ToolError::upstream("vault unreachable")),
       .auditWords = {},
       .requests = {first, second},
       .asksApproval = true},
  };
}

class ResolveDecisionTest : public ::testing::TestWithParam<DecisionRow> {};

TEST_P(ResolveDecisionTest, OutcomeAuditAndVaultRequests) {
  const DecisionRow& row = GetParam();
  ResolveRoad road;
  // Each resolve call pops replies in order, so the row's replies must match the requests it
  // expects.
  road.vault->replies.assign(row.replies.begin(), row.replies.end());
  road.vault->failAfter = row.vaultFailsAfter;
  road.elicitor->answers.assign(row.answers.begin(), row.answers.end());

  Outcome outcome = resolve(*road.service, kRef);

  if (row.released) {
    expectReleased(outcome, *row.released);
  } else {
    expectError(outcome, row.error);
  }
  // The audit words of the single-reference walk have at most one entry, because only one value or
  // one refusal can come out of it.
  EXPECT_EQ(road.auditWords(), row.auditWords);
  for (const AuditEntry& entry : road.audit->all()) {
    EXPECT_EQ(entry.tool, kTool);
    EXPECT_EQ(entry.ref, kRef);
    EXPECT_EQ(entry.upstream, kUpstream);
  }
  EXPECT_EQ(road.vault->seen, row.requests);
  using Request = ResolveScriptedElicitor::Request;
  const std::vector<Request> approvals =
      row.asksApproval ? std::vector<Request>{{kRef, kTool}} : std::vector<Request>{};
  EXPECT_EQ(road.elicitor->seen, approvals);
  expectNoLeak(road, outcome);
}

INSTANTIATE_TEST_SUITE_P(OutcomeTable, ResolveDecisionTest, ::testing::ValuesIn(decisionRows()),
                         [](const auto& test) { return std::string(test.param.name); });

// --- minted handles
// -------------------------------------------------------------------------------

TEST(ResolveService, LiveHandleIsRedeemedWithoutVaultLimiterOrApproval) {
  ResolveRoad road;
  MintedHandle minted = road.tokens->mint(kFirstValue, "scope", 60, kFirstHosts, kCommands);
  // The clock reads taken by mint are excluded so that only the reads of the resolves are counted.
  const int readsAfterMint = road.time.reads;
  // 61 is one more than the per-key limit used elsewhere, which shows that handle redemptions are
  // never rate-limited.
  for (int i = 0; i < 61; ++i) {  // more than the limit: handles are never counted
    Outcome outcome = resolve(*road.service, minted.handle, "run_command", "git push");
    ASSERT_NO_FATAL_FAILURE(
        expectReleased(outcome, {kFirstValue, kFirstHosts, kCommands, minted.expiresAt}))
        << i;
  }
  EXPECT_TRUE(road.vault->seen.empty());
  EXPECT_TRUE(road.elicitor->seen.empty());
  EXPECT_EQ(road.auditWords(), std::vector<std::string>(61, "handle_redeemed"));
  AuditEntry entry = road.audit->all().front();
  EXPECT_EQ(entry.ref, minted.handle);
  EXPECT_EQ(entry.tool, "run_command");
  EXPECT_EQ(entry.upstream, "git push");
  // With handles only, the single clock read per call is the handle lookup, since takeRateLimits
  // returns before reading.
  EXPECT_EQ(road.time.reads - readsAfterMint, 61);  // one reading of the wall clock per lookup
}

TEST(ResolveService, HandleWhoseExpiryIsNowIsExpired) {
  ResolveRoad road;
  MintedHandle minted = road.tokens->mint(kFirstValue, "scope", 10, std::nullopt, std::nullopt);
  // Advancing the clock by exactly the lifetime makes the handle expired, so expiry at the current
  // time is not live.
  road.time.now += 10;
  Outcome outcome = resolve(*road.service, minted.handle, "totp_code", std::nullopt);
  expectError(outcome, error(ResolveError::handleExpired(minted.handle)));
  EXPECT_EQ(road.auditWords(), std::vector<std::string>{"handle_expired"});
  // An absent upstream is recorded as absent rather than as an empty string.
  EXPECT_EQ(road.audit->all().front().upstream, std::nullopt);
  expectNoLeak(road, outcome);
}

TEST(ResolveService, UnknownHandleIsExpiredAndNeverSentToTheVault) {
  ResolveRoad road;
  // A well-formed handle text that was never minted is treated like an expired one.
  const std::string handle = "varnh_00000000-0000-4000-8000-000000000000";
  expectError(resolve(*road.service, handle), error(ResolveError::handleExpired(handle)));
  EXPECT_EQ(road.auditWords(), std::vector<std::string>{"handle_expired"});
  EXPECT_TRUE(road.vault->seen.empty());
}

TEST(ResolveService, KillSwitchRefusesHandlesBeforeAnyLookup) {
  ResolveRoad road(/*killSwitchActive=*/true);
  MintedHandle minted = road.tokens->mint(kFirstValue, "scope", 60, std::nullopt, std::nullopt);
  const int readsAfterMint = road.time.reads;
  Outcome outcome = resolve(*road.service, minted.handle);
  expectError(outcome, error(ResolveError::killSwitchActive()));
  EXPECT_EQ(road.auditWords(), std::vector<std::string>{"kill_switch"});
  // No clock read means the kill switch refused before step 3's lookup.
  EXPECT_EQ(road.time.reads, readsAfterMint);
  EXPECT_STREQ(asException(outcome.error).what(),
               "kill switch active \u2014 Varn is refusing all automated access");
}

TEST(ResolveService, WithoutAHandleStoreAHandleFailsTheParse) {
  ResolveRoad road(/*killSwitchActive=*/false, /*withTokens=*/false);
  const std::string handle = "varnh_00000000-0000-4000-8000-000000000000";
  // Without a token store the handle prefix is not recognized, so the text goes to VarnRef::parse
  // and fails its scheme check.
  expectError(resolve(*road.service, handle), error(VarnRefError::invalidScheme()));
  EXPECT_TRUE(road.auditWords().empty());
  EXPECT_TRUE(road.vault->seen.empty());
}

// --- parse, kill switch, rate limits
// --------------------------------------------------------------

TEST(ResolveService, MalformedReferenceFailsBeforeTheKillSwitchWithNoAuditAndNothingCounted) {
  ResolveRoad killed(/*killSwitchActive=*/true);
  // The parse runs before the kill switch, so a malformed reference under an active switch writes
  // no kill_switch line.
  expectError(resolve(*killed.service, "varn://local/GitHub"), error(VarnRefError::malformed()));
  EXPECT_TRUE(killed.auditWords().empty());

  ResolveRoad road;
  for (int i = 0; i < 61; ++i) {
    expectError(resolve(*road.service, "varn://local/GitHub"), error(VarnRefError::malformed()));
  }
  EXPECT_TRUE(road.auditWords().empty());
  // No clock reads confirm that parse failures never reach the rate limiter.
  EXPECT_EQ(road.time.reads, 0);
  // Nothing was counted under the tool key either: 60 resolves still pass.
  for (int i = 0; i < 60; ++i)
    road.vault->replies.push_back(resolveReply(VaultDecision::allowed, "v"));
  for (int i = 0; i < 60; ++i) {
    // Appending the index makes 60 distinct references, so only the tool key could have been
    // exhausted by the 61 earlier failures.
    ASSERT_FALSE(resolve(*road.service, kRef + std::to_string(i)).error) << i;
  }
}

TEST(ResolveService, KillSwitchRefusesReferencesWithoutAskingTheVault) {
  ResolveRoad road(/*killSwitchActive=*/true);
  expectError(resolve(*road.service, kRef), error(ResolveError::killSwitchActive()));
  EXPECT_EQ(road.auditWords(), std::vector<std::string>{"kill_switch"});
  EXPECT_TRUE(road.vault->seen.empty());
  EXPECT_EQ(road.time.reads, 0);
}

TEST(ResolveService, SixtyFirstResolveOfOneReferenceIsRateLimited) {
  ResolveRoad road;
  for (int i = 0; i < 61; ++i)
    road.vault->replies.push_back(resolveReply(VaultDecision::allowed, "v"));
  for (int i = 0; i < 60; ++i) {
    // Advancing half a second per call keeps the 60 resolves inside one rate-limit window.
    road.time.now += 0.5;
    ASSERT_FALSE(resolve(*road.service, kRef).error) << i;
  }
  Outcome outcome = resolve(*road.service, kRef);
  expectError(outcome, error(ResolveError::rateLimited(kRef)));
  EXPECT_STREQ(asException(outcome.error).what(),
               "rate limited (varn://local/GitHub/password) \u2014 too many resolves; slow down "
               "and retry");
  EXPECT_EQ(road.auditWords().back(), "rate_limited");
  // The 61st resolve never reaches the vault, so it sees only the 60 that passed.
  EXPECT_EQ(road.vault->seen.size(), 60u);
  EXPECT_EQ(road.time.reads, 60 + 1);  // one reading for both limits of each resolve
}

TEST(ResolveService, SixtyFirstResolveByOneToolNamesItsReferenceAndSpendsNothing) {
  ResolveRoad road;
  for (int i = 0; i < 59; ++i) {
    road.vault->replies.push_back(resolveReply(VaultDecision::allowed, "v"));
    // Each distinct reference takes one hit on the tool key, leaving it one short of 60 after this
    // loop.
    ASSERT_FALSE(resolve(*road.service, kRef + std::to_string(i)).error) << i;
  }
  // Two references want two of the tool's hits; one is left: the call is refused whole, under its
  // first reference, and spends none.
  const std::string fresh = "varn://local/Fresh/password";
  const std::string other = "varn://local/Other/password";
  expectError(Outcome{std::nullopt, errorOf([&] {
                        (void)road.service->resolveAll(std::vector<std::string>{fresh, other},
                                                       kTool, kUpstream);
                      })},
              error(ResolveError::rateLimited(fresh)));
  road.vault->replies.push_back(resolveReply(VaultDecision::allowed, "v"));
  // This call succeeds, which shows the refused two-reference call spent none of the tool's hits.
  ASSERT_FALSE(resolve(*road.service, other).error);  // the tool's sixtieth
  // The tool key now has no room, so a single reference is refused as well.
  expectError(resolve(*road.service, fresh), error(ResolveError::rateLimited(fresh)));
  EXPECT_EQ(road.auditWords().back(), "rate_limited");
  EXPECT_EQ(road.vault->seen.size(), 60u);
  // Rate limits run before previews, so neither refused call caused a preview.
  EXPECT_TRUE(road.vault->previewed.empty());

  // Neither refusal was counted under the reference key: 60 pass, by another tool.
  for (int i = 0; i < 60; ++i) {
    road.vault->replies.push_back(resolveReply(VaultDecision::allowed, "v"));
    // Under another tool only fresh's own key counts, and the refusals above added nothing to it,
    // so all 60 pass.
    ASSERT_FALSE(resolve(*road.service, fresh, "run_command").error) << i;
  }
  expectError(resolve(*road.service, fresh, "run_command"),
              error(ResolveError::rateLimited(fresh)));
}

// --- several references of one call
// ----------------------------------------------------------------

// One row of the walk for several references of one call, for a command "/bin/sh ...": the
// destination's check refuses bindings that do not name "/bin/sh". "HANDLE" stands for a live
// handle bound to "/bin/sh" that holds kSecondValue.
struct SeveralRow {
  const char* name = "";
  std::vector<std::string> refs = {};
  std::map<std::string, VaultResponse> previews = {};
  std::vector<VaultResponse> replies = {};
  std::vector<ResolveScriptedElicitor::Answer> answers = {};
  // expected
  std::exception_ptr error = nullptr;                           // none: released
  std::vector<std::string> values = {};                         // one per reference named
  std::vector<std::size_t> slots = {};                          // when released
  std::vector<std::pair<std::string, std::string>> audit = {};  // (ref, decision)
  std::vector<std::string> previewed = {};
  std::vector<ResolveRequest> requests = {};
  std::vector<std::string> approvals = {};
  // The check uses another tool, so only the reference key is tested; -1 skips it.
  int resolvesLeft = -1;  // >= 0: the last reference given has this many resolves left afterwards
};

void PrintTo(const SeveralRow& row, std::ostream* out) {
  *out << row.name;
}

std::vector<SeveralRow> severalRows() {
  using D = VaultDecision;
  const std::string a = kRef;
  const std::string b = "varn://local/Other/password";
  const std::vector<std::string> sh{"/bin/sh"};
  const std::vector<std::string> env{"/usr/bin/env"};
  // A preview reply carries no value and no hosts, only the decision and the commands that
  // checkShell inspects.
  const auto preview = [](D decision, const std::vector<std::string>& commands) {
    return resolveReply(decision, std::nullopt, std::nullopt, commands);
  };
  const ResolveScriptedElicitor::Answer accept{true, nullptr};
  const ResolveScriptedElicitor::Answer decline{false, nullptr};
  return {
      {.name = "ABindingThatRefusesTheCommandReleasesNothing",
       .refs = {a, b},
       .previews = {{a, preview(D::allowed, sh)}, {b, preview(D::allowed, env)}},
       .error = error(ResolveError::destinationNotAllowed(b, "/bin/sh")),
       .previewed = {a, b}},
      {.name = "AHandleBesideADeclinedReferenceIsNotRedeemed",
       .refs = {"HANDLE", a},
       .previews = {{a, preview(D::needsApproval, sh)}},
       .answers = {decline},
       .error = error(ResolveError::denied(a)),
       .audit = {{a, "denied"}},
       .previewed = {a},
       .approvals = {a}},
      {.name = "ARefusedPreviewAsksNoApprovalForAnother",
       .refs = {a, b},
       .previews = {{a, preview(D::needsApproval, sh)}, {b, preview(D::refused, sh)}},
       .error = error(ResolveError::refused(b)),
       .audit = {{b, "refused"}},
       .previewed = {a, b}},
      {.name = "AnExpiredHandleStopsTheCallBeforeTheVault",
       .refs = {"varnh_00000000-0000-4000-8000-000000000000", a},
       .error = error(ResolveError::handleExpired("varnh_00000000-0000-4000-8000-000000000000")),
       .audit = {{"varnh_00000000-0000-4000-8000-000000000000", "handle_expired"}},
       .resolvesLeft = 60},
      {.name = "EveryDecisionComesBeforeTheFirstValueAndEveryLineAfterTheLast",
       .refs = {a, "HANDLE", b, a},
       .previews = {{a, preview(D::allowed, sh)}, {b, preview(D::needsApproval, sh)}},
       .replies = {resolveReply(D::allowed, kFirstValue, std::nullopt, sh),
                   resolveReply(D::allowed, kFirstValue + "-b", std::nullopt, sh)},
       .answers = {accept},
       .values = {kFirstValue, kSecondValue, kFirstValue + "-b"},
       .slots = {0, 1, 2, 0},
       .audit = {{a, "allowed"}, {"HANDLE", "handle_redeemed"}, {b, "approved"}},
       .previewed = {a, b},
       .requests = {{a, false}, {b, true}},
       .approvals = {b},
       .resolvesLeft = 59},
      {.name = "AVaultThatChangesItsMindAuditsWhatItReleased",
       .refs = {a, b},
       .previews = {{a, preview(D::allowed, sh)}, {b, preview(D::allowed, sh)}},
       .replies = {resolveReply(D::allowed, kFirstValue, std::nullopt, sh),
                   resolveReply(D::needsApproval, std::nullopt, std::nullopt, sh)},
       .error = error(ResolveError::refused(b)),
       .audit = {{a, "allowed"}, {b, "refused"}},
       .previewed = {a, b},
       .requests = {{a, false}, {b, false}}},
      // One field named four ways is one reference: the vault's own answer decides (no preview),
      // under the first spelling, with one approval and one resolve counted.
      {.name = "FourSpellingsOfOneFieldAreOneResolveAndOneApproval",
       .refs = {a, "varn://local//GitHub/password", "varn://local/GitHub/password?attribute=value",
                "varn://local/Git%48ub/password/"},
       .replies = {resolveReply(D::needsApproval),
                   resolveReply(D::allowed, kFirstValue, std::nullopt, env)},
       .answers = {accept},
       .values = {kFirstValue},
       .slots = {0, 0, 0, 0},
       .audit = {{a, "approved"}},
       .requests = {{a, false}, {a, true}},
       .approvals = {a},
       .resolvesLeft = 59},
  };
}

class ResolveSeveralTest : public ::testing::TestWithParam<SeveralRow> {};

TEST_P(ResolveSeveralTest, DecisionsValuesAndAuditLinesInTheirOrder) {
  const SeveralRow& row = GetParam();
  ResolveRoad road;
  const std::string handle =
      road.tokens->mint(kSecondValue, "s", 60, std::nullopt, std::vector<std::string>{"/bin/sh"})
          .handle;
  // Replaces the HANDLE placeholder with the minted handle text, both in the input references and
  // in the expected audit lines.
  const auto named = [&](const std::string& ref) { return ref == "HANDLE" ? handle : ref; };
  std::vector<std::string> refs;
  for (const std::string& ref : row.refs) refs.push_back(named(ref));
  road.vault->previews = row.previews;
  road.vault->replies.assign(row.replies.begin(), row.replies.end());
  road.elicitor->answers.assign(row.answers.begin(), row.answers.end());
  const auto checkShell = [](const ResolvedSecret& bindings, const std::string& ref) {
    const auto& commands = bindings.allowedCommands;
    // Refuses bindings whose command list is absent or lacks /bin/sh, throwing the destination
    // error that the rows expect.
    if (!commands || std::find(commands->begin(), commands->end(), "/bin/sh") == commands->end()) {
      throw ResolveError::destinationNotAllowed(ref, "/bin/sh");
    }
  };

  std::optional<ResolvedSet> released;
  Outcome outcome;
  try {
    released = road.service->resolveAll(refs, "run_command", "/bin/sh -c x", checkShell);
  } catch (...) {
    outcome.error = std::current_exception();
  }
  if (row.error) {
    expectError(outcome, row.error);
  } else {
    ASSERT_FALSE(outcome.error) << asException(outcome.error).what();
    ASSERT_EQ(released->secrets.size(), row.values.size());
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      EXPECT_TRUE(released->secrets[i].value == row.values[i]) << "value " << i << " differs";
    }
    EXPECT_EQ(released->slots, row.slots);
  }
  std::vector<std::pair<std::string, std::string>> lines;
  for (const AuditEntry& entry : road.audit->all()) {
    // A missing audit reference maps to an empty string, which matches no reference in the rows.
    lines.emplace_back(entry.ref.value_or(""), entry.decision);
    EXPECT_EQ(entry.upstream, "/bin/sh -c x");
  }
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& [ref, word] : row.audit) expected.emplace_back(named(ref), word);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(road.vault->previewed, row.previewed);
  EXPECT_EQ(road.vault->seen, row.requests);
  std::vector<std::string> asked;
  for (const auto& request : road.elicitor->seen) asked.push_back(request.ref);
  EXPECT_EQ(asked, row.approvals);
  expectNoLeak(road, outcome);

  if (row.resolvesLeft >= 0) {  // by another tool, so only the reference's own key counts
    // Queues one more reply than the expected hits, so the final call would get a reply if the
    // limiter let it through.
    for (int i = 0; i <= row.resolvesLeft; ++i) {
      road.vault->replies.push_back(resolveReply(VaultDecision::allowed, "v"));
    }
    for (int i = 0; i < row.resolvesLeft; ++i) {
      // refs.back() is the last reference as given, which can repeat an earlier one, as in the row
      // where a is named twice.
      ASSERT_FALSE(resolve(*road.service, refs.back(), "totp_code").error) << i;
    }
    expectError(resolve(*road.service, refs.back(), "totp_code"),
                error(ResolveError::rateLimited(refs.back())));
  }
}

INSTANTIATE_TEST_SUITE_P(OneCall, ResolveSeveralTest, ::testing::ValuesIn(severalRows()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ResolveService, ResolveValueDropsTheBindings) {
  ResolveRoad road;
  road.vault->replies.push_back(resolveReply(VaultDecision::allowed, kFirstValue, kFirstHosts));
  // The comparison uses EXPECT_TRUE so that a failure message never prints the secret.
  EXPECT_TRUE(road.service->resolveValue(kRef, kTool, std::nullopt) == kFirstValue);
}

}  // namespace
}  // namespace varn::mcp
