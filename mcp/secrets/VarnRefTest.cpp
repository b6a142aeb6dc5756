/*
 * Checks VarnRef::parse, canonical and parseItemRef against tables of texts paired with their
 * expected parts or their exact error, and also checks the error messages and attribute texts.
 * Each accepted parse case is re-parsed from its canonical text, so every accepted spelling also
 * tests the round trip. Rejections are compared by case and attribute, and for parse also by
 * message text, because operator== ignores the description. The PrintTo overloads give gtest
 * readable output for values and table rows.
 */
#include "mcp/secrets/VarnRef.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <variant>

namespace varn::mcp {

// Readable failure output; references and attribute texts are never secret values.
void PrintTo(const VarnRefError& error, std::ostream* os) {
  *os << error.what();
}
void PrintTo(const VarnRef& ref, std::ostream* os) {
  *os << '{' << ref.collection << " | " << ref.item << " | " << ref.field << " | "
      << toString(ref.attribute) << " | " << ref.raw << '}';
}
void PrintTo(const VarnRef::ItemRef& ref, std::ostream* os) {
  *os << '{' << ref.collection << " | " << ref.item << " | " << ref.field.value_or("(none)") << '}';
}

namespace {

using Attribute = VarnRef::Attribute;

// The parts an accepted parse must yield. raw is left out because the test fills it with the row's
// own text.
struct Accepted {
  std::string collection;
  std::string item;
  std::string field;
  Attribute attribute;
};

// One table row: the input, and either the parts it must give or the exact error it must throw.
struct ParseCase {
  std::string text;
  std::variant<Accepted, VarnRefError> expected;
};

// Only the input is printed in gtest's failure output; the expectation can be read from the table.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class VarnRefParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VarnRefParseTest, ParsesOrFailsWithTheExactError) {
  const ParseCase& c = GetParam();
  if (const auto* accepted = std::get_if<Accepted>(&c.expected)) {
    // raw is set to the row's text because parse keeps the input unchanged.
    const VarnRef expected{accepted->collection, accepted->item, accepted->field,
                           accepted->attribute, c.text};
    EXPECT_EQ(VarnRef::parse(c.text), expected);
    // What it names reads back as the same parts.
    VarnRef named = VarnRef::parse(expected.canonical());
    // The canonical text differs from the input, so raw is reset before the comparison. That
    // leaves only collection, item, field and attribute to match.
    named.raw = c.text;
    EXPECT_EQ(named, expected) << expected.canonical();
    return;
  }
  const auto& error = std::get<VarnRefError>(c.expected);
  try {
    (void)VarnRef::parse(c.text);
    // Reached only when parse returned. An exception of another type leaves the try, and gtest
    // reports it as a failure.
    ADD_FAILURE() << "accepted";
  } catch (const VarnRefError& thrown) {
    // This compares only case and attribute. The next check pins the message text that users see.
    EXPECT_EQ(thrown, error);
    EXPECT_STREQ(thrown.what(), error.what());
  }
}

// Shared expected errors. Their messages do not depend on the input, so one instance serves every
// row.
const VarnRefError kScheme = VarnRefError::invalidScheme();
const VarnRefError kMalformed = VarnRefError::malformed();
VarnRefError badAttribute(std::string value) {
  return VarnRefError::invalidAttribute(std::move(value));
}

// Rows are grouped by the rule each one pins: attribute values and their exact case, and query
// items that do not count. Other groups cover ignored user information, port and fragment, the
// exact scheme, and the escaping retry with what it cannot mend. The order of checks is pinned
// too: a text breaking several rules reports the earliest of scheme, host, path and attribute. The
// last groups cover dropped empty segments and components that decode to bytes that are not UTF-8.
INSTANTIATE_TEST_SUITE_P(
    References, VarnRefParseTest,
    ::testing::Values(
        ParseCase{"varn://local/GitHub/password",
                  Accepted{"local", "GitHub", "password", Attribute::value}},
        ParseCase{"varn://local/GitHub/password?attribute=otp",
                  Accepted{"local", "GitHub", "password", Attribute::otp}},
        ParseCase{"varn://local/GitHub/password?attribute=type",
                  Accepted{"local", "GitHub", "password", Attribute::type}},
        ParseCase{"varn://local/GitHub/password?attribute=value",
                  Accepted{"local", "GitHub", "password", Attribute::value}},
        ParseCase{"varn://local/GitHub/password?attribute=OTP", badAttribute("OTP")},
        ParseCase{"varn://local/GitHub/password?attribute", badAttribute("")},
        ParseCase{"varn://local/GitHub/password?attribute=", badAttribute("")},
        ParseCase{"varn://local/GitHub/password?attribute=%20otp", badAttribute(" otp")},
        ParseCase{"varn://local/GitHub/password?x=1&attribute=type&attribute=bad",
                  Accepted{"local", "GitHub", "password", Attribute::type}},
        // Other items, an item named in another case and an empty query leave the default.
        ParseCase{"varn://local/GitHub/password?Attribute=otp&x",
                  Accepted{"local", "GitHub", "password", Attribute::value}},
        ParseCase{"varn://local/GitHub/password?",
                  Accepted{"local", "GitHub", "password", Attribute::value}},
        ParseCase{"varn://local/GitHub/password?%61ttribute=%6ftp",
                  Accepted{"local", "GitHub", "password", Attribute::otp}},
        // User information, port and fragment are ignored.
        ParseCase{"varn://me:pw@local:99/GitHub/password#attribute=bad",
                  Accepted{"local", "GitHub", "password", Attribute::value}},
        ParseCase{"varn://local/GitHub/password#x?attribute=bad",
                  Accepted{"local", "GitHub", "password", Attribute::value}},
        // Scheme: exactly "varn".
        ParseCase{"VARN://local/GitHub/password", kScheme},
        ParseCase{"file://local/GitHub/password", kScheme},
        ParseCase{"varnh_0F8C4E9A-2D6B-4A71-9E3F-5B1C7D2A8E64", kScheme},
        ParseCase{"//local/GitHub/password", kScheme}, ParseCase{"", kScheme},
        // An invalid port fails the URI, and escaping does not mend it.
        ParseCase{"varn://local:abc/a/b", kScheme},
        ParseCase{"varn://local:80x/GitHub/password", kScheme},
        // Brackets and "%" are kept by the retry, so they still fail outside their places.
        ParseCase{"varn://local/a[b]/c", kScheme}, ParseCase{"varn://local/100%/x", kScheme},
        // Invalid UTF-8 cannot be escaped as text.
        ParseCase{"varn://local/a\xff/b", kScheme},
        // Scheme before host before path before attribute.
        ParseCase{"file:///GitHub?attribute=bad", kScheme},
        ParseCase{"varn:///GitHub/password", kMalformed}, ParseCase{"varn:///x/y", kMalformed},
        ParseCase{"varn:GitHub/password", kMalformed},
        ParseCase{"varn:///GitHub?attribute=bad", kMalformed},
        ParseCase{"varn://local/GitHub?attribute=bad", kMalformed},
        ParseCase{"varn://local/GitHub", kMalformed}, ParseCase{"varn://local", kMalformed},
        ParseCase{"varn://local/", kMalformed},
        ParseCase{"varn://local/GitHub/password/extra", kMalformed},
        // An escaped "/" is decoded before the path is split.
        ParseCase{"varn://local/Git%2FHub/password", kMalformed},
        // Empty segments are dropped.
        ParseCase{"varn://local//GitHub//password/",
                  Accepted{"local", "GitHub", "password", Attribute::value}},
        // Blanks and other stray characters are escaped and parsed once more.
        ParseCase{"varn://local/My Item/password",
                  Accepted{"local", "My Item", "password", Attribute::value}},
        ParseCase{"varn://local/My%20Item/password",
                  Accepted{"local", "My Item", "password", Attribute::value}},
        ParseCase{"varn://my vault/a|b/c\"d?attribute=otp",
                  Accepted{"my vault", "a|b", "c\"d", Attribute::otp}},
        ParseCase{"varn://local/Caf\xc3\xa9/p\xc3\xa4ss",
                  Accepted{"local", "Caf\xc3\xa9", "p\xc3\xa4ss", Attribute::value}},
        ParseCase{"varn://local/My Item/password?attribute=o tp", badAttribute("o tp")},
        // The retry keeps existing escapes and the fragment.
        ParseCase{"varn://local/My Item/pass%20word",
                  Accepted{"local", "My Item", "pass word", Attribute::value}},
        ParseCase{"varn://local/My Item/password#a b?attribute=bad",
                  Accepted{"local", "My Item", "password", Attribute::value}},
        ParseCase{"varn://lo%2Fcal/GitHub/password",
                  Accepted{"lo/cal", "GitHub", "password", Attribute::value}},
        // Components that decode to bytes that are not UTF-8.
        ParseCase{"varn://lo%FFcal/GitHub/password", kMalformed},
        ParseCase{"varn://local/Git%C3Hub/password", kMalformed},
        ParseCase{"varn://local/GitHub/password?attribute=%FF", kMalformed},
        ParseCase{"varn://local/GitHub/password?x=%C3&attribute=otp", kMalformed}));

// raw keeps blanks, doubled and trailing slashes, the query and the fragment exactly as given,
// even though parse ignores some of them.
TEST(VarnRefTest, RawKeepsTheTextUnchanged) {
  EXPECT_EQ(VarnRef::parse("varn://local/My Item/password").raw, "varn://local/My Item/password");
  EXPECT_EQ(VarnRef::parse("varn://local//a/b/?attribute=otp#f").raw,
            "varn://local//a/b/?attribute=otp#f");
}

// Four spellings of one field must give the same canonical text: doubled or trailing slashes, an
// escaped first letter of Alpha, user information, a port, extra query items and a fragment. Texts
// that differ in attribute, letter case or the split between collection and item must not.
// "Work%2FAlpha/token/x" has the collection "Work/Alpha", which canonical writes with %2F.
TEST(VarnRefTest, SpellingsOfOneFieldNameItAlike) {
  const std::string named = VarnRef::parse("varn://Work/Alpha/token").canonical();
  EXPECT_EQ(named, "varn://Work/Alpha/token?attribute=value");
  for (const char* spelling :
       {"varn://Work//Alpha/token", "varn://Work/Alpha/token?attribute=value",
        "varn://Work/%41lpha/token/", "varn://me@Work:1/Alpha//token?x=1&attribute=value#f"}) {
    EXPECT_EQ(VarnRef::parse(spelling).canonical(), named) << spelling;
  }
  for (const char* other : {"varn://Work/Alpha/token?attribute=otp", "varn://work/Alpha/token",
                            "varn://Work/Alpha/Token", "varn://Work%2FAlpha/token/x"}) {
    EXPECT_NE(VarnRef::parse(other).canonical(), named) << other;
  }
}

// Each message is pinned word for word. Here the dash is spelled as UTF-8 bytes, while the
// constructor uses a universal character name, so both spellings must give the same bytes.
TEST(VarnRefTest, ErrorTextsAreTheUserFacingMessages) {
  EXPECT_STREQ(VarnRefError::invalidScheme().what(),
               "ref must use the varn:// scheme, e.g. varn://local/GitHub/password");
  EXPECT_STREQ(VarnRefError::malformed().what(),
               "ref must be varn://<collection>/<item>/<field>, e.g. varn://local/GitHub/password "
               "(secret_list shows every ref)");
  EXPECT_STREQ(VarnRefError::invalidAttribute("OTP").what(),
               "unknown ref attribute 'OTP' \xe2\x80\x94 use type, value, or otp");
  EXPECT_STREQ(VarnRefError::invalidAttribute("").what(),
               "unknown ref attribute '' \xe2\x80\x94 use type, value, or otp");
  EXPECT_EQ(VarnRefError::invalidAttribute("x").errorCase(), VarnRefError::Case::invalidAttribute);
  EXPECT_EQ(VarnRefError::invalidAttribute("x").attribute(), "x");
  // Equality depends on the rejected value as well as on the case.
  EXPECT_NE(VarnRefError::invalidAttribute("x"), VarnRefError::invalidAttribute("y"));
  EXPECT_NE(VarnRefError::invalidScheme(), VarnRefError::malformed());
}

// Both functions round-trip each enumerator. Then exact matching is checked: other letter case, a
// blank before or after, and the empty text all give nullopt.
TEST(VarnRefTest, AttributeTextsAreExact) {
  for (const Attribute attribute : {Attribute::type, Attribute::value, Attribute::otp}) {
    EXPECT_EQ(fromString<Attribute>(toString(attribute)), attribute);
  }
  EXPECT_EQ(toString(Attribute::type), "type");
  EXPECT_EQ(toString(Attribute::value), "value");
  EXPECT_EQ(toString(Attribute::otp), "otp");
  for (const char* text : {"Type", "VALUE", "OTP", " otp", "otp ", ""}) {
    EXPECT_EQ(fromString<Attribute>(text), std::nullopt) << text;
  }
}

// The item-reference counterpart of ParseCase, with the expected ItemRef in place of separate
// parts.
struct ItemCase {
  std::string text;
  std::variant<VarnRef::ItemRef, VarnRefError> expected;
};

void PrintTo(const ItemCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class VarnRefItemTest : public ::testing::TestWithParam<ItemCase> {};

// Rejections are compared here only by case and attribute. The same messages are already pinned by
// the parse table.
TEST_P(VarnRefItemTest, ParsesOrFailsWithTheExactError) {
  const ItemCase& c = GetParam();
  if (const auto* accepted = std::get_if<VarnRef::ItemRef>(&c.expected)) {
    EXPECT_EQ(VarnRef::parseItemRef(c.text), *accepted);
    return;
  }
  try {
    (void)VarnRef::parseItemRef(c.text);
    ADD_FAILURE() << "accepted";
  } catch (const VarnRefError& thrown) {
    EXPECT_EQ(thrown, std::get<VarnRefError>(c.expected));
  }
}

// Covers one and two segments, a blank that is escaped by the retry and then kept after decoding,
// and empty segments that are dropped. A query that parse would reject passes because it is never
// read. Three segments, no segments and an empty host are malformed. A wrong scheme, a port that
// escaping cannot repair and a text without "://" are all scheme errors.
INSTANTIATE_TEST_SUITE_P(
    References, VarnRefItemTest,
    ::testing::Values(
        ItemCase{"varn://local/GitHub", VarnRef::ItemRef{"local", "GitHub", std::nullopt}},
        ItemCase{"varn://local/GitHub/password", VarnRef::ItemRef{"local", "GitHub", "password"}},
        ItemCase{"varn://local//My Item//", VarnRef::ItemRef{"local", "My Item", std::nullopt}},
        // The query is not examined.
        ItemCase{"varn://local/GitHub?attribute=bad&x=%FF",
                 VarnRef::ItemRef{"local", "GitHub", std::nullopt}},
        ItemCase{"varn://local/GitHub/password/extra", kMalformed},
        ItemCase{"varn://local", kMalformed}, ItemCase{"varn://local/", kMalformed},
        ItemCase{"varn:///GitHub", kMalformed}, ItemCase{"varn:///x/y", kMalformed},
        ItemCase{"VARN://local/GitHub", kScheme}, ItemCase{"varn://local:abc/a/b", kScheme},
        ItemCase{"varnh_ABC", kScheme}));

}  // namespace
}  // namespace varn::mcp
