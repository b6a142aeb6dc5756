#include "mcp/tools/Scrubber.hpp"

#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varn::mcp {
namespace {

struct PatternCase {
  const char* name;
  std::string text;
  std::string expected;
};

class ScrubberPatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(ScrubberPatternTest, MasksExactlyTheCredentialShapedParts) {
  EXPECT_EQ(Scrubber().scrub(GetParam().text), GetParam().expected);
}

const std::string kPem =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\nq1w2e3r4\n-----END RSA PRIVATE KEY-----";

INSTANTIATE_TEST_SUITE_P(
    Cases, ScrubberPatternTest,
    ::testing::Values(
        PatternCase{"NoMatchIsUnchanged", "plain output, nothing to hide\n",
                    "plain output, nothing to hide\n"},
        PatternCase{"EmptyStaysEmpty", "", ""},
        PatternCase{"TheMaskItselfMatchesNothing", "[REDACTED]", "[REDACTED]"},
        PatternCase{"SkWithSevenCharactersStays", "key sk-abc_-12 end", "key sk-abc_-12 end"},
        PatternCase{"SkWithEightCharactersIsMasked", "key sk-abc_-123 end", "key [REDACTED] end"},
        PatternCase{"SkRunIsMaskedWhole", "sk-aaaaaaaaaaaaaaaaaaaa!", "[REDACTED]!"},
        PatternCase{"SkInsideALongerWord", "task-12345678x", "ta[REDACTED]"},
        PatternCase{"SkIsCaseSensitive", "SK-abcdefgh", "SK-abcdefgh"},
        PatternCase{"AkiaWithElevenStays", "AKIAABCDEFGH123", "AKIAABCDEFGH123"},
        PatternCase{"AkiaWithTwelveIsMasked", "AKIAABCDEFGH1234", "[REDACTED]"},
        PatternCase{"AkiaWithSixteenIsMasked", "id=AKIAIOSFODNN7EXAMPLE;", "id=[REDACTED];"},
        PatternCase{"AkiaLowerCaseStays", "AKIAabcdefghijklmnop", "AKIAabcdefghijklmnop"},
        PatternCase{"JwtOfThreePartsIsOnePiece",
                    "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl-_x rest",
                    "Bearer [REDACTED] rest"},
        PatternCase{"JwtsLongerAndShorterThanTheMask",
                    "a eyJhbGciOiJIUzI1NiJ9.eyJzdWIi.sig b eyJx.y.z c eyJhbGciOiJ9.e30.s d",
                    "a [REDACTED] b [REDACTED] c [REDACTED] d"},
        PatternCase{"JwtOfTwoPartsStays", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.",
                    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0."},
        PatternCase{"PemBlockAcrossLinesIsOneMask", "before\n" + kPem + "\nafter",
                    "before\n[REDACTED]\nafter"},
        PatternCase{"TwoPemBlocksGiveTwoMasks", kPem + "\nbetween\n" + kPem,
                    "[REDACTED]\nbetween\n[REDACTED]"},
        PatternCase{"PemLabelsNeedNotAgree", "-----BEGIN A-----x-----END B C-----", "[REDACTED]"},
        PatternCase{"PemNeedsOneCharacterBetweenMarkers", "-----BEGIN A----------END A-----",
                    "-----BEGIN A----------END A-----"},
        PatternCase{"PemEndsAtTheNearestEnd",
                    "-----BEGIN A-----x-----END A----- mid -----END A-----",
                    "[REDACTED] mid -----END A-----"},
        PatternCase{"UnclosedPemStays", "-----BEGIN KEY-----\nabc\n", "-----BEGIN KEY-----\nabc\n"},
        PatternCase{
            "PemSpansAnyCharacter",
            "-----BEGIN KEY-----\xC3\xA9\xE2\x80\xA8\t\r\n\xF0\x9F\x94\x91-----END KEY-----",
            "[REDACTED]"},
        PatternCase{"PemHoldingAnEarlierMatchIsMaskedWhole",
                    "-----BEGIN KEY-----\nsk-abcdefghijkl\nAKIAABCDEFGHIJKLMNOP\n-----END KEY-----",
                    "[REDACTED]"},
        PatternCase{"EveryKindInOneText", "a sk-12345678 b AKIAABCDEFGHIJKL c eyJa.b.c d " + kPem,
                    "a [REDACTED] b [REDACTED] c [REDACTED] d [REDACTED]"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct LiteralCase {
  const char* name;
  std::string text;
  std::vector<std::string> values;
  std::string expected;
};

class ScrubberLiteralTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(ScrubberLiteralTest, MasksInjectedValuesInOrderBeforeThePatterns) {
  EXPECT_EQ(Scrubber().scrub(GetParam().text, GetParam().values), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScrubberLiteralTest,
    ::testing::Values(
        LiteralCase{"EveryOccurrence",
                    "p4ss and p4ss and p4ss",
                    {"p4ss"},
                    "[REDACTED] and [REDACTED] and [REDACTED]"},
        LiteralCase{"EmptyValueChangesNothing", "abc", {""}, "abc"},
        LiteralCase{"NonOverlappingFromTheStart", "aaaaa", {"aa"}, "[REDACTED][REDACTED]a"},
        LiteralCase{"ShortPrefixFirstMasksTheLongerOnlyPartly",
                    "token=abcdef",
                    {"abc", "abcdef"},
                    "token=[REDACTED]def"},
        LiteralCase{
            "LongerFirstMasksItWhole", "token=abcdef", {"abcdef", "abc"}, "token=[REDACTED]"},
        LiteralCase{"CaseSensitive", "Secret secret", {"secret"}, "Secret [REDACTED]"},
        LiteralCase{"ThenThePatterns",
                    "v=hunter2 k=sk-abcdefgh",
                    {"hunter2"},
                    "v=[REDACTED] k=[REDACTED]"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A backtracking engine of the same pattern syntax as the second opinion: on texts built from the
// fragments that the patterns care about, it must mask exactly the same parts.
TEST(ScrubberTest, AgreesWithABacktrackingEngineOnGeneratedTexts) {
  const std::vector<std::regex> reference = {
      std::regex(R"(sk-[A-Za-z0-9_-]{8,})"),
      std::regex(R"(AKIA[0-9A-Z]{12,})"),
      std::regex(R"(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)"),
      std::regex(R"(-----BEGIN [A-Z ]+-----[\s\S]+?-----END [A-Z ]+-----)"),
  };
  const std::vector<std::string> fragments = {
      "sk-", "AKIA",     "eyJ",         ".",  "-----BEGIN ",       "-----END ",       "-----",
      "KEY", "RSA KEY",  " ",           "\n", "-----BEGIN A-----", "-----END B-----", "a",
      "Z9",  "_",        "-",           "ab", "ABCD1234",          "EFGH5678",        "\t",
      "x.y", "\xC3\xA9", "\xE2\x80\xA8"};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  Scrubber scrubber;
  std::vector<int> hits(reference.size(), 0);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (int i = length(random); i > 0; --i) text += fragments[pick(random)];
    std::string expected = text;
    for (std::size_t p = 0; p < reference.size(); ++p) {
      std::string next = std::regex_replace(expected, reference[p], "[REDACTED]");
      if (next != expected) ++hits[p];
      expected = std::move(next);
    }
    std::string actual = scrubber.scrub(text);
    ASSERT_EQ(actual, expected) << "input: " << text;
  }
  // The generator must reach every pattern often enough for the comparison to mean something.
  for (std::size_t p = 0; p < hits.size(); ++p) EXPECT_GT(hits[p], 20) << "pattern " << p;
}

TEST(ScrubberTest, ManyUnclosedPemMarkersAreLeftAloneAndOneEndClosesTheFirst) {
  std::string markers;
  for (int i = 0; i < 200000; ++i) markers += "-----BEGIN X-----";
  Scrubber scrubber;
  EXPECT_EQ(scrubber.scrub(markers), markers);
  EXPECT_EQ(scrubber.scrub(markers + "-----END X----- tail"), "[REDACTED] tail");
}

TEST(ScrubberTest, InstancesBehaveAlike) {
  const std::string text = "x sk-abcdefghij y";
  EXPECT_EQ(Scrubber().scrub(text), Scrubber().scrub(text));
  EXPECT_EQ(Scrubber::mask, "[REDACTED]");
}

}  // namespace
}  // namespace varn::mcp
