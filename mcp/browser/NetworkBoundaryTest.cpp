#include "mcp/browser/NetworkBoundary.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/browser/OriginLock.hpp"
#include "mcp/browser/testing/FakeDevToolsPipe.hpp"

namespace varn::mcp {
namespace {

struct RefusalCase {
  const char* name;
  HeldRequest request;
  std::string refusal;  // "" when the request may leave
};

// A password and a user name bound to https://bank.example, judged by the origin lock's rule.
const RefusalCase kRefusalCases[] = {
    {"PasswordInTheAddressOfItsOwnSite",
     {"https://login.bank.example/home?pw=S3cret-Pa55word", "", false},
     "the page would send the password in the URL (to https://login.bank.example)"},
    {"PasswordInAFragment",
     {"https://bank.example/home#s3cret-pa55WORD", "", false},
     "the page would send the password in the URL (to https://bank.example)"},
    {"PasswordPostedToItsOwnSite",
     {"https://bank.example/session", "pw=S3cret-Pa55word", false},
     ""},
    {"UserNameInTheAddressOfItsOwnSite",
     {"https://bank.example/home?u=alice%40mail.example", "", false},
     ""},
    {"UserNamePostedToAnotherSite",
     {"https://evil.example/steal", "u=alice@mail.example", false},
     "the page would send a typed value to https://evil.example, outside the credential's "
     "binding https://bank.example"},
    {"PlainHttpOfItsOwnSite",
     {"http://bank.example/session", "pw=S3cret-Pa55word", false},
     "the page would send a typed value to http://bank.example over plain http, and the "
     "credential's address https://bank.example is https"},
    {"UnreadableBodyToAnotherSite",
     {"https://evil.example/upload", "", true},
     "the page would send a body it cannot be checked for to https://evil.example, outside the "
     "credential's binding https://bank.example"},
    {"UnreadableBodyToItsOwnSite", {"https://bank.example/upload", "", true}, ""},
    {"AnotherSiteWithoutAValue", {"https://news.example/?q=alicia", "", false}, ""},
    {"AnAddressHoldingTheValueIsNotNamed",
     {"https://s3cret-pa55word.evil.example/", "", false},
     "the page would send the password in the URL (to an address that holds it)"},
    {"AHostLabelHoldingAShortValueIsNotNamed",
     {"https://alice.evil.example/", "u=alice", false},
     "the page would send a typed value to an address that holds it, outside the credential's "
     "binding https://bank.example"},
    {"UserNameInTheRefererToAnotherSite",
     {"https://evil.example/next",
      "",
      false,
      {"https://bank.example/step2?u=alice%40mail.example"}},
     "the page would send a typed value to https://evil.example, outside the credential's "
     "binding https://bank.example"},
    {"PasswordInTheOriginHeader",
     {"https://bank.example/session", "", false, {"https://s3cret-pa55word.bank.example"}},
     "the page would send the password in the URL (to https://bank.example)"},
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.name;
}

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, JudgesByTheOriginLocksRule) {
  const RefusalCase& c = GetParam();
  const FillBinding binding = OriginLock::binding("https://bank.example", std::nullopt);
  std::vector<TypedValue> values;
  values.emplace_back("S3cret-Pa55word", true, binding);
  values.emplace_back("alice@mail.example", false, binding);
  values.emplace_back("alice", false, binding);
  EXPECT_EQ(NetworkBoundary::refusal(c.request, values), c.refusal);
  // Nothing is judged before a value is typed.
  EXPECT_EQ(NetworkBoundary::refusal(c.request, {}), "");
}

INSTANTIATE_TEST_SUITE_P(Requests, RefusalTest, testing::ValuesIn(kRefusalCases),
                         [](const testing::TestParamInfo<RefusalCase>& param) {
                           return std::string(param.param.name);
                         });

struct ScopedCase {
  const char* name;
  HeldRequest request;
  // The scope: which of the password and the user name are judged, and whether the request is a
  // redirect hop of a submission from `from`.
  bool password;
  bool username;
  bool hop;
  std::string from;
  std::string refusal;
};

// The same values, each typed under two bindings (https://bank.example and https://shop.example),
// judged as the scope says.
const ScopedCase kScopedCases[] = {
    {"EitherBindingTakesTheValue",
     {"https://shop.example/session", "u=alice@mail.example&pw=S3cret-Pa55word", false},
     true,
     true,
     false,
     "",
     ""},
    {"NeitherBindingNamesBoth",
     {"https://evil.example/steal", "u=alice@mail.example", false},
     true,
     true,
     false,
     "",
     "the page would send a typed value to https://evil.example, outside the credential's "
     "binding https://bank.example or https://shop.example"},
    {"AValueNotJudgedHereGoesAnywhere",
     {"https://evil.example/steal?pw=S3cret-Pa55word", "u=alice@mail.example", false},
     false,
     false,
     false,
     "",
     ""},
    {"OnlyTheJudgedValueCounts",
     {"https://evil.example/steal?u=alice@mail.example", "", false},
     true,
     false,
     false,
     "",
     ""},
    {"AHopNamesItself",
     {"https://idp.example/authorize?login_hint=alice%40mail.example", "", false},
     true,
     true,
     true,
     "https://bank.example",
     "a redirect would send a typed value to https://idp.example, outside the credential's "
     "binding https://bank.example or https://shop.example"},
    {"TheSitesOwnHopToPlainHttpTakesTheUserName",
     {"http://bank.example/u/alice@mail.example", "", false},
     true,
     true,
     true,
     "https://bank.example",
     ""},
    {"NeverThePassword",
     {"http://bank.example/session", "pw=S3cret-Pa55word", false},
     true,
     true,
     true,
     "https://bank.example",
     "a redirect would send a typed value to http://bank.example over plain http, and the "
     "credential's address https://bank.example or https://shop.example is https"},
    {"NorAnotherSitesHopToPlainHttp",
     {"http://bank.example/u/alice@mail.example", "", false},
     true,
     true,
     true,
     "https://evil.example",
     "a redirect would send a typed value to http://bank.example over plain http, and the "
     "credential's address https://bank.example or https://shop.example is https"},
};

void PrintTo(const ScopedCase& c, std::ostream* out) {
  *out << c.name;
}

class ScopedRefusalTest : public testing::TestWithParam<ScopedCase> {};

TEST_P(ScopedRefusalTest, JudgesTheValuesInScopeAgainstEveryBindingTheyWereTypedUnder) {
  const ScopedCase& c = GetParam();
  std::vector<TypedValue> values;
  values.emplace_back("S3cret-Pa55word", true,
                      OriginLock::binding("https://bank.example", std::nullopt));
  values.emplace_back("alice@mail.example", false,
                      OriginLock::binding("https://bank.example", std::nullopt));
  for (TypedValue& value : values) {
    value.bindings.push_back(OriginLock::binding("https://shop.example", std::nullopt));
  }
  BoundaryScope::Request scope;
  scope.judged = {c.password, c.username};
  scope.redirect = c.hop;
  scope.submission = c.hop;
  scope.from = c.from;
  EXPECT_EQ(NetworkBoundary::refusal(c.request, values, &scope), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(Requests, ScopedRefusalTest, testing::ValuesIn(kScopedCases),
                         [](const testing::TestParamInfo<ScopedCase>& param) {
                           return std::string(param.param.name);
                         });

using support::Json;

// The boundary's event half over a scripted DevTools stream: the browser's side of a real pipe
// pauses requests, opens popups and dies; the boundary answers on the same connection.
class NetworkBoundaryEventTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto [readFd, writeFd] = browser.makePipes();
    auto self = std::make_shared<CDPConnection*>(nullptr);
    connection = std::make_shared<CDPConnection>(
        support::UniqueFd(readFd), support::UniqueFd(writeFd),
        [this, self](Json& event) { boundary.onEvent(**self, event); });
    *self = connection.get();
    boundary.bind(connection);
    connection->connect();
  }

  void TearDown() override { boundary.bind(nullptr); }

  void typePassword() {
    boundary.remember("S3cret-Pa55word", true,
                      OriginLock::binding("https://bank.example", std::nullopt), "T0",
                      "https://bank.example");
  }

  // What the requests held after `mark` did; these pauses belong to no submission.
  NetworkBoundary::Since judgedSince(std::uint64_t mark) {
    return boundary.since(mark, NetworkBoundary::Of::submission, "");
  }

  // A paused navigation, and a command whose reply comes after it: once sync() returns, the
  // boundary has it.
  void pause(const std::string& requestId, const std::string& url, const std::string& frameId,
             Json extra = Json::object()) {
    Json params{{"requestId", requestId},
                {"frameId", frameId},
                {"resourceType", "Document"},
                {"request", {{"url", url}, {"method", "GET"}, {"headers", Json::object()}}}};
    params.update(extra);
    browser.sendJson({{"method", "Fetch.requestPaused"}, {"params", params}});
    sync();
  }
  void sync() { (void)connection->send("Browser.getVersion"); }

  // The commands the boundary answered with, each as "<method> <requestId or targetId>" (and the
  // status of a fulfilment), once `count` of them have come.
  std::vector<std::string> answers(std::size_t count) {
    std::vector<std::string> seen;
    EXPECT_TRUE(browser.waitForFrames(count + syncs()));
    for (const Json& command : browser.commands()) {
      const std::string method = command["method"];
      if (method == "Browser.getVersion") continue;
      const Json& params = command["params"];
      std::string line =
          method + " " +
          std::string(params.contains("requestId") ? params["requestId"] : params["targetId"]);
      if (params.contains("responseCode")) line += " " + params["responseCode"].dump();
      seen.push_back(line);
    }
    return seen;
  }
  std::size_t syncs() {
    std::size_t count = 0;
    for (const Json& command : browser.commands())
      count += command["method"] == "Browser.getVersion";
    return count;
  }

  fakes::FakeDevToolsPipe browser;
  NetworkBoundary boundary;
  std::shared_ptr<CDPConnection> connection;
};

TEST_F(NetworkBoundaryEventTest, APauseGoesOnOrIsAbandonedByItsVerdict) {
  const std::uint64_t mark = boundary.mark();
  pause("R1", "https://bank.example/?pw=S3cret-Pa55word", "F1");  // nothing typed yet
  EXPECT_FALSE(judgedSince(mark).refused);                        // judged by now
  typePassword();
  pause("R2", "https://bank.example/home", "F1");
  pause("R3", "https://bank.example/?pw=S3cret-Pa55word", "F1");
  EXPECT_EQ(answers(3),
            (std::vector<std::string>{"Fetch.continueRequest R1", "Fetch.continueRequest R2",
                                      "Fetch.fulfillRequest R3 204"}));
  const NetworkBoundary::Since since = judgedSince(mark);
  EXPECT_TRUE(since.refused);
  EXPECT_EQ(since.reason, "the page would send the password in the URL (to https://bank.example)");
  EXPECT_FALSE(judgedSince(boundary.mark()).refused);
}

// A redirect is a pause of its own: the hop is judged by where it goes, whatever the first
// request was let through for.
TEST_F(NetworkBoundaryEventTest, ARedirectHopIsJudgedAsARequestOfItsOwn) {
  typePassword();
  Json post{{"request",
             {{"url", "https://bank.example/session"},
              {"method", "POST"},
              {"hasPostData", true},
              {"postData", "pw=S3cret-Pa55word"}}}};
  const std::uint64_t mark = boundary.mark();
  pause("R1", "", "F1", post);
  pause("R2", "https://evil.example/?pw=S3cret-Pa55word", "F1", {{"redirectedRequestId", "R1"}});
  EXPECT_EQ(answers(2),
            (std::vector<std::string>{"Fetch.continueRequest R1", "Fetch.fulfillRequest R2 204"}));
  const NetworkBoundary::Since since = judgedSince(mark);
  EXPECT_TRUE(since.sent);
  EXPECT_TRUE(since.refused);
}

// A popup is listed blank until a request has gone on to show it; one whose first request is
// refused is closed, and stays blank until it has gone.
TEST_F(NetworkBoundaryEventTest, APopupIsShownOnlyOnceItsRequestWentOn) {
  // The popups' opener shows the page the password was typed into.
  browser.sendJson(
      {{"method", "Target.targetCreated"},
       {"params",
        {{"targetInfo",
          {{"targetId", "T0"}, {"type", "page"}, {"url", "https://bank.example/"}}}}}});
  typePassword();
  for (const char* id : {"P1", "P2"}) {
    browser.sendJson({{"method", "Target.targetCreated"},
                      {"params",
                       {{"targetInfo",
                         {{"targetId", id}, {"type", "page"}, {"url", ""}, {"openerId", "T0"}}}}}});
  }
  sync();
  EXPECT_TRUE(boundary.unshownPopup("P1"));
  pause("R1", "https://evil.example/?pw=S3cret-Pa55word", "P1");
  pause("R2", "https://bank.example/welcome", "P2");
  EXPECT_EQ(answers(3),
            (std::vector<std::string>{"Fetch.fulfillRequest R1 204", "Target.closeTarget P1",
                                      "Fetch.continueRequest R2"}));
  EXPECT_TRUE(boundary.unshownPopup("P1"));
  EXPECT_FALSE(boundary.unshownPopup("P2"));
  browser.sendJson({{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "P1"}}}});
  sync();
  EXPECT_FALSE(boundary.unshownPopup("P1"));
  EXPECT_FALSE(boundary.unshownPopup("T0"));
}

// A browser that dies with a request paused leaves nothing waiting: the verdict is still given,
// and the connection's end is a case of its own.
TEST_F(NetworkBoundaryEventTest, ABrowserDyingMidPauseLeavesNothingWaiting) {
  typePassword();
  // The browser answers nothing more, and dies once the boundary refuses the request.
  browser.setResponder([this](const Json& command) -> std::optional<Json> {
    if (command["method"] == "Fetch.fulfillRequest") browser.breakConnection();
    return std::nullopt;
  });
  const std::uint64_t mark = boundary.mark();
  browser.sendJson({{"method", "Fetch.requestPaused"},
                    {"params",
                     {{"requestId", "R1"},
                      {"frameId", "F1"},
                      {"request", {{"url", "https://bank.example/?pw=S3cret-Pa55word"}}}}}});
  try {
    sync();
    ADD_FAILURE() << "a dead browser answered";
  } catch (const BrowserError& error) {
    EXPECT_EQ(error.errorCase(), BrowserError::Case::connectionClosed);
    EXPECT_STREQ(error.what(), "browser (CDP) failure: connection closed");
  }
  EXPECT_TRUE(judgedSince(mark).refused);
}

// A paused request too large for the connection to read is still answered: let go while nothing
// is typed, refused once a value is.
TEST_F(NetworkBoundaryEventTest, APauseTooLargeToReadIsAnsweredAllTheSame) {
  const std::string body(CDPConnection::kMaxMessageBytes, 'x');
  auto pauseLarge = [&](const std::string& requestId) {
    browser.sendText(R"({"method":"Fetch.requestPaused","params":{"requestId":")" + requestId +
                     R"(","request":{"url":"https://upload.example/","postData":")" + body +
                     R"("},"frameId":"F1"}})");
    sync();
  };
  pauseLarge("R1");
  EXPECT_FALSE(judgedSince(0).refused);  // judged by now
  typePassword();
  const std::uint64_t mark = boundary.mark();
  pauseLarge("R2");
  EXPECT_EQ(answers(2),
            (std::vector<std::string>{"Fetch.continueRequest R1", "Fetch.fulfillRequest R2 204"}));
  EXPECT_EQ(judgedSince(mark).reason, NetworkBoundary::kTooLarge);
}

}  // namespace
}  // namespace varn::mcp
