#include "mcp/browser/BoundaryScope.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varn::mcp {
namespace {

using support::Json;

Json target(const std::string& method, const std::string& id, const std::string& url,
            const std::string& opener = "", const std::string& type = "page") {
  Json info{{"targetId", id}, {"type", type}, {"url", url}};
  if (!opener.empty()) info["openerId"] = opener;
  return Json{{"method", method}, {"params", {{"targetInfo", info}}}};
}

Json created(const std::string& id, const std::string& url, const std::string& opener = "") {
  return target("Target.targetCreated", id, url, opener);
}

Json moved(const std::string& id, const std::string& url) {
  return target("Target.targetInfoChanged", id, url);
}

Json frameAttached(const std::string& id, const std::string& parent) {
  return Json{{"method", "Page.frameAttached"},
              {"params", {{"frameId", id}, {"parentFrameId", parent}}}};
}

Json paused(const std::string& requestId, const std::string& frameId, const std::string& url,
            const std::string& redirectedFrom = "", const std::string& networkId = "") {
  Json params{{"requestId", requestId}, {"frameId", frameId}, {"request", {{"url", url}}}};
  if (!redirectedFrom.empty()) params["redirectedRequestId"] = redirectedFrom;
  if (!networkId.empty()) params["networkId"] = networkId;
  return params;
}

// Two values typed into https://a.example in page "P": a password (0) and a user name (1).
class BoundaryScopeTest : public testing::Test {
 protected:
  BoundaryScopeTest() {
    // Tabs open before anything is typed: "Q" of a site where nothing is, "S" of the same origin.
    scope.onEvent(created("P", "https://a.example/login"));
    scope.onEvent(created("Q", "https://news.example/"));
    scope.onEvent(created("S", "https://a.example/account"));
    scope.typed(0, true, "P", "https://a.example");
    scope.typed(1, false, "P", "https://a.example");
  }

  // Which of the two values the request is judged by, as "password,user" flags ("10": only the
  // password); the agent wrote what `written` lists.
  std::string judged(const Json& params, const std::vector<std::size_t>& written = {}) {
    const BoundaryScope::Request request =
        scope.classify(params, 2, [&](std::string_view, std::size_t value) {
          return std::find(written.begin(), written.end(), value) != written.end();
        });
    return std::string(request.judged[0] ? "1" : "0") + (request.judged[1] ? "1" : "0");
  }

  BoundaryScope scope;
};

TEST_F(BoundaryScopeTest, TheHoldersPagesFramesAndPopupsAreJudgedAndNoOtherPage) {
  scope.onEvent(frameAttached("F", "P"));
  scope.onEvent(frameAttached("G", "F"));
  scope.onEvent(created("R", "about:blank", "P"));
  EXPECT_EQ(judged(paused("1", "P", "https://x.example/")), "11");
  EXPECT_EQ(judged(paused("2", "G", "https://x.example/")), "11");
  EXPECT_EQ(judged(paused("3", "R", "https://x.example/")), "11");
  // Another tab of the origin the values were typed into holds them too.
  EXPECT_EQ(judged(paused("4", "S", "https://x.example/")), "11");
  // A site where nothing was typed.
  EXPECT_EQ(judged(paused("5", "Q", "https://x.example/")), "00");
  // A frame never seen: every value; so is the first navigation of a window whose opener the
  // browser does not name, and no later one.
  EXPECT_EQ(judged(paused("6", "unknown", "https://x.example/")), "11");
  scope.onEvent(created("N", "https://x.example/"));
  EXPECT_EQ(judged(paused("7", "N", "https://x.example/?q=1")), "11");
  EXPECT_EQ(judged(paused("8", "N", "https://x.example/?q=2")), "00");
}

TEST_F(BoundaryScopeTest, APopupKeepsTheValuesAfterItsOpenerLeavesAndTheTabDoesNot) {
  scope.onEvent(created("R", "about:blank", "P"));
  scope.onEvent(moved("R", "https://popup.example/"));
  scope.onEvent(moved("P", "https://news.example/"));
  EXPECT_EQ(judged(paused("1", "R", "https://x.example/")), "11");
  // A tab the agent opened elsewhere holds nothing once its holder documents are gone.
  scope.onEvent(moved("S", "https://news.example/"));
  EXPECT_EQ(judged(paused("2", "S", "https://x.example/")), "00");
}

TEST_F(BoundaryScopeTest, TheOpenerOfAPopupTypedIntoIsJudged) {
  scope.onEvent(created("O", "https://portal.example/"));
  scope.onEvent(created("W", "https://sso.example/login", "O"));
  scope.typed(2, true, "W", "https://sso.example");
  const BoundaryScope::Request request =
      scope.classify(paused("1", "O", "https://x.example/"), 3, [](auto, auto) { return false; });
  EXPECT_TRUE(request.judged[2]);
}

TEST_F(BoundaryScopeTest, TheAgentsOwnAddressIsNotJudgedByWhatItWrote) {
  scope.beginOwn("P", "https://b.example/?q=admin");
  // A request of another origin in that tab is not the agent's.
  EXPECT_EQ(judged(paused("1", "P", "https://c.example/?q=admin"), {1}), "11");
  const BoundaryScope::Request own =
      scope.classify(paused("2", "P", "https://b.example/?q=admin"), 2,
                     [](std::string_view url, std::size_t value) {
                       return url.find("admin") != url.npos && value == 1;
                     });
  EXPECT_TRUE(own.own);
  EXPECT_EQ(own.ownTarget, "P");
  EXPECT_FALSE(own.judged[1]);
  // Its hops keep what the agent wrote unjudged; the redirect of a site that holds a value is
  // judged by it, that of another site is not.
  EXPECT_EQ(judged(paused("3", "P", "https://c.example/", "2"), {1}), "10");
  EXPECT_TRUE(scope
                  .classify(paused("4", "P", "https://d.example/", "3"), 2,
                            [](auto, auto) { return false; })
                  .own);
  // Taken once: the next request of that origin is the page's.
  EXPECT_EQ(judged(paused("5", "P", "https://b.example/?q=admin"), {1}), "11");
}

TEST(BoundaryScopeOriginTest, AnOriginAsTheBrowserRequestsIt) {
  EXPECT_EQ(BoundaryScope::originOf("HTTPS://User@Bank.Example:443/x?y#z"), "https://bank.example");
  EXPECT_EQ(BoundaryScope::originOf("http://bank.example:8080/"), "http://bank.example:8080");
  EXPECT_EQ(BoundaryScope::originOf("about:blank"), "");
}

TEST_F(BoundaryScopeTest, AUserNameIsTheSitesOnceItsSubmissionWentThrough) {
  scope.beginSubmission("P");
  const BoundaryScope::Request post = scope.classify(
      paused("1", "P", "https://a.example/session", "", "N1"), 2, [](auto, auto) { return false; });
  EXPECT_TRUE(post.submission);
  EXPECT_EQ(post.submitTarget, "P");
  scope.endSubmission("P", true);
  // After the submission: the site's pages send the user name as they like, never the password.
  EXPECT_EQ(judged(paused("2", "P", "https://chat.example/embed?u=x")), "10");
  // A late hop of the submission, found by its redirected request or its network id, still is.
  EXPECT_EQ(judged(paused("3", "P", "https://idp.example/", "1")), "11");
  EXPECT_EQ(judged(paused("4", "P", "https://idp2.example/", "", "N1")), "11");
  // Typed again, it is judged again until its next submission.
  scope.typed(1, false, "P", "https://a.example");
  EXPECT_EQ(judged(paused("5", "P", "https://chat.example/")), "11");
  // A submission that did not go through releases nothing.
  scope.beginSubmission("P");
  scope.endSubmission("P", false);
  EXPECT_EQ(judged(paused("6", "P", "https://chat.example/")), "11");
}

}  // namespace
}  // namespace varn::mcp
