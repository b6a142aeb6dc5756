/*
 * Tests for AuditLog and AuditEntry that run each trail in a fresh temporary folder and read the
 * file back byte for byte. They pin the exact line text (key order, left-out optionals, escaped
 * slashes), the file modes under several umasks, the standard-error text for each refused file,
 * the memory bound, and appends from two forked processes to one file. A fixed clock makes every
 * timestamp predictable. Since construction opens nothing, stderr is captured only around append.
 */
#include "mcp/secrets/AuditLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>

#include <gtest/gtest.h>

#include "support/UniqueFd.hpp"

namespace varn::mcp {
namespace {

// A fresh folder under the temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable buffer;
    // after the call it names the folder just created.
    std::string pattern = (std::filesystem::temp_directory_path() / "varn-audit-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Returns the file's lines without their line feeds and expects the last byte to be a line feed,
// so a cut-off final line fails the test. For example, "a\nb" gives {"a"}, leaving start at 2
// against a size of 3.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each pass takes the text from start up to the next line feed; text after the last line feed
  // never becomes a line.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "the file does not end with a line feed";
  return lines;
}

AuditEntry parseLine(const std::string& line) {
  std::optional<support::Json> json = support::parseJson(line);
  if (!json) throw std::runtime_error("not JSON: " + line);
  return AuditEntry::fromJson(*json);
}

// Every call returns the same seconds, so every entry of one trail gets the same ts.
WallClock fixedClock(double seconds) {
  return [seconds] { return seconds; };
}

TEST(AuditLog, FirstAppendCreatesTheFileWithMode0600AndLaterAppendsAddLines) {
  TempFolder folder;
  const std::string path = folder.file("mcp-audit.log");
  {
    // The inner block destroys this trail before laterRun opens the same path, which shows that a
    // new AuditLog appends to an existing file and does not truncate it.
    AuditLog audit(path, fixedClock(1796576106));
    audit.append("totp_code", "varn://local/GitHub/otp", std::nullopt, AuditDecision::allowed);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // Checked right after the first append, so the mode is the one given at creation.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(readLines(path).size(), 1u);
    audit.append("http_call", "varn://local/API/token", "api.example.com", AuditDecision::denied);
  }
  AuditLog laterRun(path, fixedClock(1796576107));
  laterRun.append("mint_token", "varn://local/A/b", std::nullopt, AuditDecision::refused);

  std::vector<std::string> lines = readLines(path);
  ASSERT_EQ(lines.size(), 3u);
  // The exact text pins the key order, leaves out the absent upstream, and writes each "/" as
  // "\/".
  EXPECT_EQ(
      lines[0],
      R"({"ts":"2026-12-06T16:55:06Z","tool":"totp_code","ref":"varn:\/\/local\/GitHub\/otp",)"
      R"("decision":"allowed"})");
  EXPECT_EQ(lines[1],
            R"({"ts":"2026-12-06T16:55:06Z","tool":"http_call","ref":"varn:\/\/local\/API\/token",)"
            R"("upstream":"api.example.com","decision":"denied"})");
  // Decoding turns the escaped slashes back into plain ones, so the stored ref equals what was
  // passed.
  EXPECT_EQ(parseLine(lines[2]), (AuditEntry{"2026-12-06T16:55:07Z", "mint_token",
                                             "varn://local/A/b", std::nullopt, "refused"}));
}

TEST(AuditLog, ExistingFileKeepsItsMode) {
  TempFolder folder;
  const std::string path = folder.file("mcp-audit.log");
  { std::ofstream(path) << ""; }
  // 0644 lets neither group nor others write, so the file passes the trail's ownership checks and
  // still gets its line; the test then shows the mode is not changed.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  AuditLog audit(path, fixedClock(0));
  audit.append("totp_code", "varn://a/b/c", std::nullopt, AuditDecision::allowed);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_EQ(readLines(path).size(), 1u);
}

TEST(AuditLog, AbsentOptionalsAreLeftOutAndSlashesEscapedEverywhere) {
  TempFolder folder;
  const std::string path = folder.file("mcp-audit.log");
  AuditLog audit(path, fixedClock(0));
  audit.append("run_command", std::nullopt, "/bin/echo a/b", AuditDecision::killSwitch);
  std::vector<std::string> lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"ts":"1970-01-01T00:00:00Z","tool":"run_command",)"
                      R"("upstream":"\/bin\/echo a\/b","decision":"kill_switch"})");
  // The round trip shows the escaping leaves the value unchanged.
  EXPECT_EQ(parseLine(lines[0]).upstream, "/bin/echo a/b");
}

TEST(AuditLog, WithoutAFileEveryEntryStaysInMemoryInOrder) {
  double now = 10;
  // The lambda captures now by reference, so each append reads the value set just before it.
  AuditLog audit(std::nullopt, [&now] { return now; });
  audit.append("a", "r1", std::nullopt, AuditDecision::allowed);
  // 11.75 seconds appears as "...:11Z": the fraction is dropped from ts.
  now = 11.75;
  audit.append("b", std::nullopt, "u", AuditDecision::denied);
  EXPECT_EQ(audit.all(), (std::vector<AuditEntry>{
                             {"1970-01-01T00:00:10Z", "a", "r1", std::nullopt, "allowed"},
                             {"1970-01-01T00:00:11Z", "b", std::nullopt, "u", "denied"},
                         }));
}

TEST(AuditLog, MemoryKeepsOnlyTheMostRecentEntriesWhileTheFileKeepsAll) {
  TempFolder folder;
  const std::string path = folder.file("mcp-audit.log");
  AuditLog audit(path, fixedClock(0));
  // Five more than the bound, so the five oldest leave memory: the front becomes ref-5 and the
  // back ref-10004, while the file keeps all 10005 lines.
  const std::size_t total = AuditLog::kMaxEntriesInMemory + 5;
  for (std::size_t i = 0; i < total; ++i) {
    audit.append("t", "ref-" + std::to_string(i), std::nullopt, AuditDecision::allowed);
  }
  std::vector<AuditEntry> kept = audit.all();
  ASSERT_EQ(kept.size(), AuditLog::kMaxEntriesInMemory);
  EXPECT_EQ(kept.front().ref, "ref-5");
  EXPECT_EQ(kept.back().ref, "ref-" + std::to_string(total - 1));
  EXPECT_EQ(readLines(path).size(), total);
}

// Sets the process's umask for the scope and restores it afterwards.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor restores.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(AuditLog, CreatedFileIs0600WhateverTheUmask) {
  // 0277 would clear the owner's write bit from a create mode of 0600, yet the test still expects
  // exactly 0600. The second append shows the created file is still writable under that mask.
  for (const mode_t mask : {0000, 0022, 0077, 0277}) {
    SCOPED_TRACE(mask);
    TempFolder folder;
    const std::string path = folder.file("mcp-audit.log");
    ScopedUmask scoped(mask);
    AuditLog audit(path, fixedClock(0));
    audit.append("t", "r", std::nullopt, AuditDecision::allowed);
    audit.append("t", "r", std::nullopt, AuditDecision::allowed);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // Masking with 07777 rather than 0777 also checks that no setuid, setgid or sticky bit is set.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(readLines(path).size(), 2u);
  }
}

// A path that cannot exist is as good as absent: a missing folder, or a regular file where a folder
// should be (HOME itself, or a folder under it), anywhere along the way.
TEST(AuditLog, PathThatCannotExistFailsSilentlyAndKeepsTheEntry) {
  for (const char* below : {"absent/mcp-audit.log", "file/mcp-audit.log",
                            "file/Application Support/Varn/mcp-audit.log"}) {
    SCOPED_TRACE(below);
    TempFolder folder;
    // A regular file named "file" is used as a folder part of the path; at the end the test checks
    // it still holds only its own line.
    std::ofstream(folder.file("file")) << "not a folder\n";
    const std::string path = folder.file(below);
    AuditLog audit(path, fixedClock(0));
    testing::internal::CaptureStderr();
    audit.append("t", "r", std::nullopt, AuditDecision::allowed);
    // An empty capture means nothing at all reached standard error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(audit.all().size(), 1u);
    EXPECT_EQ(readLines(folder.file("file")), std::vector<std::string>{"not a folder"});
  }
}

// Appends one entry to the existing regular file `path` and expects it refused for `reason`: the
// standard-error line, the file as it was, the entry in memory.
void expectRefusedFile(const std::string& path, const std::string& reason) {
  // This snapshot lets the check below show that the file was left exactly as it was.
  const std::vector<std::string> before = readLines(path);
  AuditLog audit(path, fixedClock(0));
  testing::internal::CaptureStderr();
  audit.append("t", "r", std::nullopt, AuditDecision::allowed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "varn-mcp: audit write failed: cannot open " + path + ": " + reason + "\n");
  EXPECT_EQ(readLines(path), before);
  EXPECT_EQ(audit.all().size(), 1u);
}

// A trail another local user could write, whatever its owner, gets nothing: it may have been
// planted to be read.
TEST(AuditLog, FileWritableByGroupOrOthersIsReportedAndGetsNothing) {
  for (const mode_t mode : {0666, 0620, 0602}) {
    SCOPED_TRACE(mode);
    TempFolder folder;
    const std::string path = folder.file("mcp-audit.log");
    std::ofstream(path) << "planted\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    char text[8];
    // Prints the mode as four octal digits, e.g. 0620 gives "0620", to match the message; eight
    // bytes hold those digits and the terminating NUL.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    expectRefusedFile(path, std::string("writable by group or others (mode ") + text + ")");
  }
}

TEST(AuditLog, FileOfAnotherUserIsReportedAndGetsNothing) {
  // Only root can hand a file to another user, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  TempFolder folder;
  const std::string path = folder.file("mcp-audit.log");
  std::ofstream(path) << "planted\n";
  // The mode is set to 0600 so that only ownership, not mode, can cause the refusal.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  expectRefusedFile(path, "owned by uid 65534, not by this user");
}

// Whatever stands in the file's place but a regular file gets nothing and is reported, at once:
// a folder, a FIFO with or without a reader (an open that blocked would hold every resolve), a
// symbolic link to another file (which stays as it was), a link that leads nowhere.
TEST(AuditLog, AnythingButARegularFileIsReportedAndGetsNothing) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& other)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"folder", [](auto& path, auto&) { std::filesystem::create_directory(path); },
       "a folder, not a regular file"},
      {"FIFO", [](auto& path, auto&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "a FIFO, not a regular file"},
      {"FIFO with a reader", [](auto& path, auto&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "a FIFO, not a regular file"},
      {"link to a file",
       [](auto& path, auto& other) { std::filesystem::create_symlink(other, path); },
       "a symbolic link, not a regular file"},
      {"link to nothing",
       [](auto& path, auto& other) { std::filesystem::create_symlink(other + ".absent", path); },
       "a symbolic link, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string path = folder.file("mcp-audit.log");
    const std::string other = folder.file("other");
    std::ofstream(other) << "kept\n";
    c.make(path, other);
    support::UniqueFd reader;
    if (std::string_view(c.name) == "FIFO with a reader") {
      // The reader opens with O_NONBLOCK so it does not wait for a writer. Once a reader is
      // present, a write-only open of the FIFO could succeed, so this case shows the trail refuses
      // on the file type alone.
      reader.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader);
    }
    AuditLog audit(path, fixedClock(0));
    testing::internal::CaptureStderr();
    audit.append("t", "r", std::nullopt, AuditDecision::allowed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "varn-mcp: audit write failed: cannot open " + path + ": " + c.reason + "\n");
    EXPECT_EQ(audit.all().size(), 1u);
    // The link's target keeps its single line, which shows the link was not followed.
    EXPECT_EQ(readLines(other), std::vector<std::string>{"kept"});
    if (reader) {
      char byte;
      // A result of zero or less means no byte reached the FIFO.
      EXPECT_LE(::read(reader.get(), &byte, 1), 0);
    }
  }
}

TEST(AuditLog, TwoProcessesAppendingToOneFileLoseNoLine) {
  TempFolder folder;
  const std::string path = folder.file("mcp-audit.log");
  constexpr int kPerProcess = 1000;
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    // Each child builds its own AuditLog, so the two writers share only the file, not the mutex.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      AuditLog audit(path, fixedClock(0));
      const std::string tool = "writer-" + std::to_string(writer);
      for (int i = 0; i < kPerProcess; ++i) {
        audit.append(tool, "varn://local/item/field-" + std::to_string(i), "host/path",
                     AuditDecision::allowed);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::vector<std::string> lines = readLines(path);
  // The total of 2000 lines, plus 1000 lines for each tool, shows that no line was lost; parseLine
  // throws on any line whose JSON was mixed with another line's.
  ASSERT_EQ(lines.size(), 2u * kPerProcess);
  std::map<std::string, int> perTool;
  for (const std::string& line : lines) {
    AuditEntry entry = parseLine(line);
    ++perTool[entry.tool];
  }
  EXPECT_EQ(perTool,
            (std::map<std::string, int>{{"writer-0", kPerProcess}, {"writer-1", kPerProcess}}));
}

TEST(AuditEntry, DecodingRequiresTsToolAndDecisionAndIgnoresOtherKeys) {
  support::Json full = support::Json::parse(
      R"({"ts":"x","tool":"t","ref":"r","upstream":"u","decision":"d","extra":1})");
  EXPECT_EQ(AuditEntry::fromJson(full), (AuditEntry{"x", "t", "r", "u", "d"}));
  // A null ref decodes as absent, the same as a missing key.
  support::Json nulls = support::Json::parse(R"({"ts":"x","tool":"t","ref":null,"decision":"d"})");
  EXPECT_EQ(AuditEntry::fromJson(nulls), (AuditEntry{"x", "t", std::nullopt, std::nullopt, "d"}));
  for (const char* key : {"ts", "tool", "decision"}) {
    support::Json missing = full;
    // Each pass erases one required key from a copy of full, and decoding must then throw.
    missing.erase(key);
    EXPECT_THROW((void)AuditEntry::fromJson(missing), support::JsonDecodeError) << key;
  }
}

}  // namespace
}  // namespace varn::mcp
