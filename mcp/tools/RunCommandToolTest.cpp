#include "mcp/tools/RunCommandTool.hpp"

#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/secrets/ResolveError.hpp"
#include "mcp/secrets/ToolError.hpp"
#include "mcp/secrets/testing/ResolveFakes.hpp"
#include "support/ChildProcess.hpp"

namespace varn::mcp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kRef = "varn://work/Deploy/token";
const std::string kSecret = "s3cret-Deploy-0042";
using Commands = std::optional<std::vector<std::string>>;
using EnvRefs = std::map<std::string, std::string>;

const std::string kSuppressed(RunCommandTool::suppressedOutput);

RunCommandInput shell(const std::string& script, std::optional<EnvRefs> envRefs = std::nullopt) {
  return RunCommandInput{{"/bin/sh", "-c", script}, std::move(envRefs)};
}

class RunCommandToolTest : public ::testing::Test {
 protected:
  RunCommandTool tool(bool allowUnbound = false) {
    return RunCommandTool(
        ToolServices{.resolver = road.service, .allowUnboundCommand = allowUnbound}, "run_command");
  }
  // The vault releases `value` bound to commands starting with "/bin/sh".
  void release(Commands commands = std::vector<std::string>{"/bin/sh"},
               std::string value = kSecret) {
    road.vault->replies.push_back(fakes::resolveReply(VaultDecision::allowed, std::move(value),
                                                      std::nullopt, std::move(commands)));
  }
  static void expectNoSecret(const RunCommandOutput& output) {
    EXPECT_THAT(support::dumpCompact(support::encodeRecord(output)), Not(HasSubstr(kSecret)));
  }

  fakes::ResolveRoad road;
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

TEST(RunCommandInputTest, DecodesAndEncodesItsKeys) {
  auto input = support::decodeRecord<RunCommandInput>(
      support::Json::parse(R"({"argv":["/bin/ls","-l"],"env_refs":null,"cwd":"/tmp","x":1})"));
  EXPECT_EQ(input, (RunCommandInput{{"/bin/ls", "-l"}, std::nullopt, "/tmp"}));
  EXPECT_EQ(support::dumpCompact(support::encodeRecord(input)),
            R"({"argv":["/bin/ls","-l"],"cwd":"/tmp"})");
  for (const char* text : {R"({})", R"({"argv":"ls"})", R"({"argv":["ls",1]})",
                           R"({"argv":["ls"],"env_refs":{"A":1}})", R"({"argv":["ls"],"cwd":2})"}) {
    EXPECT_THROW((void)support::decodeRecord<RunCommandInput>(support::Json::parse(text)),
                 support::JsonDecodeError)
        << text;
  }
}

TEST(RunCommandOutputTest, WritesEveryKeyInOrder) {
  RunCommandOutput output{3, "out", ""};
  EXPECT_EQ(support::dumpCompact(support::encodeRecord(output)),
            R"({"exit":3,"stdout":"out","stderr":""})");
  EXPECT_EQ(support::decodeRecord<RunCommandOutput>(
                support::Json::parse(support::dumpCompact(support::encodeRecord(output)))),
            output);
}

struct ArgumentCase {
  const char* name;
  RunCommandInput input;
  std::string message;
};

class RunCommandArgumentTest : public RunCommandToolTest,
                               public ::testing::WithParamInterface<ArgumentCase> {};

// Each fails before anything is resolved or started.
TEST_P(RunCommandArgumentTest, FailsBeforeAnythingHappens) {
  release();
  expectThrows([&] { (void)tool(true).run(GetParam().input); },
               ToolError::invalidArguments(GetParam().message));
  EXPECT_TRUE(road.vault->seen.empty());
}

const std::string kNameRule = "env_refs names must not be empty or contain \"=\" or NUL";

INSTANTIATE_TEST_SUITE_P(
    Cases, RunCommandArgumentTest,
    ::testing::Values(
        ArgumentCase{"EmptyArgv", RunCommandInput{{}}, "argv must not be empty"},
        ArgumentCase{"EmptyArgvWithRefs", RunCommandInput{{}, EnvRefs{{"TOKEN", kRef}}},
                     "argv must not be empty"},
        ArgumentCase{"NulInArgv", RunCommandInput{{"/bin/echo", std::string("a\0b", 3)}},
                     "argv must not contain NUL"},
        ArgumentCase{"NulInCwd",
                     RunCommandInput{{"/bin/true"}, std::nullopt, std::string("/tmp\0x", 6)},
                     "cwd must not contain NUL"},
        ArgumentCase{"EmptyName", shell("true", EnvRefs{{"", kRef}}), kNameRule},
        ArgumentCase{"NameWithEquals", shell("true", EnvRefs{{"LD_PRELOAD=./x.so:", kRef}}),
                     kNameRule},
        ArgumentCase{"NameWithNul", shell("true", EnvRefs{{std::string("A\0B", 3), kRef}}),
                     kNameRule}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(RunCommandToolTest, WithoutRefsBothStreamsComeBackScrubbed) {
  for (const std::optional<EnvRefs>& refs : {std::optional<EnvRefs>(), std::optional(EnvRefs{})}) {
    RunCommandOutput output =
        tool().run(shell("echo key sk-abcdefghijkl; echo AKIAABCDEFGHIJKLMNOP >&2", refs));
    EXPECT_EQ(output, (RunCommandOutput{0, "key [REDACTED]\n", "[REDACTED]\n"}));
  }
  EXPECT_TRUE(road.vault->seen.empty());
}

TEST_F(RunCommandToolTest, AnInjectedSecretSuppressesBothStreams) {
  release();
  RunCommandOutput output =
      tool().run(shell("echo \"$TOKEN\"; echo \"$TOKEN\" >&2", EnvRefs{{"TOKEN", kRef}}));
  EXPECT_EQ(output, (RunCommandOutput{0, kSuppressed, kSuppressed}));
  EXPECT_EQ(RunCommandTool::suppressedOutput,
            "[REDACTED: command output suppressed because secret refs were injected]");
  expectNoSecret(output);
}

TEST_F(RunCommandToolTest, TheChildSeesTheSecretUnderTheGivenName) {
  release();
  // The exit status carries the comparison out, since the streams are suppressed.
  RunCommandOutput output =
      tool().run(shell("[ \"$TOKEN\" = '" + kSecret + "' ]", EnvRefs{{"TOKEN", kRef}}));
  EXPECT_EQ(output, (RunCommandOutput{0, "", ""}));
}

TEST_F(RunCommandToolTest, ASecretReplacesAVariableOfTheServersEnvironment) {
  ASSERT_EQ(::setenv("VARN_RUN_TEST_MARK", "kept", 1), 0);
  release();
  RunCommandOutput output =
      tool().run(shell("[ \"$PATH\" = '" + kSecret + "' ] && [ \"$VARN_RUN_TEST_MARK\" = kept ]",
                       EnvRefs{{"PATH", kRef}}));
  ::unsetenv("VARN_RUN_TEST_MARK");
  EXPECT_EQ(output.exit, 0);
}

TEST_F(RunCommandToolTest, AnInjectedCallWithAnEmptyOrNonTextStreamGivesTheEmptyText) {
  release();
  RunCommandOutput output = tool().run(shell("printf 'caf\\351'", EnvRefs{{"TOKEN", kRef}}));
  EXPECT_EQ(output, (RunCommandOutput{0, "", ""}));
}

TEST_F(RunCommandToolTest, ANonTextStreamWithoutRefsIsTheEmptyText) {
  RunCommandOutput output = tool().run(shell("printf '\\377'; echo fine >&2"));
  EXPECT_EQ(output, (RunCommandOutput{0, "", "fine\n"}));
}

TEST_F(RunCommandToolTest, ResolvesEachReferenceOnceUnderTheToolWithTheCommandTextAsUpstream) {
  release();
  (void)tool().run(shell("[ \"$A\" = \"$B\" ]", EnvRefs{{"A", kRef}, {"B", kRef}}));
  EXPECT_EQ(road.vault->seen, (std::vector<fakes::ResolveRequest>{{kRef, false}}));
  auto entries = road.audit->all();
  ASSERT_EQ(entries.size(), 1u);
  for (const AuditEntry& entry : entries) {
    EXPECT_EQ(entry.tool, "run_command");
    EXPECT_EQ(entry.upstream, "/bin/sh -c [ \"$A\" = \"$B\" ]");
    EXPECT_EQ(entry.decision, "allowed");
  }
}

// Start, streams and status are ChildProcess's; the tool passes the status on unchanged.
TEST_F(RunCommandToolTest, ANonZeroStatusIsNoFailure) {
  EXPECT_EQ(tool().run(shell("echo partial; exit 3")), (RunCommandOutput{3, "partial\n", ""}));
  EXPECT_EQ(tool().run(shell("kill -TERM $$")).exit, SIGTERM);
}

TEST_F(RunCommandToolTest, TheChildStartsInTheGivenDirectory) {
  RunCommandInput input = shell("pwd");
  input.cwd = "/";
  EXPECT_EQ(tool().run(input).stdout, "/\n");
}

TEST_F(RunCommandToolTest, ABareCommandNameIsNoPathSearch) {
  try {
    (void)tool().run(RunCommandInput{{"sh", "-c", "true"}});
    FAIL() << "started";
  } catch (const support::ChildStartError& error) {
    EXPECT_STREQ(error.what(), "failed to start sh: No such file or directory");
  }
}

TEST_F(RunCommandToolTest, AMissingDirectoryFailsToStartAfterTheRefsResolved) {
  release();
  RunCommandInput input = shell("true", EnvRefs{{"TOKEN", kRef}});
  input.cwd = "/nonexistent/varn-dir";
  try {
    (void)tool().run(input);
    FAIL() << "started";
  } catch (const support::ChildStartError& error) {
    EXPECT_STREQ(error.what(), "failed to start /bin/sh: No such file or directory");
    EXPECT_THAT(std::string(error.what()), Not(HasSubstr(kSecret)));
  }
  EXPECT_EQ(road.vault->seen.size(), 1u);
}

TEST_F(RunCommandToolTest, AnUnboundCredentialIsRefusedUnlessTheSwitchIsOn) {
  release(std::nullopt);
  expectThrows(
      [&] {
        (void)tool(false).run(shell("true", EnvRefs{{"T", kRef}}));
      },
      ResolveError::unbound(kRef, "run_command", "allowed_commands"));
  release(std::nullopt);
  EXPECT_EQ(tool(true).run(shell("echo hi", EnvRefs{{"T", kRef}})).stdout, kSuppressed);
}

TEST_F(RunCommandToolTest, ACommandOutsideTheBindingIsRefusedAndNothingStarts) {
  const std::filesystem::path marker =
      std::filesystem::temp_directory_path() / ("varn-run-" + std::to_string(::getpid()));
  release(std::vector<std::string>{"/usr/bin/git"});
  expectThrows(
      [&] {
        (void)tool(true).run(shell("touch " + marker.string(), EnvRefs{{"T", kRef}}));
      },
      ResolveError::destinationNotAllowed(kRef, "/bin/sh"));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A second reference the vault refuses, or whose binding refuses the command line, ends the call
// on the previews: no value leaves the vault.
TEST_F(RunCommandToolTest, AFailingSecondRefEndsTheCallBeforeAnyValueIsReleased) {
  const std::string second = "varn://work/Other/token";
  const std::vector<std::string> git{"/usr/bin/git"};
  const std::pair<VaultResponse, ResolveError> rows[] = {
      {fakes::resolveReply(VaultDecision::refused), ResolveError::refused(second)},
      {fakes::resolveReply(VaultDecision::allowed, std::nullopt, std::nullopt, git),
       ResolveError::destinationNotAllowed(second, "/bin/sh")}};
  for (const auto& [preview, refusal] : rows) {
    road.vault->previews = {{kRef, fakes::resolveReply(VaultDecision::allowed)}, {second, preview}};
    expectThrows(
        [&] {
          (void)tool(true).run(shell("true", EnvRefs{{"A", kRef}, {"B", second}}));
        },
        refusal);
    EXPECT_TRUE(road.vault->seen.empty());
  }
}

TEST_F(RunCommandToolTest, AStreamOverTheLimitFailsAfterTheChildIsDrained) {
  struct Case {
    std::string script;
    const char* message;
  };
  for (const Case& c :
       {Case{"head -c 3000000 /dev/zero; echo done >&2", "stdout exceeds the 1 MiB limit"},
        Case{"head -c 3000000 /dev/zero >&2; echo done", "stderr exceeds the 1 MiB limit"}}) {
    expectThrows([&] { (void)tool().run(shell(c.script)); }, ToolError::upstream(c.message));
  }
}

}  // namespace
}  // namespace varn::mcp
