/*
 * Checks OriginLock::check against one table of cases and then checks that the FillBinding handed
 * to a page decides each row of that table the same way. withinBinding reruns a page's test on a
 * target using only the binding's fields, so the table serves both the in-process check and the
 * page's check. Expected errors are built from the same BrowserError factories the check throws,
 * so a change to a message's format changes both sides together. A separate test checks the
 * binding's fields directly, including trimming, lower-casing, ASCII forms and site deduplication.
 */
#include "mcp/browser/OriginLock.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "crypto/otp/PublicSuffixList.hpp"
#include "crypto/otp/RegistrableDomain.hpp"
#include "mcp/browser/BrowserController.hpp"
#include "support/Ascii.hpp"
#include "support/Uri.hpp"

namespace varn::mcp {
namespace {

using Hosts = std::optional<std::vector<std::string>>;

// One row of the table: the arguments passed unchanged to check and binding, and the expected
// outcome; `name` becomes the instantiated test's suffix.
struct LockCase {
  const char* name;
  std::string target;
  std::optional<std::string> itemURL;
  Hosts allowedHosts;
  // Empty: the check passes; otherwise the text of the error it raises.
  std::string error;
};

// Appears only in itemHasNoURL's text, so rows expecting that error build it from this same value.
const std::string kRef = "varn://local/Bank/password";

// `item` is what lockedTo yields: the trimmed item address, or the cleaned hosts joined by ", "
// when there is no address, as in "a.com, b.com".
std::string mismatch(const std::string& item, const std::string& frame) {
  return BrowserError::originMismatch(item, frame).what();
}

// A host with a zero width joiner between two letters, which IDNA refuses.
const std::string kJoined = "a\u200db.test";
// The text must match, word for word, the reason RegistrableDomain::asciiHost reports for kJoined.
const std::string kJoinerRefused =
    BrowserError::invalidHost(kJoined, "string contains a forbidden context-j character").what();

// The whole rule as one table: the item's address unlocks its registrable domain, each allowed
// host its own host and registrable domain; only http(s) targets, never https to http, and never a
// neighbour under a hosting suffix.
const LockCase kCases[] = {
    {"SiblingSubdomainOfTheItemAddress", "https://www.example.com", "https://login.example.com",
     std::nullopt, ""},
    {"OtherDomainNamesTheWholeAddress", "https://evil.org", "https://login.example.com/signin",
     std::nullopt, mismatch("https://login.example.com/signin", "https://evil.org")},
    {"AddressIsTrimmedOfSpacesAndTabs", "https://other.org", " \thttps://example.com  ",
     std::nullopt, mismatch("https://example.com", "https://other.org")},
    {"AllowedHostIsTrimmedAndLowerCased", "https://app.example.com:8443", std::nullopt,
     Hosts{{"  Example.COM "}}, ""},
    {"AllowedHostsNamedWhenNoAddress", "https://evil.org", "  ", Hosts{{" A.com", "", "b.com "}},
     mismatch("a.com, b.com", "https://evil.org")},
    {"NeitherAddressNorHosts", "https://example.com", std::nullopt, std::nullopt,
     BrowserError::itemHasNoURL(kRef).what()},
    {"OnlyBlankHosts", "https://example.com", "", Hosts{{" ", "\t"}},
     BrowserError::itemHasNoURL(kRef).what()},
    {"NoBindingBeatsABadTarget", "javascript:alert(1)", std::nullopt, Hosts{},
     BrowserError::itemHasNoURL(kRef).what()},
    {"LocalhostAddressAloneNeverPasses", "http://localhost:8080", "http://localhost:8080",
     std::nullopt, mismatch("http://localhost:8080", "http://localhost:8080")},
    {"IpAddressAloneNeverPasses", "http://127.0.0.1:9", "http://127.0.0.1:9", std::nullopt,
     mismatch("http://127.0.0.1:9", "http://127.0.0.1:9")},
    {"ExactAllowedHostPassesLocalhost", "http://localhost:8080", "http://localhost:8080",
     Hosts{{"localhost"}}, ""},
    {"ExactAllowedHostPassesAnIp", "http://127.0.0.1:9", std::nullopt, Hosts{{"127.0.0.1"}}, ""},
    {"AllowedHostUnlocksBesideAnAddress", "https://x.partner.net", "https://example.com",
     Hosts{{"partner.net"}}, ""},
    {"PlainTextUpgradeToHttpsPasses", "https://example.com", "http://example.com", std::nullopt,
     ""},
    {"HttpsItemNeverGoesToHttp", "http://example.com", "HTTPS://example.com", std::nullopt,
     mismatch("HTTPS://example.com", "http://example.com")},
    {"HttpsItemNeverGoesToHttpEvenByHost", "http://example.com", "https://example.com",
     Hosts{{"example.com"}}, mismatch("https://example.com", "http://example.com")},
    {"JavascriptTargetWithTheRightHost", "javascript://bank.example/%0Aalert(1)",
     "https://bank.example", Hosts{{"bank.example"}},
     mismatch("https://bank.example", "javascript://bank.example/%0Aalert(1)")},
    {"DataTarget", "data:text/html,x", std::nullopt, Hosts{{"example.com"}},
     mismatch("example.com", "data:text/html,x")},
    {"OpaqueOrigin", "null", "https://example.com", std::nullopt,
     mismatch("https://example.com", "null")},
    {"BareHostIsNoOrigin", "example.com", "https://example.com", Hosts{{"example.com"}},
     mismatch("https://example.com", "example.com")},
    {"EmptyTarget", "", "https://example.com", std::nullopt, mismatch("https://example.com", "")},
    {"SharedHostingNeighbourByAddress", "https://mallory.github.io", "https://alice.github.io",
     std::nullopt, mismatch("https://alice.github.io", "https://mallory.github.io")},
    {"SharedHostingNeighbourByHost", "https://mallory.herokuapp.com", std::nullopt,
     Hosts{{"alice.herokuapp.com"}},
     mismatch("alice.herokuapp.com", "https://mallory.herokuapp.com")},
    {"HostingSuffixItselfUnlocksNoTenant", "https://alice.github.io", std::nullopt,
     Hosts{{"github.io"}}, mismatch("github.io", "https://alice.github.io")},
    {"SameTenantUnderAHostingSuffix", "https://www.alice.github.io", "https://alice.github.io",
     std::nullopt, ""},
    {"ExactTenantHostPasses", "https://alice.github.io", std::nullopt, Hosts{{"alice.github.io"}},
     ""},
    {"TenantUnderASuffixBelowTheItemsDomain", "https://bucket.s3.amazonaws.com",
     "https://console.amazonaws.com", std::nullopt,
     mismatch("https://console.amazonaws.com", "https://bucket.s3.amazonaws.com")},
    {"HostUnderTheItemsDomainBesideItsSuffixes", "https://www.amazonaws.com",
     "https://console.amazonaws.com", std::nullopt, ""},
    // Hosts compare in their ASCII form (IDNA), as the browser shows a page's.
    {"UnicodeItemAddressFillsItsAsciiPage", "https://xn--bnk-qla.test", "https://B\u00e4nk.test",
     std::nullopt, ""},
    {"UnicodeStartAddressOfAnAsciiItem", "https://login.b\u00e4nk.test/x",
     "https://xn--bnk-qla.test", std::nullopt, ""},
    {"UnicodeAllowedHostExactly", "http://xn--bnk-qla.test:8080", std::nullopt,
     Hosts{{" B\u00e4nk.test"}}, ""},
    {"UnicodeNeighbourStaysApart", "https://xn--bank-qla.test", "https://b\u00e4nk.test",
     std::nullopt, mismatch("https://b\u00e4nk.test", "https://xn--bank-qla.test")},
    {"InvalidItemHostIsNamed", "https://xn--bnk-qla.test", "https://" + kJoined, std::nullopt,
     kJoinerRefused},
    {"InvalidTargetHostIsNamed", "https://" + kJoined + "/login", std::nullopt, Hosts{{"b.test"}},
     kJoinerRefused},
    {"InvalidAllowedHostBesideAMatchingAddress", "https://xn--bnk-qla.test",
     "https://b\u00e4nk.test", Hosts{{kJoined}}, ""},
    // IPv6 addresses compare with or without brackets, in any spelling of the address.
    {"IPv6AllowedHostWithBrackets", "http://[::1]:8080", std::nullopt, Hosts{{"[::1]"}}, ""},
    {"IPv6AllowedHostWithoutBrackets", "http://[::1]:8080", std::nullopt, Hosts{{"0:0::1"}}, ""},
    {"IPv6OtherAddress", "http://[::2]:8080", std::nullopt, Hosts{{"::1"}},
     mismatch("::1", "http://[::2]:8080")},
    {"TenantUnderAWildcardSuffixByHost", "https://x.eu-west-1.compute.amazonaws.com", std::nullopt,
     Hosts{{"amazonaws.com"}},
     mismatch("amazonaws.com", "https://x.eu-west-1.compute.amazonaws.com")},
};

// The test a page applies to an address with the binding it was given (scripts/guard.js), which
// the browser writes with an ASCII host.
bool withinBinding(const FillBinding& binding, const std::string& target) {
  // Parsed as targetScheme in OriginLock.cpp parses it, so both sides agree on what counts as a
  // URL with a host.
  const std::optional<support::UriComponents> parts =
      support::parseUriReference(support::percentEncodeBeyondAscii(target));
  // "null", "", "example.com" and "data:text/html,x" all fail here, as check throws mismatch for
  // them.
  if (!parts || !parts->scheme || !parts->host || parts->host->empty()) return false;
  const std::string scheme = support::asciiLower(*parts->scheme);
  // binding.https stands for an item address that begins with "https:", which bars plain http
  // targets just as check does.
  if ((scheme != "http" && scheme != "https") || (scheme == "http" && binding.https)) return false;
  // An unparseable host becomes "", which the next lookups can only match if an empty entry
  // exists; binding.hosts drops empty entries.
  const std::string host = crypto::RegistrableDomain::host(target).value_or("");
  if (std::find(binding.hosts.begin(), binding.hosts.end(), host) != binding.hosts.end()) {
    return true;
  }
  // A site admits its domain and every host below it, unless the host falls inside one of its
  // tenant zones.
  for (const FillBinding::Site& site : binding.sites) {
    if (host != site.domain && !host.ends_with("." + site.domain)) continue;
    const bool tenant =
        std::any_of(site.tenants.begin(), site.tenants.end(), [&](const std::string& zone) {
          return zone.starts_with('.') ? host.ends_with(zone)
                                       : host == zone || host.ends_with("." + zone);
        });
    // A tenant under one site does not stop a later site from admitting the host.
    if (!tenant) return true;
  }
  return false;
}

class OriginLockTest : public ::testing::TestWithParam<LockCase> {};

// Only BrowserError is caught: any other exception fails the test rather than being compared.
TEST_P(OriginLockTest, DecidesAsTheTableSays) {
  const LockCase& c = GetParam();
  try {
    OriginLock::check(c.target, c.itemURL, c.allowedHosts, kRef);
    // Reached only when check returned, so the row must expect a pass.
    EXPECT_EQ(c.error, "") << "passed";
  } catch (const BrowserError& error) {
    EXPECT_EQ(error.what(), c.error);
  }
}

// The binding handed to a page decides every bound row as the check does.
TEST_P(OriginLockTest, TheBindingAPageJudgesByDecidesAlike) {
  const LockCase& c = GetParam();
  // A binding cannot stand for having no address and no hosts, and check raises that before
  // looking at the target, as in NoBindingBeatsABadTarget, so these rows are skipped.
  if (c.error == BrowserError::itemHasNoURL(kRef).what()) return;
  // Every error row, invalidHost rows included, must fall outside the binding; a host with no
  // ASCII form is dropped from binding.hosts, so it can unlock nothing on the page.
  EXPECT_EQ(withinBinding(OriginLock::binding(c.itemURL, c.allowedHosts), c.target),
            c.error.empty());
}

TEST(OriginLockBindingTest, NamesTheRuleOfTheItem) {
  // The blank third host is dropped by cleanedHosts before boundHosts sees it.
  const FillBinding binding = OriginLock::binding(" https://console.amazonaws.com ",
                                                  Hosts{{" Login.Example.COM ", "127.0.0.1", ""}});
  EXPECT_EQ(binding.lockedTo, "https://console.amazonaws.com");
  EXPECT_TRUE(binding.https);
  // Order of the allowed hosts is kept, trimmed and lower-cased.
  EXPECT_EQ(binding.hosts, (std::vector<std::string>{"login.example.com", "127.0.0.1"}));
  EXPECT_EQ(binding.sites,
            (std::vector<FillBinding::Site>{
                {"amazonaws.com", crypto::PublicSuffixList::zonesBelow("amazonaws.com")},
                {"example.com", {}}}));
  // A tenant's own site, and no site for an address without a registrable domain.
  EXPECT_EQ(OriginLock::binding("http://alice.github.io", std::nullopt).sites,
            (std::vector<FillBinding::Site>{{"alice.github.io", {}}}));
  // https is read from the item's first six characters, here "http:/", so it stays false.
  EXPECT_FALSE(OriginLock::binding("http://alice.github.io", std::nullopt).https);
  // An IP address yields no agreed site, so the binding admits it only through hosts.
  EXPECT_TRUE(OriginLock::binding("http://127.0.0.1:9", std::nullopt).sites.empty());
  // Hosts as the page's address writes them: ASCII names, IPv6 addresses without brackets.
  const FillBinding unicode =
      OriginLock::binding(" https://b\u00e4nk.test ", Hosts{{"[::1]", " B\u00e4nk.Test", kJoined}});
  // lockedTo keeps the address as written, trimmed but not converted to ASCII.
  EXPECT_EQ(unicode.lockedTo, "https://b\u00e4nk.test");
  // Brackets go from the IPv6 entry, the Unicode name becomes its xn-- form, and kJoined, having
  // no ASCII form, is dropped.
  EXPECT_EQ(unicode.hosts, (std::vector<std::string>{"::1", "xn--bnk-qla.test"}));
  EXPECT_EQ(unicode.sites, (std::vector<FillBinding::Site>{{"xn--bnk-qla.test", {}}}));
}

// The row's name becomes the test name, so names must be unique and valid as gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Table, OriginLockTest, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace varn::mcp
