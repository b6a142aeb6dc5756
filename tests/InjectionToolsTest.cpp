// http_call and run_command end to end: a credential from the fake vault (or a handle minted from
// it) injected into a real request to a local HTTP server, or into the environment of a real
// child, under its bindings; what comes back is suppressed or scrubbed. After every test, no
// released value appears in a reply, on standard error or in the audit file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ServerTest.hpp"

namespace varn::tests {
namespace {

const std::string kRef = "varn://local/API/token";
const std::string kSuppressedBody =
    "[REDACTED: response body suppressed because auth_ref was injected]";
const std::string kSuppressedOutput =
    "[REDACTED: command output suppressed because secret refs were injected]";

// One request as the HTTP server received it.
struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;

  // Every value of the field `lowerName`.
  [[nodiscard]] std::vector<std::string> all(const std::string& lowerName) const {
    std::vector<std::string> values;
    for (const auto& [name, value] : headers) {
      if (name == lowerName) values.push_back(value);
    }
    return values;
  }
};

// A minimal HTTP/1.1 server on a free loopback port: one connection at a time, one request per
// connection (head and Content-Length body), answered with the raw bytes the route returns, then
// closed. Raw replies allow bytes no ordinary server sends. Stops and joins when destroyed.
class LoopbackHttpServer final {
 public:
  using Route = std::function<std::string(const SeenRequest&)>;

  explicit LoopbackHttpServer(Route route) : route_(std::move(route)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(std::string("loopback server: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // A whole reply: status line, the fields, Content-Length, Connection: close, the body.
  static std::string reply(int status,
                           const std::vector<std::pair<std::string, std::string>>& fields,
                           const std::string& body) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [name, value] : fields) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return text + body;
  }

 private:
  void serve() {
    while (!stopping_) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (errno == EINTR) continue;
        return;
      }
      handle(connection);
      ::close(connection);
    }
  }

  void handle(int connection) {
    std::string data;
    char buffer[65536];
    std::size_t headEnd = std::string::npos;
    std::size_t needed = std::string::npos;
    while (needed == std::string::npos || data.size() < needed) {
      pollfd p{connection, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return;
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        needed = headEnd + 4 + contentLength(data.substr(0, headEnd));
      }
    }
    SeenRequest request = parse(data.substr(0, headEnd), data.substr(headEnd + 4));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    std::string out = route_(request);
    std::size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(connection, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  static std::size_t contentLength(const std::string& head) {
    SeenRequest parsed = parse(head, "");
    std::vector<std::string> lengths = parsed.all("content-length");
    return lengths.empty() ? 0 : std::stoul(lengths.front());
  }

  static SeenRequest parse(const std::string& head, std::string body) {
    SeenRequest request;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream first(line);
    first >> request.method >> request.target;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    request.body = std::move(body);
    return request;
  }

  Route route_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;  // guarded by mutex_
};

VaultReply allowed(const std::string& value,
                   const std::optional<std::vector<std::string>>& hosts = std::nullopt,
                   const std::optional<std::vector<std::string>>& commands = std::nullopt) {
  Json reply{{"decision", "allowed"}, {"value", value}};
  if (hosts) reply["allowed_hosts"] = *hosts;
  if (commands) reply["allowed_commands"] = *commands;
  return VaultReply::line(reply.dump());
}

std::string unbound(const std::string& ref, bool http) {
  const std::string binding = http ? "allowed_hosts" : "allowed_commands";
  return "error: " + ref + " has no " + binding + " binding, so it can't be injected into " +
         (http ? "http_call" : "run_command") + ". Add one with secret_update(ref, " + binding +
         "=[…]) — or set VARN_ALLOW_UNBOUND_INJECTION=1 on the MCP process to allow unbound "
         "injection.";
}

std::string notAllowed(const std::string& ref, const std::string& destination) {
  return "error: destination '" + destination + "' is not in " + ref +
         "'s allowlist — the credential was NOT sent. Update its binding if this destination is "
         "legitimate.";
}

// The tool output of a successful call, parsed; a failure is recorded otherwise.
Json outputOf(const ToolResult& result, const LeakCheck& leaks) {
  EXPECT_FALSE(result.isError) << leaks.redact(result.text);
  std::optional<Json> parsed = support::parseJson(result.text);
  return parsed ? *parsed : Json::object();
}

class InjectionToolsTest : public ServerTest {
 protected:
  InjectionToolsTest()
      : http([this](const SeenRequest& request) { return route(request); }),
        secret(leaks.secret("tok-9f8e7d6c5b4a39281706")) {}

  std::string route(const SeenRequest& request) {
    const std::string& t = request.target;
    if (t == "/echo") return LoopbackHttpServer::reply(200, {{"X-Seen", "yes"}}, "hello");
    if (t == "/empty") return LoopbackHttpServer::reply(200, {{"X-Seen", "yes"}}, "");
    if (t == "/missing") return LoopbackHttpServer::reply(404, {}, "not here");
    if (t == "/leaky") {
      return LoopbackHttpServer::reply(
          200, {{"X-Key", "key=sk-abcdefghijkl end"}},
          "id AKIAABCDEFGHIJKLMNOP and jwt eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl done");
    }
    if (t == "/binary") return LoopbackHttpServer::reply(200, {{"X-Seen", "yes"}}, "ab\xff\xfe");
    if (t == "/redirect") {
      return LoopbackHttpServer::reply(
          302, {{"Location", "http://localhost:" + std::to_string(http.port()) + "/echo"}}, "");
    }
    return LoopbackHttpServer::reply(500, {}, "no route");
  }

  [[nodiscard]] std::vector<std::string> auditLines() const {
    std::vector<std::string> lines;
    std::ifstream file(home + "/Library/Application Support/Varn/mcp-audit.log");
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  [[nodiscard]] std::map<std::string, std::string> unboundAllowed() const {
    std::map<std::string, std::string> env = defaultEnvironment();
    env["VARN_ALLOW_UNBOUND_INJECTION"] = "1";
    return env;
  }

  // http_call to `path` of the loopback server with `extra` arguments merged in.
  ToolResult httpCall(const std::string& path, Json extra = Json::object()) {
    Json arguments{{"url", http.url(path)}, {"method", "GET"}};
    arguments.update(extra);
    return call("http_call", arguments);
  }

  // Compares without ever printing the secret: the value is redacted in failure output.
  void expectSecretEquals(const std::string& actual, const std::string& expected) {
    EXPECT_TRUE(actual == expected)
        << "got " << leaks.redact(actual) << ", want " << leaks.redact(expected);
  }

  void TearDown() override {
    ServerTest::TearDown();
    EXPECT_TRUE(leaks.absentFrom(auditLines(), "")) << "in the audit file";
  }

  LoopbackHttpServer http;
  const std::string secret;
};

// --- http_call ---

TEST_F(InjectionToolsTest, AuthorizationHeaderAsReceivedForEachScheme) {
  struct Case {
    Json extra;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{{"auth_ref", kRef}}, "Bearer " + secret},
      {{{"auth_ref", kRef}, {"auth_scheme", ""}}, secret},
      {{{"auth_ref", kRef}, {"auth_scheme", "Token"}}, "Token " + secret},
      {{{"auth_ref", kRef}, {"auth_scheme", nullptr}}, "Bearer " + secret},
      // The caller's own Authorization, in any letter case, is replaced.
      {{{"auth_ref", kRef}, {"headers", {{"aUtHoRiZaTiOn", "Basic Y2FsbGVy"}, {"X-A", "1"}}}},
       "Bearer " + secret},
  };
  startVault();
  vault->answer("resolve", allowed(secret, std::vector<std::string>{"127.0.0.1"}));
  startServer();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].extra.dump());
    Json output = outputOf(httpCall("/echo", cases[i].extra), leaks);
    EXPECT_EQ(output,
              (Json{{"status", 200}, {"headers", Json::object()}, {"body", kSuppressedBody}}));
    std::vector<SeenRequest> seen = http.requests();
    ASSERT_EQ(seen.size(), i + 1);
    std::vector<std::string> authorization = seen.back().all("authorization");
    ASSERT_EQ(authorization.size(), 1u);
    expectSecretEquals(authorization[0], cases[i].expected);
  }
  std::vector<std::string> lines = auditLines();
  ASSERT_EQ(lines.size(), cases.size());
  EXPECT_EQ(Json::parse(lines[0]).value("upstream", ""), "127.0.0.1");
  EXPECT_EQ(Json::parse(lines[0]).value("decision", ""), "allowed");
  EXPECT_EQ(Json::parse(lines[0]).value("tool", ""), "http_call");
}

TEST_F(InjectionToolsTest, InjectedCallsKeepOnlyTheStatus) {
  startVault();
  vault->answer("resolve", allowed(secret, std::vector<std::string>{"  127.0.0.1 "}));
  startServer();
  const Json injected{{"auth_ref", kRef}};
  EXPECT_EQ(outputOf(httpCall("/empty", injected), leaks),
            (Json{{"status", 200}, {"headers", Json::object()}, {"body", ""}}));
  EXPECT_EQ(outputOf(httpCall("/binary", injected), leaks),
            (Json{{"status", 200}, {"headers", Json::object()}, {"body", ""}}));
  EXPECT_EQ(outputOf(httpCall("/missing", injected), leaks),
            (Json{{"status", 404}, {"headers", Json::object()}, {"body", kSuppressedBody}}));
  // A redirect to another host is not followed: the credential goes nowhere else.
  Json redirected = outputOf(httpCall("/redirect", injected), leaks);
  EXPECT_EQ(redirected.value("status", 0), 302);
  EXPECT_EQ(redirected.value("headers", Json()), Json::object());
  EXPECT_EQ(http.requests().size(), 4u) << "the redirect was followed";
}

TEST_F(InjectionToolsTest, PlainCallsReturnScrubbedHeadersAndBody) {
  startVault();
  startServer();
  Json leaky =
      outputOf(httpCall("/leaky", {{"headers", {{"Authorization", "Basic cGxhaW4="}}}}), leaks);
  EXPECT_EQ(leaky.value("status", 0), 200);
  EXPECT_EQ(leaky.value("body", ""), "id [REDACTED] and jwt [REDACTED] done");
  Json headers = leaky.value("headers", Json::object());
  bool found = false;
  for (const auto& [name, value] : headers.items()) {
    if (name == "X-Key" || name == "x-key") {
      found = true;
      EXPECT_EQ(value, Json("key=[REDACTED] end"));
    }
    EXPECT_EQ(value.get<std::string>().find("sk-abcdefghijkl"), std::string::npos);
  }
  EXPECT_TRUE(found) << headers.dump();
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(http.requests()[0].all("authorization"), std::vector<std::string>{"Basic cGxhaW4="});

  Json binary = outputOf(httpCall("/binary"), leaks);
  EXPECT_EQ(binary.value("body", "?"), "");
  EXPECT_FALSE(binary.value("headers", Json::object()).empty());
  Json missing = outputOf(httpCall("/missing", {{"method", "get"}, {"body", "x/y"}}), leaks);
  EXPECT_EQ(missing.value("status", 0), 404);
  EXPECT_EQ(missing.value("body", ""), "not here");
  ASSERT_EQ(http.requests().size(), 3u);
  EXPECT_EQ(http.requests()[2].method, "get");
  EXPECT_EQ(http.requests()[2].body, "x/y");
  // auth_scheme alone injects nothing.
  Json schemeOnly = outputOf(httpCall("/echo", {{"auth_scheme", "Token"}}), leaks);
  EXPECT_EQ(schemeOnly.value("body", ""), "hello");
  EXPECT_TRUE(vault->requests().empty());
}

// The request carries the caller's fields, the injected Authorization and what HTTP needs: no
// Content-Type, Accept or Expect of the client library's own.
TEST_F(InjectionToolsTest, OnlyTheCallersFieldsAndTheCredentialAreSent) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const std::string host = "127.0.0.1:" + std::to_string(http.port());
  const std::string body(2000, 'b');  // long enough for a client to want "Expect: 100-continue"
  const std::string length = std::to_string(body.size());
  struct Case {
    Json extra;
    Fields expected;  // sorted by name
  };
  const std::vector<Case> cases{
      {Json::object(), {{"content-length", length}, {"host", host}}},
      {{{"headers", {{"Content-Type", "text/plain"}}}},
       {{"content-length", length}, {"content-type", "text/plain"}, {"host", host}}},
      {{{"auth_ref", kRef}},
       {{"authorization", "Bearer " + secret}, {"content-length", length}, {"host", host}}},
      {{{"auth_ref", kRef}, {"headers", {{"content-type", "application/json"}, {"Accept", "*/*"}}}},
       {{"accept", "*/*"},
        {"authorization", "Bearer " + secret},
        {"content-length", length},
        {"content-type", "application/json"},
        {"host", host}}},
  };
  startVault();
  vault->answer("resolve", allowed(secret, std::vector<std::string>{"127.0.0.1"}));
  startServer();
  for (const Case& c : cases) {
    Json extra = c.extra;
    extra["method"] = "POST";
    extra["body"] = body;
    EXPECT_FALSE(httpCall("/echo", extra).isError);
    Fields seen = http.requests().back().headers;
    std::sort(seen.begin(), seen.end());
    EXPECT_TRUE(seen == c.expected) << leaks.redact(Json(seen).dump()) << " for " << c.extra.dump();
    EXPECT_EQ(http.requests().back().body, body);
  }
}

// A caller's Host would route the credential to another tenant of a shared front end.
TEST_F(InjectionToolsTest, ACallersHostGoesOnlyWithoutACredential) {
  startVault();
  vault->answer("resolve", allowed(secret, std::vector<std::string>{"127.0.0.1"}));
  startServer();
  for (const char* name : {"Host", "host", "HOST"}) {
    EXPECT_EQ(httpCall("/echo", {{"auth_ref", kRef}, {"headers", {{name, "other.example"}}}}),
              (ToolResult{R"(error: invalidArguments("the Host header cannot be set when a )"
                          R"(credential is injected"))",
                          true}));
  }
  EXPECT_TRUE(http.requests().empty()) << "the server saw a request";
  EXPECT_TRUE(vault->requests().empty()) << "the vault was asked";
  EXPECT_FALSE(httpCall("/echo", {{"headers", {{"Host", "other.example"}}}}).isError);
  EXPECT_EQ(http.requests().back().all("host"), std::vector<std::string>{"other.example"});
}

TEST_F(InjectionToolsTest, UnboundCredentialNeedsTheSwitch) {
  for (bool switchOn : {false, true}) {
    SCOPED_TRACE(switchOn ? "VARN_ALLOW_UNBOUND_INJECTION=1" : "switch absent");
    vault.reset();
    startVault();
    vault->answer("resolve", allowed(secret, std::vector<std::string>{" ", ""}));
    std::size_t before = http.requests().size();
    startServer({}, switchOn ? unboundAllowed() : defaultEnvironment());
    ToolResult result = httpCall("/echo", {{"auth_ref", kRef}});
    if (switchOn) {
      EXPECT_EQ(outputOf(result, leaks).value("body", ""), kSuppressedBody);
      ASSERT_EQ(http.requests().size(), before + 1);
      expectSecretEquals(http.requests().back().all("authorization").at(0), "Bearer " + secret);
    } else {
      EXPECT_EQ(result, (ToolResult{unbound(kRef, true), true}));
      EXPECT_EQ(http.requests().size(), before) << "the server saw a request";
    }
    ServerTest::TearDown();
    server.reset();
  }
}

TEST_F(InjectionToolsTest, HostOutsideTheBindingIsRefusedBeforeAnythingIsSent) {
  startVault();
  vault->answer("resolve", allowed(secret, std::vector<std::string>{"example.com"}));
  startServer({}, unboundAllowed());
  EXPECT_EQ(httpCall("/echo", {{"auth_ref", kRef}}),
            (ToolResult{notAllowed(kRef, "127.0.0.1"), true}));
  EXPECT_TRUE(http.requests().empty()) << "the server saw a request";
  std::vector<std::string> lines = auditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Json::parse(lines[0]).value("decision", ""), "allowed");
}

// Every host reaches the loopback server as a proxy, so allowed pairs are seen without any name
// being looked up; a refused pair must reach nobody.
TEST_F(InjectionToolsTest, BindingsAllowTheirTenantOnly) {
  struct Pair {
    std::string binding;
    std::string host;
    bool allowed;
  };
  const std::vector<Pair> pairs{
      {"myproj.supabase.co", "evilproj.supabase.co", false},
      {"supabase.co", "myproj.supabase.co", false},
      {"svc-a.run.app", "svc-b.run.app", false},
      {"mine.vercel.app", "theirs.vercel.app", false},
      {"alice.github.io", "bob.github.io", false},
      {"example.co.uk", "other.co.uk", false},
      {"myproj.supabase.co", "api.myproj.supabase.co", true},
      {"supabase.co", "supabase.co", true},
      {"www.example.com", "api.example.com", true},
      {"www.example.com", "example.com", true},
      {"https://www.example.com/path?q=1", "api.example.com", true},
      {" API.Example.com\t", "api.example.com", true},
      {"shop.example.co.uk", "api.example.co.uk", true},
  };
  startVault();
  std::map<std::string, std::string> env = defaultEnvironment();
  env["http_proxy"] = http.url("");
  startServer({}, env);
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.binding + " -> " + pair.host);
    vault->enqueue(allowed(secret, std::vector<std::string>{pair.binding}));
    const std::size_t before = http.requests().size();
    ToolResult result =
        call("http_call",
             {{"url", "http://" + pair.host + "/p"}, {"method", "GET"}, {"auth_ref", kRef}});
    if (!pair.allowed) {
      EXPECT_EQ(result, (ToolResult{notAllowed(kRef, pair.host), true}));
      EXPECT_EQ(http.requests().size(), before) << "the credential was sent";
      continue;
    }
    EXPECT_EQ(outputOf(result, leaks).value("body", ""), kSuppressedBody);
    ASSERT_EQ(http.requests().size(), before + 1);
    EXPECT_EQ(http.requests().back().target, "http://" + pair.host + "/p");
    expectSecretEquals(http.requests().back().all("authorization").at(0), "Bearer " + secret);
  }
}

// A "tools/call" line whose arguments are `fields` and, under `key`, the JSON text `value`.
std::string callLine(int id, const std::string& tool, const Json& fields, const std::string& key,
                     const std::string& value) {
  std::string arguments = fields.dump();
  arguments.pop_back();
  if (arguments.size() > 1) arguments += ",";
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
         "\"" + key + "\":" + value + "}}}";
}

// Shaped floods: lines of a few MB made of tiny texts, far heavier once parsed than they are long,
// each refused with a clear error before anything is sent (no vault request, no HTTP request); a
// ping that carries such a list is answered, and so is the call after a vault reply past its cap.
TEST_F(InjectionToolsTest, ShapedFloodsGetAClearErrorAndNothingIsSent) {
  // Lines and replies this large take a loaded machine under a sanitizer minutes; the guard only
  // ends a run that hangs.
  constexpr std::chrono::minutes kHeavyGuard{5};
  startVault();
  vault->answer("list", VaultReply::line("[" + std::string(64 << 20, ' ') + "]"));
  startServer();
  std::string texts = "[";
  for (int i = 0; i < 1'000'000; ++i) texts += "\"a\",";
  texts.back() = ']';
  std::string members = "{";
  for (int i = 0; i < 600'000; ++i) members += "\"h" + std::to_string(i) + "\":\"\",";
  members.back() = '}';
  const Json created{
      {"name", "n"}, {"field_label", "f"}, {"value", "v"}, {"kind", "k"}, {"ai_access", "a"}};
  const Json httpArguments{{"url", http.url("/echo")}, {"method", "GET"}, {"auth_ref", kRef}};
  const std::vector<std::tuple<std::string, Json, std::string, const std::string*>> floods{
      {"secret_create", created, "allowed_hosts", &texts},
      {"secret_create", created, "allowed_commands", &texts},
      {"secret_update", {{"ref", kRef}}, "allowed_hosts", &texts},
      {"run_command", Json::object(), "argv", &texts},
      {"run_command", {{"argv", {"env"}}}, "env_refs", &members},
      {"http_call", httpArguments, "headers", &members},
  };
  const std::regex tooLarge(
      R"(error: invalidArguments\("the call is too large: its message would take about [0-9]+ )"
      R"(bytes once read, more than the 53687091 bytes a call may take"\))");
  int id = 100;
  for (const auto& [tool, fields, key, value] : floods) {
    ASSERT_TRUE(server->sendLine(callLine(++id, tool, fields, key, *value), kHeavyGuard));
    std::optional<std::string> line = server->readLine(kHeavyGuard);
    std::optional<ToolResult> result = toolResult(parseReply(line.value_or("{}")).value_or(Json()));
    ASSERT_TRUE(result) << tool << " " << key;
    EXPECT_TRUE(result->isError && std::regex_match(result->text, tooLarge))
        << tool << " " << key << ": " << result->text;
  }
  ASSERT_TRUE(server->sendLine(
      R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"p":)" + texts + "}}", kHeavyGuard));
  EXPECT_EQ(parseReply(server->readLine(kHeavyGuard).value_or("{}")),
            (Json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", Json::object()}}));
  EXPECT_TRUE(vault->requests().empty()) << "a refused call reached the vault";
  EXPECT_TRUE(http.requests().empty()) << "a refused call reached the HTTP server";

  ASSERT_TRUE(server->sendLine(toolsCall(8, "secret_list", Json::object())));
  EXPECT_EQ(
      toolResult(parseReply(server->readLine(kHeavyGuard).value_or("{}")).value_or(Json())),
      (ToolResult{R"(error: upstream("the vault reply is longer than 67108864 bytes"))", true}));
  expectCleanExit();
}

TEST_F(InjectionToolsTest, UrlsWithoutHostAndNonHttpSchemes) {
  startVault();
  startServer();
  EXPECT_EQ(
      call("http_call", {{"url", "/just/a/path"}, {"method", "GET"}, {"auth_ref", kRef}}),
      (ToolResult{R"(error: invalidArguments("url has no host to bind the credential against"))",
                  true}));
  EXPECT_EQ(
      call("http_call", {{"url", "file:///etc/hostname"}, {"method", "GET"}, {"auth_ref", kRef}}),
      (ToolResult{R"(error: invalidArguments("url has no host to bind the credential against"))",
                  true}));
  EXPECT_EQ(call("http_call", {{"url", "file:///etc/hostname"}, {"method", "GET"}}),
            (ToolResult{R"(error: upstream("non-http response"))", true}));
  ToolResult pathOnly = call("http_call", {{"url", "/just/a/path"}, {"method", "GET"}});
  EXPECT_TRUE(pathOnly.isError) << pathOnly.text;
  EXPECT_TRUE(vault->requests().empty()) << "the vault was asked";
}

TEST_F(InjectionToolsTest, MintedHandleCarriesTheBindingsIntoBothTools) {
  startVault();
  vault->answer("resolve", allowed(secret, std::vector<std::string>{"127.0.0.1"},
                                   std::vector<std::string>{"/bin/sh"}));
  startServer();
  ToolResult minted =
      call("mint_token", {{"root_ref", kRef}, {"scope", "deploy"}, {"ttl_seconds", 300}});
  const std::string handle = outputOf(minted, leaks).value("handle", "");
  ASSERT_EQ(handle.rfind("varnh_", 0), 0u) << minted.text;

  EXPECT_EQ(outputOf(httpCall("/echo", {{"auth_ref", handle}}), leaks).value("body", ""),
            kSuppressedBody);
  ASSERT_EQ(http.requests().size(), 1u);
  expectSecretEquals(http.requests()[0].all("authorization").at(0), "Bearer " + secret);
  // The binding travels with the handle.
  EXPECT_EQ(call("http_call", {{"url", "http://localhost:" + std::to_string(http.port()) + "/echo"},
                               {"method", "GET"},
                               {"auth_ref", handle}}),
            (ToolResult{notAllowed(handle, "localhost"), true}));

  const std::string file = dir.file("seen");
  Json output =
      outputOf(call("run_command", {{"argv", {"/bin/sh", "-c", "printf %s \"$TOKEN\" > " + file}},
                                    {"env_refs", {{"TOKEN", handle}}}}),
               leaks);
  EXPECT_EQ(output, (Json{{"exit", 0}, {"stdout", ""}, {"stderr", ""}}));
  std::ifstream in(file);
  std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  expectSecretEquals(seen, secret);
  EXPECT_EQ(call("run_command", {{"argv", {"/usr/bin/env"}}, {"env_refs", {{"T", handle}}}}),
            (ToolResult{notAllowed(handle, "/usr/bin/env"), true}));
  EXPECT_EQ(vault->requests().size(), 1u) << "handles are never sent to the vault";

  std::vector<std::string> lines = auditLines();
  ASSERT_EQ(lines.size(), 5u);
  Json redeemed = Json::parse(lines[1]);
  EXPECT_EQ(redeemed.value("decision", ""), "handle_redeemed");
  EXPECT_EQ(redeemed.value("ref", ""), handle);
  EXPECT_EQ(redeemed.value("upstream", ""), "127.0.0.1");
  Json command = Json::parse(lines[3]);
  EXPECT_EQ(command.value("tool", ""), "run_command");
  EXPECT_EQ(command.value("upstream", ""), "/bin/sh -c printf %s \"$TOKEN\" > " + file);
  EXPECT_NE(lines[3].find(R"("upstream":"\/bin\/sh -c)"), std::string::npos) << lines[3];
}

// --- run_command ---

TEST_F(InjectionToolsTest, ChildSeesTheInjectedValueEvenUnderAnExistingName) {
  startVault();
  vault->answer("resolve", allowed(secret, std::nullopt, std::vector<std::string>{"/bin/sh"}));
  startServer();
  for (const std::string name : {"API_TOKEN", "PATH", "HOME"}) {
    SCOPED_TRACE(name);
    const std::string file = dir.file("seen-" + name);
    Json output =
        outputOf(call("run_command",
                      {{"argv",
                        {"/bin/sh", "-c",
                         "printf %s \"$" + name + "\" > " + file + "; echo out; echo err >&2"}},
                       {"env_refs", {{name, kRef}}}}),
                 leaks);
    EXPECT_EQ(output,
              (Json{{"exit", 0}, {"stdout", kSuppressedOutput}, {"stderr", kSuppressedOutput}}));
    std::ifstream in(file);
    std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expectSecretEquals(seen, secret);
  }
  // Only the stream that carried something is replaced.
  EXPECT_EQ(outputOf(call("run_command",
                          {{"argv", {"/bin/sh", "-c", "echo out"}}, {"env_refs", {{"T", kRef}}}}),
                     leaks),
            (Json{{"exit", 0}, {"stdout", kSuppressedOutput}, {"stderr", ""}}));
  // The same reference under two names is resolved once.
  std::size_t before = vault->requests().size();
  EXPECT_FALSE(call("run_command",
                    {{"argv", {"/bin/sh", "-c", "true"}}, {"env_refs", {{"A", kRef}, {"B", kRef}}}})
                   .isError);
  EXPECT_EQ(vault->requests().size(), before + 1);
}

TEST_F(InjectionToolsTest, PlainOutputIsScrubbedAndTheEnvironmentIsTheServers) {
  startVault();
  startServer();
  Json output = outputOf(
      call(
          "run_command",
          {{"argv", {"/bin/sh", "-c", "echo key sk-abcdefghijkl; echo AKIAABCDEFGHIJKLMNOP >&2"}}}),
      leaks);
  EXPECT_EQ(output,
            (Json{{"exit", 0}, {"stdout", "key [REDACTED]\n"}, {"stderr", "[REDACTED]\n"}}));
  Json env = outputOf(
      call("run_command", {{"argv", {"/usr/bin/env"}}, {"env_refs", Json::object()}}), leaks);
  EXPECT_NE(env.value("stdout", "").find("HOME=" + home + "\n"), std::string::npos)
      << env.value("stdout", "");
  EXPECT_NE(env.value("stdout", "").find("VARN_SOCKET=" + socketPath + "\n"), std::string::npos);
  Json bad =
      outputOf(call("run_command", {{"argv", {"/bin/sh", "-c", "printf 'a\\377b'"}}}), leaks);
  EXPECT_EQ(bad.value("stdout", "?"), "");
  EXPECT_TRUE(vault->requests().empty());
}

TEST_F(InjectionToolsTest, ExitCodesAndSignalNumbers) {
  struct Case {
    std::string script;
    int exit;
  };
  const std::vector<Case> cases{{"exit 0", 0},         {"exit 3", 3},        {"exit 255", 255},
                                {"kill -TERM $$", 15}, {"kill -KILL $$", 9}, {"kill -INT $$", 2},
                                {"kill -PIPE $$", 13}};
  startVault();
  startServer();
  for (const Case& c : cases) {
    EXPECT_EQ(outputOf(call("run_command", {{"argv", {"/bin/sh", "-c", c.script}}}), leaks),
              (Json{{"exit", c.exit}, {"stdout", ""}, {"stderr", ""}}))
        << c.script;
  }
}

TEST_F(InjectionToolsTest, BothStreamsAreDrainedTogetherAndCapped) {
  startVault();
  startServer();
  // 900 KiB to standard error before anything on standard output: no stall.
  Json output = outputOf(
      call("run_command",
           {{"argv", {"/bin/sh", "-c", "head -c 921600 /dev/zero | tr '\\0' e >&2; echo done"}}}),
      leaks);
  EXPECT_EQ(output.value("stdout", ""), "done\n");
  EXPECT_EQ(output.value("stderr", "").size(), 921600u);
  // Megabytes past the per-stream cap end the call with an upstream error, after the child ran out.
  ToolResult huge =
      call("run_command",
           {{"argv", {"/bin/sh", "-c", "head -c 4000000 /dev/zero | tr '\\0' e >&2; echo done"}}});
  EXPECT_TRUE(huge.isError);
  EXPECT_EQ(huge.text.rfind("error: upstream(", 0), 0u) << huge.text.substr(0, 200);
  EXPECT_LT(huge.text.size(), 300u) << "the output was quoted";
}

TEST_F(InjectionToolsTest, ChildStartsWithEmptyInputOnlyThreeDescriptorsAndDefaultSignals) {
  startVault();
  startServer();
  EXPECT_EQ(outputOf(call("run_command", {{"argv", {"/bin/sh", "-c", "cat; echo eof"}}}), leaks),
            (Json{{"exit", 0}, {"stdout", "eof\n"}, {"stderr", ""}}));
  EXPECT_EQ(outputOf(call("run_command",
                          {{"argv", {"/bin/sh", "-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0"}}}),
                     leaks),
            (Json{{"exit", 0}, {"stdout", "0\n1\n2\n/dev/null\n"}, {"stderr", ""}}));
  Json status =
      outputOf(call("run_command",
                    {{"argv", {"/usr/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}}}),
               leaks);
  std::istringstream lines(status.value("stdout", ""));
  int checked = 0;
  for (std::string line; std::getline(lines, line);) {
    std::size_t colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    unsigned long long mask = std::stoull(line.substr(colon + 1), nullptr, 16);
    const unsigned long long watched = (1ull << (2 - 1)) | (1ull << (13 - 1)) | (1ull << (15 - 1));
    EXPECT_EQ(mask & watched, 0u) << line;
    ++checked;
  }
  EXPECT_EQ(checked, 2) << status.dump();
}

TEST_F(InjectionToolsTest, StartFailuresAndRefusals) {
  startVault();
  vault->answer("resolve", allowed(secret, std::nullopt, std::vector<std::string>{"/usr/bin/git"}));
  startServer();
  EXPECT_EQ(call("run_command", {{"argv", Json::array()}, {"env_refs", {{"T", kRef}}}}),
            (ToolResult{R"(error: invalidArguments("argv must not be empty"))", true}));
  ToolResult missing = call("run_command", {{"argv", {dir.file("no-such-program")}}});
  EXPECT_TRUE(missing.isError);
  EXPECT_EQ(missing.text.rfind("error: ", 0), 0u);
  ToolResult bare = call("run_command", {{"argv", {"sh", "-c", "true"}}});
  EXPECT_TRUE(bare.isError) << "no PATH search: " << bare.text;
  ToolResult noCwd =
      call("run_command", {{"argv", {"/bin/sh", "-c", "true"}}, {"cwd", dir.file("gone")}});
  EXPECT_TRUE(noCwd.isError) << noCwd.text;
  EXPECT_EQ(
      outputOf(call("run_command", {{"argv", {"/bin/sh", "-c", "pwd"}}, {"cwd", home}}), leaks)
          .value("stdout", ""),
      home + "\n");
  EXPECT_TRUE(vault->requests().empty());
  // Names that would corrupt the child's environment are refused before the vault is asked.
  for (const std::string& name :
       {std::string(""), std::string("LD_PRELOAD=./x.so:"), std::string("A\0B", 3)}) {
    ToolResult refused =
        call("run_command", {{"argv", {"/usr/bin/git"}}, {"env_refs", {{name, kRef}}}});
    EXPECT_EQ(refused.text.rfind("error: invalidArguments(", 0), 0u) << refused.text;
  }
  EXPECT_TRUE(vault->requests().empty());
  EXPECT_EQ(call("run_command", {{"argv", {"/bin/sh", "-c", "true"}}, {"env_refs", {{"T", kRef}}}}),
            (ToolResult{notAllowed(kRef, "/bin/sh"), true}));
  EXPECT_EQ(vault->requests().size(), 1u);
}

TEST_F(InjectionToolsTest, UnboundCommandCredentialNeedsTheSwitch) {
  for (bool switchOn : {false, true}) {
    SCOPED_TRACE(switchOn ? "VARN_ALLOW_UNBOUND_INJECTION=1" : "switch absent");
    vault.reset();
    startVault();
    vault->answer("resolve", allowed(secret, std::vector<std::string>{"127.0.0.1"}));
    startServer({}, switchOn ? unboundAllowed() : defaultEnvironment());
    ToolResult result =
        call("run_command", {{"argv", {"/bin/sh", "-c", "echo hi"}}, {"env_refs", {{"T", kRef}}}});
    if (switchOn) {
      EXPECT_EQ(outputOf(result, leaks),
                (Json{{"exit", 0}, {"stdout", kSuppressedOutput}, {"stderr", ""}}));
    } else {
      EXPECT_EQ(result, (ToolResult{unbound(kRef, false), true}));
    }
    ServerTest::TearDown();
    server.reset();
  }
}

// --- list and map arguments ---

// A list or map argument longer than a real call needs is refused by name, with its limit, before
// the vault or the HTTP server hears of the call; at its limit it is taken.
TEST_F(InjectionToolsTest, ListArgumentsOverTheirLimitAreRefusedBeforeAnythingIsAsked) {
  startVault();
  vault->answer("secret_update", VaultReply::line(R"({"error":"unexpected"})"));
  startServer({}, unboundAllowed());
  auto texts = [](std::size_t count, const std::string& first = "x") {
    Json list = Json::array({first});
    while (list.size() < count) list.push_back("x");
    return list;
  };
  auto fields = [](std::size_t count) {
    Json object = Json::object();
    for (std::size_t i = 0; i < count; ++i) object["F" + std::to_string(i)] = "v";
    return object;
  };
  const struct {
    const char* tool;
    Json arguments;
    const char* refusal;
  } cases[] = {
      {"http_call",
       {{"url", http.url("/echo")},
        {"method", "GET"},
        {"headers", fields(100'000)},
        {"auth_ref", kRef}},
       "argument headers holds more than 256 entries"},
      {"run_command",
       {{"argv", texts(4097, "/bin/true")}},
       "argument argv holds more than 4096 entries"},
      {"run_command",
       {{"argv", texts(1, "/bin/true")}, {"env_refs", fields(257)}},
       "argument env_refs holds more than 256 entries"},
      {"secret_create",
       {{"name", "n"},
        {"field_label", "f"},
        {"value", "v"},
        {"kind", "k"},
        {"ai_access", "injectable"},
        {"allowed_hosts", texts(257)}},
       "argument allowed_hosts holds more than 256 entries"},
      {"secret_update",
       {{"ref", kRef}, {"allowed_commands", texts(257)}},
       "argument allowed_commands holds more than 256 entries"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.tool, c.arguments),
              (ToolResult{"error: invalidArguments(\"" + std::string(c.refusal) + "\")", true}))
        << c.tool;
  }
  EXPECT_TRUE(vault->requests().empty()) << "the vault was asked";
  EXPECT_TRUE(http.requests().empty()) << "the server saw a request";

  EXPECT_EQ(outputOf(call("run_command", {{"argv", texts(4096, "/bin/true")}}), leaks)["exit"], 0);
  EXPECT_EQ(call("secret_update", {{"ref", kRef}, {"allowed_commands", texts(256)}}),
            (ToolResult{"error: upstream(\"unexpected\")", true}));
}

}  // namespace
}  // namespace varn::tests
