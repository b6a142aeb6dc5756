#include "mcp/browser/NetworkBoundary.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "mcp/browser/OriginLock.hpp"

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

}  // namespace
}  // namespace varn::mcp
