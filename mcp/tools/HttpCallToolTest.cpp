#include "mcp/tools/HttpCallTool.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/secrets/ResolveError.hpp"
#include "mcp/secrets/ToolError.hpp"
#include "mcp/secrets/testing/ResolveFakes.hpp"
#include "mcp/tools/testing/LocalHttpServer.hpp"
#include "mcp/tools/testing/ScriptedTransport.hpp"

namespace varn::mcp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

const std::string kRef = "varn://work/Api/token";
const std::string kSecret = "s3cret-Value-0042";
using Hosts = std::optional<std::vector<std::string>>;

class HttpCallToolTest : public ::testing::Test {
 protected:
  HttpCallTool tool(bool allowUnbound = false) {
    return HttpCallTool(
        ToolServices{
            .resolver = road.service, .transport = transport, .allowUnboundHttp = allowUnbound},
        "http_call");
  }
  // The vault releases kSecret with this host binding.
  void release(Hosts hosts = std::vector<std::string>{"api.example.com"},
               std::string value = kSecret) {
    road.vault->replies.push_back(
        fakes::resolveReply(VaultDecision::allowed, std::move(value), std::move(hosts)));
  }
  void respond(int status, std::vector<std::pair<std::string, std::string>> headers,
               std::string body) {
    transport->responses.push_back(HTTPResponse{status, std::move(headers), std::move(body)});
  }
  static HttpCallInput injected(std::string url = "https://api.example.com/v1/me") {
    HttpCallInput input{std::move(url), "GET"};
    input.auth_ref = kRef;
    return input;
  }
  // The Authorization field of the one request sent.
  std::optional<std::string> sentAuthorization() const {
    EXPECT_EQ(transport->seen.size(), 1u);
    std::optional<std::string> found;
    for (const auto& [name, value] : transport->seen.at(0).headers) {
      if (name == "Authorization") {
        EXPECT_FALSE(found) << "two Authorization fields";
        found = value;
      }
    }
    return found;
  }
  static void expectNoSecret(const HttpCallOutput& output) {
    EXPECT_THAT(support::dumpCompact(support::encodeRecord(output)), Not(HasSubstr(kSecret)));
  }

  fakes::ResolveRoad road;
  std::shared_ptr<fakes::ScriptedTransport> transport =
      std::make_shared<fakes::ScriptedTransport>();
};

template <typename Error>
void expectThrows(const std::function<void()>& call, const Error& expected) {
  try {
    call();
    FAIL() << "no error, expected: " << expected.what();
  } catch (const Error& error) {
    EXPECT_EQ(error, expected) << error.what();
  }
}

TEST(HttpCallInputTest, DecodesRequiredAndOptionalKeys) {
  auto input = support::decodeRecord<HttpCallInput>(support::Json::parse(
      R"({"url":"https://x.test/","method":"post","headers":{"A":"1"},"body":"","auth_ref":null,
          "auth_scheme":"Token","extra":5})"));
  EXPECT_EQ(input, (HttpCallInput{"https://x.test/", "post",
                                  std::map<std::string, std::string>{{"A", "1"}}, "", std::nullopt,
                                  "Token"}));
  EXPECT_EQ(
      support::dumpCompact(support::encodeRecord(input)),
      R"({"url":"https://x.test/","method":"post","headers":{"A":"1"},"body":"","auth_scheme":"Token"})");
}

TEST(HttpCallInputTest, RejectsMissingAndMistypedKeys) {
  for (const char* text : {R"({"method":"GET"})", R"({"url":"u"})", R"({"url":"u","method":1})",
                           R"({"url":"u","method":"GET","headers":{"A":1}})",
                           R"({"url":"u","method":"GET","headers":["A"]})",
                           R"({"url":"u","method":"GET","auth_ref":7})"}) {
    EXPECT_THROW((void)support::decodeRecord<HttpCallInput>(support::Json::parse(text)),
                 support::JsonDecodeError)
        << text;
  }
}

TEST(HttpCallOutputTest, WritesEveryKeyInOrder) {
  HttpCallOutput output{404, {}, ""};
  EXPECT_EQ(support::dumpCompact(support::encodeRecord(output)),
            R"({"status":404,"headers":{},"body":""})");
  EXPECT_EQ(support::decodeRecord<HttpCallOutput>(
                support::Json::parse(support::dumpCompact(support::encodeRecord(output)))),
            output);
}

struct SchemeCase {
  const char* name;
  std::optional<std::string> scheme;
  std::string expected;
};

class HttpCallSchemeTest : public HttpCallToolTest,
                           public ::testing::WithParamInterface<SchemeCase> {};

TEST_P(HttpCallSchemeTest, WritesTheAuthorizationField) {
  release();
  respond(200, {}, "");
  HttpCallInput input = injected();
  input.auth_scheme = GetParam().scheme;
  (void)tool().run(input);
  EXPECT_EQ(sentAuthorization(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpCallSchemeTest,
                         ::testing::Values(SchemeCase{"Absent", std::nullopt, "Bearer " + kSecret},
                                           SchemeCase{"Empty", "", kSecret},
                                           SchemeCase{"Given", "Token", "Token " + kSecret},
                                           SchemeCase{"Basic", "Basic", "Basic " + kSecret}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(HttpCallToolTest, TheInjectedFieldReplacesTheCallersInAnyLetterCase) {
  release();
  respond(200, {}, "");
  HttpCallInput input = injected();
  input.headers = std::map<std::string, std::string>{{"authorization", "Bearer agent-chosen"},
                                                     {"X-Trace", "7"}};
  (void)tool().run(input);
  EXPECT_EQ(sentAuthorization(), "Bearer " + kSecret);
  EXPECT_THAT(transport->seen.at(0).headers,
              ElementsAre(Pair("X-Trace", "7"), Pair("Authorization", "Bearer " + kSecret)));
}

TEST_F(HttpCallToolTest, WithoutAuthRefTheCallersAuthorizationGoesUnchangedAndIsScrubbed) {
  respond(200, {{"X-Key", "sk-abcdefghijklmnop"}}, "token sk-abcdefghijklmnop");
  HttpCallInput input{"https://api.example.com/", "GET"};
  input.headers = std::map<std::string, std::string>{{"AUTHORIZATION", "Bearer mine"}};
  input.auth_scheme = "Token";  // ignored without auth_ref
  HttpCallOutput output = tool().run(input);
  EXPECT_THAT(transport->seen.at(0).headers, ElementsAre(Pair("AUTHORIZATION", "Bearer mine")));
  EXPECT_EQ(output, (HttpCallOutput{200, {{"X-Key", "[REDACTED]"}}, "token [REDACTED]"}));
  EXPECT_TRUE(road.vault->seen.empty());
}

TEST_F(HttpCallToolTest, ResolvesUnderTheToolNameWithTheHostAsUpstream) {
  release();
  respond(200, {}, "");
  (void)tool().run(injected("https://api.example.com:8443/v1"));
  ASSERT_EQ(road.vault->seen.size(), 1u);
  EXPECT_EQ(road.vault->seen[0], (fakes::ResolveRequest{kRef, false}));
  auto entries = road.audit->all();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].tool, "http_call");
  EXPECT_EQ(entries[0].upstream, "api.example.com");
  EXPECT_EQ(entries[0].decision, "allowed");
}

TEST_F(HttpCallToolTest, AnInjectedCallDropsTheHeadersAndSuppressesTheBody) {
  release();
  respond(201, {{"X-Echo", kSecret}}, "you sent " + kSecret);
  HttpCallOutput output = tool().run(injected());
  EXPECT_EQ(output, (HttpCallOutput{201, {}, std::string(HttpCallTool::suppressedBody)}));
  EXPECT_EQ(HttpCallTool::suppressedBody,
            "[REDACTED: response body suppressed because auth_ref was injected]");
  expectNoSecret(output);
}

TEST_F(HttpCallToolTest, AnInjectedCallWithAnEmptyOrNonTextBodyGivesTheEmptyText) {
  for (const std::string& body : {std::string(""), std::string("caf\xE9")}) {
    release();
    respond(204, {{"X-A", "b"}}, body);
    EXPECT_EQ(tool().run(injected()), (HttpCallOutput{204, {}, ""}));
  }
}

TEST_F(HttpCallToolTest, APlainCallReturnsErrorStatusesWithScrubbedParts) {
  respond(404, {{"Content-Type", "text/plain"}, {"X-Leak", "AKIAABCDEFGHIJKLMNOP here"}},
          "not found: eyJa.eyJb.sig");
  HttpCallOutput output = tool().run(HttpCallInput{"http://localhost:9/x", "GET"});
  EXPECT_EQ(output, (HttpCallOutput{404,
                                    {{"Content-Type", "text/plain"}, {"X-Leak", "[REDACTED] here"}},
                                    "not found: [REDACTED]"}));
}

TEST_F(HttpCallToolTest, APlainCallWithANonTextBodyKeepsItsHeaders) {
  respond(200, {{"X-A", "sk-0123456789"}}, std::string("\xFF\xFE", 2));
  EXPECT_EQ(tool().run(HttpCallInput{"http://localhost/", "GET"}),
            (HttpCallOutput{200, {{"X-A", "[REDACTED]"}}, ""}));
}

TEST_F(HttpCallToolTest, MethodBodyAndTimeoutGoToTheTransportUnchanged) {
  respond(200, {}, "");
  HttpCallInput input{"http://localhost/", "frob"};
  input.body = "caf\xC3\xA9";
  (void)tool().run(input);
  const HTTPRequest& sent = transport->seen.at(0);
  EXPECT_EQ(sent.method, "frob");
  EXPECT_EQ(sent.body, "caf\xC3\xA9");
  EXPECT_EQ(sent.timeout, std::chrono::seconds(60));
  EXPECT_EQ(sent.url.text(), "http://localhost/");
  EXPECT_THAT(sent.headers, IsEmpty());
}

TEST_F(HttpCallToolTest, AHostlessUrlWithoutAuthRefReachesTheTransport) {
  transport->error = std::make_exception_ptr(HTTPClientError("unsupported URL"));
  try {
    (void)tool().run(HttpCallInput{"just/a/path", "GET"});
    FAIL() << "no error";
  } catch (const HTTPClientError& error) {
    EXPECT_STREQ(error.what(), "unsupported URL");
  }
  EXPECT_EQ(transport->seen.size(), 1u);
}

struct ArgumentCase {
  const char* name;
  HttpCallInput input;
  std::string message;
};

class HttpCallArgumentTest : public HttpCallToolTest,
                             public ::testing::WithParamInterface<ArgumentCase> {};

// Each fails before the vault is asked and before anything is sent.
TEST_P(HttpCallArgumentTest, FailsBeforeAnythingHappens) {
  release();
  expectThrows([&] { (void)tool(true).run(GetParam().input); },
               ToolError::invalidArguments(GetParam().message));
  EXPECT_TRUE(road.vault->seen.empty());
  EXPECT_TRUE(transport->seen.empty());
}

HttpCallInput with(std::function<void(HttpCallInput&)> change) {
  HttpCallInput input{"https://api.example.com/", "GET"};
  input.auth_ref = kRef;
  change(input);
  return input;
}

using Headers = std::map<std::string, std::string>;

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpCallArgumentTest,
    ::testing::Values(
        ArgumentCase{"UrlDoesNotParse", with([](auto& i) { i.url = "http://exa mple.com/"; }),
                     "invalid url"},
        ArgumentCase{"EmptyUrl", with([](auto& i) { i.url = ""; }), "invalid url"},
        // A name IDNA refuses has no form libcurl could be handed.
        ArgumentCase{"UrlWhoseHostHasNoAsciiForm",
                     with([](auto& i) { i.url = "http://\u2603.example/"; }), "invalid url"},
        ArgumentCase{"BarePathWithAuthRef", with([](auto& i) { i.url = "/v1/me"; }),
                     "url has no host to bind the credential against"},
        ArgumentCase{"FileUrlWithAuthRef", with([](auto& i) { i.url = "file:///etc/passwd"; }),
                     "url has no host to bind the credential against"},
        ArgumentCase{"MethodWithBlank", with([](auto& i) { i.method = "GET /admin"; }),
                     "method must be an HTTP token"},
        ArgumentCase{"MethodWithLineBreak", with([](auto& i) { i.method = "GET\r\nX: y"; }),
                     "method must be an HTTP token"},
        ArgumentCase{"EmptyMethod", with([](auto& i) { i.method = ""; }),
                     "method must be an HTTP token"},
        ArgumentCase{"HeaderNameWithColon", with([](auto& i) {
                       i.headers = Headers{{"X:Y", "1"}};
                     }),
                     "header names must be HTTP tokens"},
        ArgumentCase{"EmptyHeaderName", with([](auto& i) {
                       i.headers = Headers{{"", "1"}};
                     }),
                     "header names must be HTTP tokens"},
        ArgumentCase{"HeaderValueWithLineBreak", with([](auto& i) {
                       i.headers = Headers{{"X-A", "1\r\nHost: evil"}};
                     }),
                     "header values must not contain CR, LF or NUL"},
        ArgumentCase{"HeaderValueWithNul", with([](auto& i) {
                       i.headers = Headers{{"X-A", std::string("a\0b", 3)}};
                     }),
                     "header values must not contain CR, LF or NUL"},
        ArgumentCase{"HostHeaderWithAuthRef", with([](auto& i) {
                       i.headers = Headers{{"hOsT", "other.example.com"}};
                     }),
                     "the Host header cannot be set when a credential is injected"},
        ArgumentCase{"SchemeWithLineFeed", with([](auto& i) { i.auth_scheme = "Bearer\nX-B:"; }),
                     "auth_scheme must not contain CR, LF or NUL"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct SpellingCase {
  const char* name;
  std::string binding;
  std::string url;
  std::string sentHost;  // the host of the parsed URL libcurl is handed
};

void PrintTo(const SpellingCase& c, std::ostream* out) {
  *out << c.name;
}

class HttpCallHostSpellingTest : public HttpCallToolTest,
                                 public ::testing::WithParamInterface<SpellingCase> {};

std::string handedHost(const HTTPURL& url) {
  char* host = nullptr;
  if (url.handle() == nullptr || curl_url_get(url.handle(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return "(none)";
  std::string out(host);
  curl_free(host);
  return out;
}

// A binding allows its host however either side spells it, and libcurl gets the ASCII form.
TEST_P(HttpCallHostSpellingTest, TheBindingAllowsItsHost) {
  release(std::vector<std::string>{GetParam().binding});
  respond(200, {}, "");
  (void)tool().run(injected(GetParam().url));
  EXPECT_EQ(sentAuthorization(), "Bearer " + kSecret);
  EXPECT_EQ(handedHost(transport->seen.at(0).url), GetParam().sentHost);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpCallHostSpellingTest,
    ::testing::Values(
        SpellingCase{"IPv6Bare", "::1", "http://[::1]/", "[::1]"},
        SpellingCase{"IPv6Bracketed", "[::1]", "http://[::1]:8443/v1", "[::1]"},
        SpellingCase{"IPv6Long", "0:0:0:0:0:0:0:1", "http://[::1]/", "[::1]"},
        SpellingCase{"IPv6LongInTheUrl", " ::1 ", "http://[0:0:0:0:0:0:0:1]/", "[::1]"},
        SpellingCase{"UnicodeBindingAsciiUrl", "b\u00e4nk", "http://xn--bnk-qla/", "xn--bnk-qla"},
        SpellingCase{"AsciiBindingUnicodeUrl", "xn--bnk-qla", "http://b\u00e4nk/", "xn--bnk-qla"},
        SpellingCase{"UnicodeInEitherCase", "B\u00c4NK", "http://b\u00e4nk/", "xn--bnk-qla"},
        SpellingCase{"EscapedUnicodeUrl", "b\u00e4nk", "http://b%C3%A4nk/", "xn--bnk-qla"},
        SpellingCase{"UnicodeName", "api.b\u00e4nk.test", "https://b\u00e4nk.test/",
                     "xn--bnk-qla.test"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(HttpCallToolTest, AnotherHostInAnySpellingIsStillRefused) {
  for (const auto& [binding, url, named] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"::2", "http://[::1]/", "[::1]"},
           {"[::1]", "http://[::1:0]/", "[::1:0]"},
           {"bank", "http://b\u00e4nk/", "b\u00e4nk"},
           {"b\u00e4nk", "http://xn--bnk-pla/", "xn--bnk-pla"}}) {
    SCOPED_TRACE(binding + " " + url);
    release(std::vector<std::string>{binding});
    expectThrows([&] { (void)tool().run(injected(url)); },
                 ResolveError::destinationNotAllowed(kRef, named));
  }
  EXPECT_TRUE(transport->seen.empty());
}

TEST_F(HttpCallToolTest, AFileUrlWithoutAuthRefIsTheTransportsNonHttpResponse) {
  // The real transport, which refuses before touching the file.
  HttpCallTool real(
      ToolServices{.resolver = road.service, .transport = std::make_shared<CurlTransport>()},
      "http_call");
  expectThrows(
      [&] {
        (void)real.run(HttpCallInput{"file:///etc/hostname", "GET"});
      },
      ToolError::upstream("non-http response"));
}

TEST_F(HttpCallToolTest, AUrlTheTransportCannotFetchFailsBeforeAnythingIsResolved) {
  HttpCallTool real(
      ToolServices{.resolver = road.service, .transport = std::make_shared<CurlTransport>()},
      "http_call");
  release();
  try {
    (void)real.run(injected("ftp://api.example.com/v1/me"));
    FAIL() << "no error";
  } catch (const HTTPClientError& error) {
    EXPECT_STREQ(error.what(), "Protocol \"ftp\" not supported");
  }
  EXPECT_TRUE(road.vault->seen.empty());
  EXPECT_TRUE(road.auditWords().empty());
}

TEST_F(HttpCallToolTest, AnUnboundCredentialIsRefusedUnlessTheSwitchIsOn) {
  release(std::nullopt);
  expectThrows([&] { (void)tool(false).run(injected()); },
               ResolveError::unbound(kRef, "http_call", "allowed_hosts"));
  EXPECT_TRUE(transport->seen.empty());

  release(std::nullopt);
  respond(200, {}, "ok");
  EXPECT_EQ(tool(true).run(injected()).body, HttpCallTool::suppressedBody);
  EXPECT_EQ(sentAuthorization(), "Bearer " + kSecret);
}

TEST_F(HttpCallToolTest, AHostOutsideTheBindingIsRefusedWithNothingSent) {
  release(std::vector<std::string>{"api.example.com"});
  expectThrows([&] { (void)tool(true).run(injected("https://API.Evil.test/collect")); },
               ResolveError::destinationNotAllowed(kRef, "API.Evil.test"));
  EXPECT_TRUE(transport->seen.empty());
}

TEST_F(HttpCallToolTest, ARefusalOfTheRoadPassesThroughWithNothingSent) {
  road.vault->replies.push_back(fakes::resolveReply(VaultDecision::refused));
  expectThrows([&] { (void)tool().run(injected()); }, ResolveError::refused(kRef));
  EXPECT_TRUE(transport->seen.empty());
}

TEST_F(HttpCallToolTest, ASecretThatWouldBreakTheHeaderIsNeverSent) {
  for (const std::string& value :
       {kSecret + "\r\nX-Evil: 1", kSecret + "\n", std::string("a\0b", 3)}) {
    release(std::vector<std::string>{"api.example.com"}, value);
    try {
      (void)tool().run(injected());
      FAIL() << "no error";
    } catch (const ToolError& error) {
      EXPECT_EQ(error, ToolError::upstream("the credential's value contains CR, LF or NUL and "
                                           "cannot be sent in a header"));
      EXPECT_THAT(std::string(error.what()), Not(HasSubstr(kSecret)));
    }
  }
  EXPECT_TRUE(transport->seen.empty());
}

TEST_F(HttpCallToolTest, AnOversizedBodyFromAnyTransportFails) {
  respond(200, {}, std::string(HTTPTransport::kMaxBodyBytes + 1, 'a'));
  expectThrows(
      [&] {
        (void)tool().run(HttpCallInput{"http://localhost/", "GET"});
      },
      ToolError::upstream("response body exceeds the 1 MiB limit"));
}

TEST_F(HttpCallToolTest, TheTransportsErrorPassesThroughUnchanged) {
  release();
  transport->error = std::make_exception_ptr(HTTPClientError("Connection refused"));
  EXPECT_THROW((void)tool().run(injected()), HTTPClientError);
}

// Against a real server on loopback, with the real transport.
class HttpCallOverLoopbackTest : public HttpCallToolTest {
 protected:
  HttpCallTool realTool() {
    return HttpCallTool(
        ToolServices{.resolver = road.service, .transport = std::make_shared<CurlTransport>()},
        "http_call");
  }
  void releaseForLoopback() { release(std::vector<std::string>{"127.0.0.1"}); }
};

TEST_F(HttpCallOverLoopbackTest, TheServerReceivesTheCredentialAndTheAgentDoesNot) {
  fakes::LocalHttpServer server([](const fakes::LocalHttpServer::Request& request) {
    return fakes::LocalHttpServer::reply(200,
                                         {{"X-Echo", request.header("Authorization").value_or("")}},
                                         "echo: " + request.header("Authorization").value_or(""));
  });
  releaseForLoopback();
  HttpCallInput input = injected(server.url("/v1/me"));
  input.headers = std::map<std::string, std::string>{{"Authorization", "Basic agent"},
                                                     {"Accept", "application/json"}};
  HttpCallOutput output = realTool().run(input);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kSecret);
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(output, (HttpCallOutput{200, {}, std::string(HttpCallTool::suppressedBody)}));
  expectNoSecret(output);
}

TEST_F(HttpCallOverLoopbackTest, ARedirectToAnotherHostIsNotFollowed) {
  fakes::LocalHttpServer other([](const fakes::LocalHttpServer::Request&) {
    return fakes::LocalHttpServer::reply(200, {}, "captured");
  });
  fakes::LocalHttpServer server([&](const fakes::LocalHttpServer::Request&) {
    return fakes::LocalHttpServer::reply(
        302, {{"Location", "http://localhost:" + std::to_string(other.port()) + "/steal"}},
        "moved");
  });
  releaseForLoopback();
  HttpCallOutput output = realTool().run(injected(server.url("/")));
  EXPECT_EQ(output.status, 302);
  EXPECT_EQ(output.body, HttpCallTool::suppressedBody);
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(HttpCallOverLoopbackTest, AHostOutsideTheBindingSeesNoRequest) {
  fakes::LocalHttpServer server([](const fakes::LocalHttpServer::Request&) {
    return fakes::LocalHttpServer::reply(200, {}, "");
  });
  release(std::vector<std::string>{"api.example.com"});
  expectThrows([&] { (void)realTool().run(injected(server.url("/"))); },
               ResolveError::destinationNotAllowed(kRef, "127.0.0.1"));
  EXPECT_TRUE(server.requests().empty());
}

// The address in each spelling of its binding, through the real transport to a real server.
TEST_F(HttpCallOverLoopbackTest, TheIPv6LoopbackIsReachedUnderEachSpellingOfItsBinding) {
  std::unique_ptr<fakes::LocalHttpServer> server;
  try {
    server = std::make_unique<fakes::LocalHttpServer>(
        [](const fakes::LocalHttpServer::Request& request) {
          return fakes::LocalHttpServer::reply(200, {},
                                               request.header("Authorization").value_or(""));
        },
        fakes::LocalHttpServer::Loopback::ipv6);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "this system has no IPv6 loopback address (::1) to serve on";
  }
  for (const char* binding : {"::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
    SCOPED_TRACE(binding);
    release(std::vector<std::string>{binding});
    EXPECT_EQ(realTool().run(injected(server->url("/v1/me"))),
              (HttpCallOutput{200, {}, std::string(HttpCallTool::suppressedBody)}));
  }
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& request : seen) EXPECT_EQ(request.header("Authorization"), "Bearer " + kSecret);
}

}  // namespace
}  // namespace varn::mcp
