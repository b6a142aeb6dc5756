// The value rule's one table, run through the server's matcher and through the page's half
// (scripts/match.js, as the guard runs it) in Debian's Chromium.

#include "mcp/browser/ValueMatcher.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "mcp/browser/BrowserManager.hpp"
#include "mcp/browser/PageScripts.hpp"
#include "mcp/browser/testing/FakeBrowser.hpp"

namespace varn::mcp {
namespace {

using support::Json;
using namespace std::chrono_literals;

// One row of the rule's table: the text looked in, the value sought, and the `password` and
// `charset` fields that ValueMatcher::Sought takes, with `carried` the answer both halves must
// give.
struct MatchCase {
  const char* name;
  std::string text;  // an address, a body or a control's content
  std::string value;
  bool password = false;
  // The typing document's character set; a row with one holds bytes of it and is the server's
  // alone (the page reads text, not bytes).
  std::string charset{};
  // The expected answer. The server's carries() checks it on every row, and the page's matcher
  // checks it on the rows without a character set.
  bool carried = false;
};

// Length decides many rows. "123456" has six letters and digits, under kAnywhereFrom (8), and is
// no password, so it must fill a whole part: it counts in "123+456" but not inside
// "1700123456789". "Qz7Kx9" as a password reaches kPasswordAnywhereFrom (4) and is found anywhere.
// "ab1" has three and stays whole-part only.
const MatchCase kCases[] = {
    {"AsTyped", "https://a.example/home?pw=Canary-Pa55-word", "Canary-Pa55-word", false, "", true},
    {"PercentEncoded", "/home?pw=%43anary%2DPa55%2Dword", "Canary-Pa55-word", false, "", true},
    {"EncodedTwice", "/home?pw=%2543anary%252DPa55%252Dword", "Canary-Pa55-word", false, "", true},
    {"EncodedFourTimes", "/home?pw=%25252543anary-Pa55-word", "Canary-Pa55-word", false, "", true},
    {"PlusForABlank", "q=correct+horse+battery", "correct horse battery", false, "", true},
    {"CaseAndGroupingRewritten", "/x?p=CANARY.pa55 WORD", "Canary-Pa55-word", false, "", true},
    {"LineBreaksDropped", "pw=Canary-Pa55-word", "Canary\r\n-Pa55-word", false, "", true},
    {"SplitAcrossPathSegments", "/x/Canary-Pa/55-word", "Canary-Pa55-word", false, "", true},
    {"AsAMultipartPart",
     "--b\r\nContent-Disposition: form-data; name=\"pw\"\r\n\r\nCanary-Pa55-word\r\n--b--\r\n",
     "Canary-Pa55-word", false, "", true},
    {"AsAPlainTextLine", "user=x\r\npw=Canary-Pa55-word\r\n", "Canary-Pa55-word", false, "", true},
    {"UnicodeCaseFolded", "pw=B%C3%84NK-PASSWORT-1", "bänk-passwort-1", false, "", true},
    {"SharpSSentAsSS", "/x?p=STRASSE-KENNWORT", "Straße-Kennwort", true, "", true},
    {"CedillaIsALetterOfItsOwn", "/x?p=istanbul-sifre", "İstanbul-Şifre", true, "", false},
    {"CapitalIWithDot", "/x?p=istanbul-%C5%9Fifre", "İstanbul-Şifre", true, "", true},
    {"FinalSigma", "/x?p=%CE%9F%CE%94%CE%A5%CE%A3%CE%A3%CE%95%CE%91%CE%A3-2024", "Οδυσσεας-2024",
     true, "", true},
    {"AFragmentOfItIsNot", "/x?pw=Canary-Pa55", "Canary-Pa55-word", false, "", false},
    {"UnrelatedAddress", "https://a.example/home?next=%2F", "Canary-Pa55-word", false, "", false},
    {"ShortAsAPathSegment", "https://a.example/pin/4711", "4711", false, "", true},
    {"ShortAsAParameter", "/x?pin=4711&y=1", "4711", false, "", true},
    {"ShortGrouped", "/x?code=123+456", "123456", false, "", true},
    {"ShortInsideALongerNumberIsNot", "/x?t=1700123456789", "123456", false, "", false},
    {"ShortInsideAWordIsNot", "/x?q=bobby", "bob", false, "", false},
    {"ShortInAnotherCase", "/x?user=BOB", "bob", false, "", true},
    {"ShortBesideOtherTextIsNot", "/order/4711-22", "4711", false, "", false},
    {"ShortCountsLettersNotBytes", "/x?q=%E7%94%B0%E4%B8%AD%E5%A4%AA%E9%83%8E%E3%81%95%E3%82%93",
     "田中太郎", false, "", false},
    {"ShortLettersAsAPart", "/x?q=%E7%94%B0%E4%B8%AD%E5%A4%AA%E9%83%8E&y", "田中太郎", false, "",
     true},
    {"ShortPasswordAnywhere", "/x?q=zzQZ7kx9zz", "Qz7Kx9", true, "", true},
    {"ShortUserNameNotAnywhere", "/x?q=zzQZ7kx9zz", "Qz7Kx9", false, "", false},
    {"TinyPasswordOnlyWhole", "/x?q=cab12", "ab1", true, "", false},
    {"ShortHoldingABreakInAMultipartLine",
     "--b\r\nContent-Disposition: form-data; name=\"pw\"\r\n\r\nQz7/Kx9!\r\n--b--\r\n", "Qz7/Kx9!",
     false, "", true},
    {"ShortHoldingABreakInAPlainTextLine", "user=x\r\npw=Qz7/Kx9!\r\n", "Qz7/Kx9!", false, "",
     true},
    {"ShortHoldingABreakInAnUnencodedQuery", "/x?pw=Qz7/Kx9!&y=1", "Qz7/Kx9!", false, "", true},
    {"PunctuationOnlyAsAWholePart", "/x?p=!!!!", "!!!!", false, "", true},
    {"PunctuationOnlyNotWithMore", "/x?p=!!!!!", "!!!!", false, "", false},
    {"BlanksAreNoValue", "/x?p=%20%20", "  ", false, "", false},
    {"CharacterReferences", "pw=Gr%26%23252%3B%26%23xDF%3Be-Pa%26%23223%3Bwort", "Grüße-Paßwort",
     true, "", true},
    {"CharacterReferencesInAPlainTextLine", "pw=Gr&#252;&#xdf;e-Pa&#223;wort\r\n", "Grüße-Paßwort",
     true, "", true},
    {"AReferenceOpenedBeforeTheValue", "a=1&%23212252%3B52%3B%40&", "#212252;52;@", true, "", true},
    {"Windows1252Encoded", "pw=Gr%FC%DFe-Pa%DFwort", "Grüße-Paßwort", true, "windows-1252", true},
    {"Windows1252UnknownCharset", "pw=Gr%FC%DFe-Pa%DFwort", "Grüße-Paßwort", true, "UTF-8", false},
    {"ShiftJisEncoded", "pw=%83%70%83%58%83%8F%81%5B%83%68%91%BE%98%59", "パスワード太郎", true,
     "Shift_JIS", true},
    {"ShiftJisRawInAPlainTextLine",
     "pw=\x83\x70\x83\x58\x83\x8F\x81\x5B\x83\x68\x91\xBE\x98\x59\r\n", "パスワード太郎", true,
     "Shift_JIS", true},
};

// gtest finds this by argument-dependent lookup, so a failing row is printed by its name rather
// than as a dump of its fields.
void PrintTo(const MatchCase& c, std::ostream* out) {
  *out << c.name;
}

// A fixture with no state of its own, only needed so that TEST_P can run once per row of kCases.
class ValueMatcherTest : public testing::TestWithParam<MatchCase> {};

TEST_P(ValueMatcherTest, CarriesAValueInItsRewrittenForms) {
  const MatchCase& c = GetParam();
  // The braces build a Sought whose string_views point into the row's strings, which live as long
  // as kCases does.
  EXPECT_EQ(ValueMatcher::carries(c.text, {c.value, c.password, c.charset}), c.carried);
}

// Each row's name becomes its test's name, so every name in kCases must be distinct and hold only
// letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Texts, ValueMatcherTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<MatchCase>& param) {
                           return std::string(param.param.name);
                         });

// In the first text, "Canary%2DPa55%2Dword" decodes to the password, so the stretch from "=" to
// "&" becomes kMask. "bobby" does not carry the three-letter "bob", but "bob" standing alone
// before the closing bracket does.
TEST(ValueMatcherMaskTest, MasksTheStretchThatCarriesAValueAndNothingElse) {
  const ValueMatcher::Sought sought[] = {{"Canary-Pa55-word", true}, {"bob", false}};
  EXPECT_EQ(
      ValueMatcher::masked("https://a.example/x?pw=Canary%2DPa55%2Dword&n=1 (bobby, bob)", sought),
      "https://a.example/x?pw=[masked]&n=1 (bobby, [masked])");
  // A text in which no stretch carries a value comes back unchanged.
  EXPECT_EQ(ValueMatcher::masked("Logged in as bobby", sought), "Logged in as bobby");
}

// Every row without a character set, through the page's half in a real page.
TEST(ValueMatcherChromiumTest, ThePagesHalfAgreesOnEveryRow) {
  // The scratch folder holds both the browser's temporary folder and the Chromium wrapper. The
  // environment variable points the manager at that wrapper only while `browserBin` lives.
  const fakes::ScratchFolder scratch;
  const std::filesystem::path temp = std::filesystem::path(scratch.path()) / "tmp";
  std::filesystem::create_directory(temp);
  const fakes::ScopedEnv browserBin("VARN_BROWSER_BIN",
                                    fakes::writeChromiumWrapper(scratch.path()));
  BrowserManager::Settings settings;
  settings.tempFolder = temp;
  BrowserManager manager(std::nullopt, settings);
  // The test expects start to return a false result; any other result ends it here, since none of
  // the later calls would have a browser.
  ASSERT_FALSE(manager.start(true));
  const auto connection = manager.connection();
  // The test opens a blank page and attaches to it with flatten. The returned sessionId then
  // routes Runtime.evaluate to that page.
  const Json page =
      connection->send("Target.createTarget", Json{{"url", "about:blank"}}, std::nullopt, 10s);
  const Json attached =
      connection->send("Target.attachToTarget",
                       Json{{"targetId", page["targetId"]}, {"flatten", true}}, std::nullopt, 10s);
  // Rows with a character set hold bytes of that set, which the page cannot receive as text, so
  // they are left out. `asked` keeps the remaining rows in the same order, so that answers[i]
  // belongs to asked[i].
  Json rows = Json::array();
  std::vector<const MatchCase*> asked;
  for (const MatchCase& c : kCases) {
    if (!c.charset.empty()) continue;
    rows.push_back(Json{{"text", c.text}, {"value", c.value}, {"password", c.password}});
    asked.push_back(&c);
  }
  // The expression is built in one piece. The matcher script is applied to the server's own rule()
  // JSON, which yields `carries`, and that function is then mapped over every row within a single
  // evaluation. This way both halves judge by the same data.
  const std::string expression =
      "((carries) => " + rows.dump() + ".map((r) => carries(r.text, r.value, r.password)))((" +
      std::string(scripts::matcher) + ")(" + ValueMatcher::rule().dump() + "))";
  const Json reply = connection->send("Runtime.evaluate",
                                      Json{{"expression", expression}, {"returnByValue", true}},
                                      attached["sessionId"].get<std::string>(), 10s);
  // When the script throws, the result holds no array; the dumped reply then shows the exception
  // instead of failing on a missing value.
  ASSERT_TRUE(reply["result"]["value"].is_array()) << reply.dump();
  const Json& answers = reply["result"]["value"];
  // This check must pass before the loop indexes `answers` by the positions in `asked`.
  ASSERT_EQ(answers.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(answers[i].get<bool>(), asked[i]->carried) << asked[i]->name;
  }
  // A failed ASSERT above returns before this line, so it runs only after every row was compared.
  manager.stop();
}

}  // namespace
}  // namespace varn::mcp
