#pragma once

// What the browser benchmarks share: the floor (Debian's Chromium started by the benchmark itself,
// with the flags the server uses, and driven over its own DevTools pipe without MCP), timing
// helpers, and one tool call on the server.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/browser/BrowserSwitches.hpp"
#include "tests/support/BrowserKit.hpp"
#include "tests/support/JsonRpc.hpp"
#include "tests/support/ServerProcess.hpp"
#include "tests/support/TempDir.hpp"

extern char** environ;

namespace varn::bench {

using Clock = std::chrono::steady_clock;
using tests::Json;
using tests::ServerProcess;

// The floor polls its browser this often while it starts and while a page loads.
constexpr auto kFloorPoll = std::chrono::milliseconds(10);
// How long the floor waits for a reply, a tab or a page before it stops, saying what it waited for.
constexpr auto kFloorPatience = std::chrono::seconds(60);

inline double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The floor's browser: started as the server starts it (without setpriv, which is part of the
// server's cost), its pipe on descriptors 3 and 4; ready once it answers Browser.getVersion.
class FloorBrowser {
 public:
  FloorBrowser(const std::string& wrapper, const std::string& profile) {
    std::vector<std::string> args = {wrapper, "--remote-debugging-pipe",
                                     "--user-data-dir=" + profile};
    args.insert(args.end(), std::begin(mcp::kBrowserSwitches), std::end(mcp::kBrowserSwitches));
    args.push_back("--headless=new");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int commands[2];
    int replies[2];
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "floor: pipe failed\n");
      std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
    posix_spawn_file_actions_adddup2(&actions, replies[1], 4);
    // As the server gives its browser: a temporary folder, a home and XDG folders in the profile.
    const std::string home = profile + "/home";
    std::vector<std::string> own = {"TMPDIR=" + profile, "HOME=" + home};
    for (const auto& [name, below] : mcp::kBrowserHomeFolders) {
      own.push_back(std::string(name) + "=" + home + "/" + below);
    }
    std::vector<std::string> environment = own;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const std::string name = text.substr(0, text.find('=') + 1);
      if (std::none_of(own.begin(), own.end(),
                       [&](const std::string& set) { return set.rfind(name, 0) == 0; })) {
        environment.push_back(text);
      }
    }
    std::filesystem::create_directories(home);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const Clock::time_point begin = Clock::now();
    if (posix_spawn(&pid_, wrapper.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      std::fprintf(stderr, "floor: spawn failed\n");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(commands[0]);
    close(replies[1]);
    out_ = commands[1];
    in_ = replies[0];
    send("Browser.getVersion");
    startMs_ = millis(Clock::now() - begin);
  }
  ~FloorBrowser() {
    close(out_);
    close(in_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  FloorBrowser(const FloorBrowser&) = delete;
  FloorBrowser& operator=(const FloorBrowser&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] double startMs() const { return startMs_; }
  // The commands sent so far.
  [[nodiscard]] int commands() const { return lastId_; }

  // One command over the pipe; waits for its reply, at most kFloorPatience, skipping events and
  // letting go every request the browser holds (see floorHoldDocuments).
  Json send(const std::string& method, const Json& params = Json::object(),
            const std::string& sessionId = "") {
    const int id = post(method, params, sessionId);
    const Clock::time_point deadline = Clock::now() + kFloorPatience;
    for (;;) {
      const std::size_t nul = inbox_.find('\0', scanned_);
      if (nul == std::string::npos) {
        scanned_ = inbox_.size();
        receive(deadline, method);
        continue;
      }
      const std::string_view text(inbox_.data(), nul);
      if (text.rfind(kPausedPrefix, 0) == 0) {
        continueRequest(text);
      } else {
        Json message = Json::parse(text);
        if (message.value("id", 0) == id) {
          discard(nul);
          return message.value("result", Json::object());
        }
        if (message.value("method", "") == "Fetch.requestPaused") {  // written in another order
          letGo(message["params"].value("requestId", ""), message.value("sessionId", ""));
        }
      }
      discard(nul);
    }
  }

  // The requests held and let go so far.
  [[nodiscard]] int held() const { return held_; }

 private:
  // A held request's event, as Chromium writes it: the method first, then its parameters with the
  // request's id first, the session's id last.
  static constexpr std::string_view kPausedPrefix = R"({"method":"Fetch.requestPaused")";

  // Writes a command without waiting for its reply; its id.
  int post(const std::string& method, const Json& params, const std::string& sessionId) {
    Json command{{"id", ++lastId_}, {"method", method}, {"params", params}};
    if (!sessionId.empty()) command["sessionId"] = sessionId;
    const std::string bytes = command.dump() + std::string(1, '\0');
    for (std::size_t written = 0; written < bytes.size();) {
      const ssize_t n = write(out_, bytes.data() + written, bytes.size() - written);
      if (n <= 0) {
        std::fprintf(stderr, "floor: write failed\n");
        std::exit(1);
      }
      written += static_cast<std::size_t>(n);
    }
    return lastId_;
  }

  // Appends what the pipe holds to the inbox, waiting until `deadline` at most.
  void receive(Clock::time_point deadline, const std::string& awaited) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{in_, POLLIN, 0};
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) {
      std::fprintf(stderr, "floor: no reply to %s in %lld s (%zu bytes unread, %d requests held)\n",
                   awaited.c_str(), static_cast<long long>(kFloorPatience.count()), inbox_.size(),
                   held_);
      std::exit(1);
    }
    const ssize_t n = read(in_, buffer_.data(), buffer_.size());
    if (n <= 0) {
      std::fprintf(stderr, "floor: the browser ended its pipe\n");
      std::exit(1);
    }
    inbox_.append(buffer_.data(), static_cast<std::size_t>(n));
  }

  // Drops the inbox's first message, which ends at `nul`.
  void discard(std::size_t nul) {
    inbox_.erase(0, nul + 1);
    scanned_ = 0;
  }

  // Lets a held request go on unchanged, reading only the two ids from its event (a body of
  // megabytes stays unparsed: the floor does not judge). Ids are quoted strings, so their keys
  // cannot stand unescaped inside a value.
  void continueRequest(std::string_view event) {
    const auto quoted = [&](std::size_t key, std::size_t length) {
      const std::size_t begin = key + length;
      return std::string(event.substr(begin, event.find('"', begin) - begin));
    };
    constexpr std::string_view kRequest = R"("requestId":")";
    constexpr std::string_view kSession = R"("sessionId":")";
    const std::size_t request = event.find(kRequest);
    const std::size_t session = event.rfind(kSession);
    if (request == std::string_view::npos) {
      std::fprintf(stderr, "floor: a held request without its id\n");
      std::exit(1);
    }
    letGo(quoted(request, kRequest.size()),
          session == std::string_view::npos ? "" : quoted(session, kSession.size()));
  }

  void letGo(const std::string& requestId, const std::string& sessionId) {
    ++held_;
    post("Fetch.continueRequest", {{"requestId", requestId}}, sessionId);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int lastId_ = 0;
  int held_ = 0;
  std::string inbox_;
  std::size_t scanned_ = 0;  // the inbox's bytes already searched for a message's end
  std::vector<char> buffer_ = std::vector<char>(std::size_t{1} << 20);
  double startMs_ = 0;
};

// The floor's DevTools client is its browser's own pipe.
using RawDevTools = FloorBrowser;

// A flat session on the floor browser's first tab, with the Page domain enabled. The tab may be
// listed a moment after the endpoint answers.
inline std::string floorPageSession(RawDevTools& devtools) {
  std::string target;
  const Clock::time_point deadline = Clock::now() + kFloorPatience;
  while (target.empty()) {
    for (const Json& info :
         devtools.send("Target.getTargets").value("targetInfos", Json::array())) {
      if (info.value("type", "") == "page") target = info.value("targetId", "");
    }
    if (!target.empty()) break;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "floor: the browser listed no tab\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(kFloorPoll);
  }
  const std::string session =
      devtools.send("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})
          .value("sessionId", "");
  devtools.send("Page.enable", Json::object(), session);
  return session;
}

// Holds every document request of the session's page until the floor lets it go, as the server
// holds them to judge them: Chromium's own cost of a held navigation is then part of the floor.
inline void floorHoldDocuments(RawDevTools& devtools, const std::string& session) {
  const Json pattern = {
      {"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}};
  devtools.send("Fetch.enable", {{"patterns", Json::array({pattern})}}, session);
}

// Polls until the page's document at `url` is complete, at most kFloorPatience.
inline void floorAwaitPage(RawDevTools& devtools, const std::string& session,
                           const std::string& url) {
  const Json probe = {{"expression", "document.readyState + ' ' + location.href"},
                      {"returnByValue", true}};
  const Clock::time_point deadline = Clock::now() + kFloorPatience;
  for (;;) {
    const Json result = devtools.send("Runtime.evaluate", probe, session).value("result", Json());
    const Json value = result.is_object() ? result.value("value", Json()) : Json();
    if (value == "complete " + url) return;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "floor: waited for %s, the page is at %s\n", url.c_str(),
                   value.dump().c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(kFloorPoll);
  }
}

// Navigates the page session and polls until the new document is complete.
inline double floorNavigate(RawDevTools& devtools, const std::string& session,
                            const std::string& url) {
  const Clock::time_point begin = Clock::now();
  devtools.send("Page.navigate", {{"url", url}}, session);
  floorAwaitPage(devtools, session, url);
  return millis(Clock::now() - begin);
}

// A browser benchmark's scratch folder: the Chromium wrapper, a TMPDIR and a home in it.
struct BrowserScratch {
  tests::TempDir dir;
  std::string wrapper = tests::writeChromiumWrapper(dir.path());
  std::string tmp = dir.makeFolder("t");
  std::string home = dir.makeFolder("h");

  // varn-mcp with its browser (on its pipe alone, unless `args` asks for a port) and its vault at
  // `socket`; the browser is started through `browser` when given, else through the wrapper.
  [[nodiscard]] ServerProcess server(const std::string& binary, const std::string& socket,
                                     const std::string& browser = "",
                                     const std::vector<std::string>& args = {}) const {
    return ServerProcess(binary, args,
                         {{"HOME", home},
                          {"VARN_SOCKET", socket},
                          {"PATH", "/usr/bin:/bin"},
                          {"TMPDIR", tmp},
                          {"VARN_BROWSER_BIN", browser.empty() ? wrapper : browser}});
  }
};

// One tool call on the server; its output record, or null after an error result.
inline Json call(ServerProcess& server, int id, const std::string& tool, const Json& args) {
  server.sendLine(tests::toolsCall(id, tool, args));
  const auto reply = tests::parseReply(server.readLine().value_or(""));
  const auto result = reply ? tests::toolResult(*reply) : std::nullopt;
  if (!result || result->isError) {
    std::fprintf(stderr, "%s failed: %s\n", tool.c_str(), result ? result->text.c_str() : "-");
    return nullptr;
  }
  return Json::parse(result->text);
}

}  // namespace varn::bench
