#include "mcp/browser/NetworkBoundary.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "mcp/browser/OriginLock.hpp"

namespace varn::mcp {
namespace {

struct CarryCase {
  const char* name;
  std::string text;  // an address or a body
  std::string value;
  bool carried;
};

// What counts as carrying a typed value: rewritten by the browser or the page, encoded, split,
// and for a short value only as a whole part.
const CarryCase kCarryCases[] = {
    {"AsTyped", "https://a.example/home?pw=Canary-Pa55-word", "Canary-Pa55-word", true},
    {"PercentEncoded", "/home?pw=%43anary%2DPa55%2Dword", "Canary-Pa55-word", true},
    {"EncodedTwice", "/home?pw=%2543anary%252DPa55%252Dword", "Canary-Pa55-word", true},
    {"PlusForABlank", "q=correct+horse+battery", "correct horse battery", true},
    {"CaseAndGroupingRewritten", "/x?p=CANARY.pa55 WORD", "Canary-Pa55-word", true},
    {"LineBreaksDropped", "pw=Canary-Pa55-word", "Canary\r\n-Pa55-word", true},
    {"SplitAcrossPathSegments", "/x/Canary-Pa/55-word", "Canary-Pa55-word", true},
    {"AsAMultipartPart",
     "--b\r\nContent-Disposition: form-data; name=\"pw\"\r\n\r\nCanary-Pa55-word\r\n--b--\r\n",
     "Canary-Pa55-word", true},
    {"AsAPlainTextLine", "user=x\r\npw=Canary-Pa55-word\r\n", "Canary-Pa55-word", true},
    {"UnicodeCaseFolded", "pw=B%C3%84NK-PASSWORT-1", "bänk-passwort-1", true},
    {"AFragmentOfItIsNot", "/x?pw=Canary-Pa55", "Canary-Pa55-word", false},
    {"UnrelatedAddress", "https://a.example/home?next=%2F", "Canary-Pa55-word", false},
    {"ShortAsAPathSegment", "https://a.example/pin/4711", "4711", true},
    {"ShortAsAParameter", "/x?pin=4711&y=1", "4711", true},
    {"ShortGrouped", "/x?code=123+456", "123456", true},
    {"ShortInsideALongerNumberIsNot", "/x?t=1700123456789", "123456", false},
    {"ShortInsideAWordIsNot", "/x?q=bobby", "bob", false},
    {"ShortInAnotherCase", "/x?user=BOB", "bob", true},
    {"ShortBesideOtherTextIsNot", "/order/4711-22", "4711", false},
    {"PunctuationOnlyAsAWholePart", "/x?p=!!!!", "!!!!", true},
    {"PunctuationOnlyNotWithMore", "/x?p=!!!!!", "!!!!", false},
    {"BlanksAreNoValue", "/x?p=%20%20", "  ", false},
};

void PrintTo(const CarryCase& c, std::ostream* out) {
  *out << c.name;
}

class CarryTest : public testing::TestWithParam<CarryCase> {};

TEST_P(CarryTest, CarriesAValueInItsRewrittenForms) {
  const CarryCase& c = GetParam();
  EXPECT_EQ(NetworkBoundary::carries(c.text, c.value), c.carried);
}

INSTANTIATE_TEST_SUITE_P(Texts, CarryTest, testing::ValuesIn(kCarryCases),
                         [](const testing::TestParamInfo<CarryCase>& param) {
                           return std::string(param.param.name);
                         });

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

}  // namespace
}  // namespace varn::mcp
