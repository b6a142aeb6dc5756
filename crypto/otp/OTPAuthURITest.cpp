/*
 * Tests OTPAuthURI end to end: accepted texts and the fields they yield, rejected texts and the
 * error each one gives, the error texts, printing, and printing followed by parsing again. The
 * helper parsed turns parse's throwing into a variant, so each table can hold either a value or an
 * error. The helper value fills the fields a case leaves out with parse's own defaults. Each test
 * walks a table of cases. Values are compared with the defaulted == over all six fields, and
 * errors are compared by case and payload only.
 */
#include "crypto/otp/OTPAuthURI.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

namespace varn::crypto {
namespace {

using Algorithm = TOTP::Algorithm;
using ParseError = OTPAuthURI::ParseError;

// The outcome of parsing: the value or the error.
std::variant<OTPAuthURI, ParseError> parsed(std::string_view text) {
  // Only ParseError is caught; any other exception leaves the helper and fails the running test.
  try {
    return OTPAuthURI::parse(text);
  } catch (const ParseError& error) {
    return error;
  }
}

// Issuer and account come first, unlike the constructor, so a case need not restate the defaults.
// These defaults are the sha1, 6 digits and 30 seconds that parse gives absent parameters, plus
// one fixed secret.
OTPAuthURI value(std::optional<std::string> issuer, std::optional<std::string> account,
                 std::string secret = "JBFHX9CSUMMI2IFV", Algorithm algorithm = Algorithm::sha1,
                 std::int64_t digits = 6, double period = 30) {
  // The constructor stores the fields unchecked, so expected values may hold anything, including
  // an infinite period.
  return OTPAuthURI(std::move(secret), std::move(issuer), std::move(account), algorithm, digits,
                    period);
}

// Each text must give exactly the listed fields. For example, "digits=%2B8" decodes to "+8" and
// yields 8, "period=0x1p4" is a strtod hexadecimal float giving 16, and "%20ACME%20%09" trims to
// "ACME".
TEST(OTPAuthURITest, Parses) {
  struct Case {
    const char* text;
    OTPAuthURI expected;
  };
  const Case cases[] = {
      {"otpauth://totp/ACME:alice@example.com?secret=JBFHX9CSUMMI2IFV&issuer=ACME",
       value("ACME", "alice@example.com")},
      {"OTPAUTH://TOTP/ACME:alice?secret=JBFHX9CSUMMI2IFV", value("ACME", "alice")},
      {"  otpauth://totp/ACME:alice?secret=JBFHX9CSUMMI2IFV\n", value("ACME", "alice")},
      // The label: a percent-encoded ":" splits too; spaces and tabs around it are trimmed; further
      // ":" stay in the account; empty sides are present and empty.
      {"otpauth://totp/ACME%3Aalice?secret=JBFHX9CSUMMI2IFV", value("ACME", "alice")},
      {"otpauth://totp/%20ACME%20%09:%20%20alice%09?secret=JBFHX9CSUMMI2IFV",
       value("ACME", "alice")},
      {"otpauth://totp/a:b:c?secret=JBFHX9CSUMMI2IFV", value("a", "b:c")},
      {"otpauth://totp/:?secret=JBFHX9CSUMMI2IFV", value("", "")},
      {"otpauth://totp/%20alice%20?secret=JBFHX9CSUMMI2IFV", value(std::nullopt, " alice ")},
      {"otpauth://totp/?secret=JBFHX9CSUMMI2IFV", value(std::nullopt, std::nullopt)},
      {"otpauth://totp?secret=JBFHX9CSUMMI2IFV", value(std::nullopt, std::nullopt)},
      // The "issuer" parameter replaces the label's; an empty one gives an empty issuer.
      {"otpauth://totp/Old:alice?issuer=New&secret=JBFHX9CSUMMI2IFV", value("New", "alice")},
      {"otpauth://totp/alice?secret=JBFHX9CSUMMI2IFV&issuer=", value("", "alice")},
      {"otpauth://totp/alice?secret=JBFHX9CSUMMI2IFV&issuer=A%26B%2BC", value("A&B+C", "alice")},
      // The last occurrence wins; names are caseless; other names are ignored; the secret is
      // kept verbatim, "+" included.
      {"otpauth://totp/a?secret=FIRST&SECRET=SECOND", value(std::nullopt, "a", "SECOND")},
      {"otpauth://totp/a?Secret=ab+cd%3D&image=x&counter", value(std::nullopt, "a", "ab+cd=")},
      {"otpauth://totp/a?secret=S&algorithm=SHA256",
       value(std::nullopt, "a", "S", Algorithm::sha256)},
      {"otpauth://totp/a?secret=S&ALGORITHM=sha512",
       value(std::nullopt, "a", "S", Algorithm::sha512)},
      {"otpauth://totp/a?secret=S&algorithm=Sha1", value(std::nullopt, "a", "S")},
      {"otpauth://totp/a?secret=S&digits=6", value(std::nullopt, "a", "S")},
      {"otpauth://totp/a?secret=S&digits=10", value(std::nullopt, "a", "S", Algorithm::sha1, 10)},
      {"otpauth://totp/a?secret=S&digits=%2B8", value(std::nullopt, "a", "S", Algorithm::sha1, 8)},
      {"otpauth://totp/a?secret=S&digits=+7", value(std::nullopt, "a", "S", Algorithm::sha1, 7)},
      {"otpauth://totp/a?secret=S&digits=0009", value(std::nullopt, "a", "S", Algorithm::sha1, 9)},
      {"otpauth://totp/a?secret=S&period=60",
       value(std::nullopt, "a", "S", Algorithm::sha1, 6, 60)},
      {"otpauth://totp/a?secret=S&period=1e1",
       value(std::nullopt, "a", "S", Algorithm::sha1, 6, 10)},
      {"otpauth://totp/a?secret=S&period=45.5",
       value(std::nullopt, "a", "S", Algorithm::sha1, 6, 45.5)},
      {"otpauth://totp/a?secret=S&period=0x1p4",
       value(std::nullopt, "a", "S", Algorithm::sha1, 6, 16)},
      {"otpauth://totp/a?secret=S&period=+inf",
       value(std::nullopt, "a", "S", Algorithm::sha1, 6, std::numeric_limits<double>::infinity())},
      {"otpauth://totp/a?secret=S&period=1e-300",
       value(std::nullopt, "a", "S", Algorithm::sha1, 6, 1e-300)},
      // A value that is not Base32 parses; only computing a code fails.
      {"otpauth://totp/a?secret=not-base32!", value(std::nullopt, "a", "not-base32!")},
  };
  for (const Case& c : cases) {
    const auto outcome = parsed(c.text);
    // The streamed message is built only when the assertion fails, so std::get<ParseError> is
    // reached only when the outcome holds an error.
    ASSERT_TRUE(std::holds_alternative<OTPAuthURI>(outcome))
        << c.text << ": " << std::get<ParseError>(outcome).what();
    // The period is a double compared exactly, so 45.5, 1e-300 and infinity must come back
    // unchanged, not rounded.
    EXPECT_EQ(std::get<OTPAuthURI>(outcome), c.expected) << c.text;
  }
}

// Each text must fail with exactly the listed error, which pins the order of the checks.
// "algorithm=md5" without a secret reports missingSecret, and "algorithm=md5&digits=1" reports the
// algorithm before the digits.
TEST(OTPAuthURITest, Rejects) {
  struct Case {
    const char* text;
    // ParseError's constructor is private, so expected errors come from its four factories.
    ParseError expected;
  };
  const Case cases[] = {
      {"", ParseError::notOTPAuth()},
      {"not a url", ParseError::notOTPAuth()},
      {"https://totp/a?secret=S", ParseError::notOTPAuth()},
      {"totp/a?secret=S", ParseError::notOTPAuth()},
      {"otpauth://totp/a b?secret=S", ParseError::notOTPAuth()},
      {"otpauth://totp/a?secret=S%", ParseError::notOTPAuth()},
      {"otpauth://totp/%FF?secret=S", ParseError::notOTPAuth()},
      {"otpauth://hotp/a?secret=S&counter=1", ParseError::unsupportedType("hotp")},
      {"otpauth://HOTP/a?secret=S", ParseError::unsupportedType("hotp")},
      {"otpauth:totp?secret=S", ParseError::unsupportedType("")},
      {"otpauth:///a?secret=S", ParseError::unsupportedType("")},
      {"otpauth://totp/a", ParseError::missingSecret()},
      {"otpauth://totp/a?", ParseError::missingSecret()},
      {"otpauth://totp/a?secret=", ParseError::missingSecret()},
      {"otpauth://totp/a?secret=S&secret", ParseError::missingSecret()},
      {"otpauth://totp/a?issuer=x", ParseError::missingSecret()},
      // The secret is tested before the parameters.
      {"otpauth://totp/a?algorithm=md5", ParseError::missingSecret()},
      {"otpauth://totp/a?secret=S&algorithm=md5", ParseError::invalidParameter("algorithm")},
      {"otpauth://totp/a?secret=S&algorithm=", ParseError::invalidParameter("algorithm")},
      {"otpauth://totp/a?secret=S&algorithm=sha-256", ParseError::invalidParameter("algorithm")},
      {"otpauth://totp/a?secret=S&algorithm=md5&digits=1",
       ParseError::invalidParameter("algorithm")},
      {"otpauth://totp/a?secret=S&digits=5", ParseError::invalidParameter("digits")},
      {"otpauth://totp/a?secret=S&digits=11", ParseError::invalidParameter("digits")},
      {"otpauth://totp/a?secret=S&digits=6.0", ParseError::invalidParameter("digits")},
      {"otpauth://totp/a?secret=S&digits=", ParseError::invalidParameter("digits")},
      {"otpauth://totp/a?secret=S&digits=%206", ParseError::invalidParameter("digits")},
      {"otpauth://totp/a?secret=S&digits=99999999999999999999",
       ParseError::invalidParameter("digits")},
      {"otpauth://totp/a?secret=S&digits=8&period=0", ParseError::invalidParameter("period")},
      {"otpauth://totp/a?secret=S&period=-30", ParseError::invalidParameter("period")},
      {"otpauth://totp/a?secret=S&period=%2030", ParseError::invalidParameter("period")},
      {"otpauth://totp/a?secret=S&period=30s", ParseError::invalidParameter("period")},
      {"otpauth://totp/a?secret=S&period=", ParseError::invalidParameter("period")},
      {"otpauth://totp/a?secret=S&period=nan", ParseError::invalidParameter("period")},
      {"otpauth://totp/a?secret=S&period=-inf", ParseError::invalidParameter("period")},
      {"otpauth://totp/a?secret=S&period=30%00", ParseError::invalidParameter("period")},
      {"otpauth://totp/a?secret=S&period=1e-400", ParseError::invalidParameter("period")},
  };
  for (const Case& c : cases) {
    const auto outcome = parsed(c.text);
    // No error text is printed here, because a parse that succeeds has no ParseError to read.
    ASSERT_TRUE(std::holds_alternative<ParseError>(outcome)) << c.text;
    // ParseError's == ignores what(), so the printed texts are checked separately in ErrorTexts.
    EXPECT_EQ(std::get<ParseError>(outcome), c.expected) << c.text;
  }
}

// Checks the format of what(): the case name, then a payload in parentheses and double quotes,
// even an empty one.
TEST(OTPAuthURITest, ErrorTexts) {
  EXPECT_STREQ(ParseError::notOTPAuth().what(), "notOTPAuth");
  EXPECT_STREQ(ParseError::missingSecret().what(), "missingSecret");
  EXPECT_STREQ(ParseError::unsupportedType("hotp").what(), "unsupportedType(\"hotp\")");
  EXPECT_STREQ(ParseError::unsupportedType("").what(), "unsupportedType(\"\")");
  EXPECT_STREQ(ParseError::invalidParameter("digits").what(), "invalidParameter(\"digits\")");
  // Worked escape: the payload a"b'c\d, a line break, then e prints as a\"b\'c\\d\ne, each special
  // character preceded by a backslash.
  EXPECT_STREQ(ParseError::unsupportedType("a\"b'c\\d\ne").what(),
               "unsupportedType(\"a\\\"b\\'c\\\\d\\ne\")");
}

// Checks the exact text printed from fields, including defaults left out, percent-encoding, label
// rules and the period's rounding.
TEST(OTPAuthURITest, Prints) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    OTPAuthURI uri;
    const char* expected;
  };
  // The period keeps only its whole part, toward zero. So 45.5 prints 45, -45.5 prints -45, 1e300
  // and infinity saturate to 9223372036854775807, and NaN and 1e-300 print 0.
  const Case cases[] = {
      {value("ACME", "alice@example.com"),
       "otpauth://totp/ACME:alice@example.com?secret=JBFHX9CSUMMI2IFV&issuer=ACME"},
      {value(std::nullopt, std::nullopt), "otpauth://totp/varn?secret=JBFHX9CSUMMI2IFV"},
      {value(std::nullopt, "alice"), "otpauth://totp/alice?secret=JBFHX9CSUMMI2IFV"},
      {value("ACME", std::nullopt), "otpauth://totp/ACME?secret=JBFHX9CSUMMI2IFV&issuer=ACME"},
      {value("", ""), "otpauth://totp/:?secret=JBFHX9CSUMMI2IFV&issuer="},
      // An issuer holding ":" stays out of the label, which it would split.
      {value("b:c", std::nullopt), "otpauth://totp/?secret=JBFHX9CSUMMI2IFV&issuer=b:c"},
      {value("b:c", "d:e"), "otpauth://totp/:d:e?secret=JBFHX9CSUMMI2IFV&issuer=b:c"},
      {value("A Co", "a?b#c%d"),
       "otpauth://totp/A%20Co:a%3Fb%23c%25d?secret=JBFHX9CSUMMI2IFV&issuer=A%20Co"},
      {value("A&B+C=D", "x", "S E"), "otpauth://totp/A&B+C=D:x?secret=S%20E&issuer=A%26B%2BC=D"},
      {value(std::nullopt, "a", "S", Algorithm::sha256, 8, 60),
       "otpauth://totp/a?secret=S&algorithm=SHA256&digits=8&period=60"},
      {value(std::nullopt, "a", "S", Algorithm::sha512),
       "otpauth://totp/a?secret=S&algorithm=SHA512"},
      {value(std::nullopt, "a", "S", Algorithm::sha1, 6, 45.5),
       "otpauth://totp/a?secret=S&period=45"},
      {value(std::nullopt, "a", "S", Algorithm::sha1, 6, -45.5),
       "otpauth://totp/a?secret=S&period=-45"},
      // Periods beyond the signed 64-bit range saturate; a NaN prints as 0.
      {value(std::nullopt, "a", "S", Algorithm::sha1, 6, inf),
       "otpauth://totp/a?secret=S&period=9223372036854775807"},
      {value(std::nullopt, "a", "S", Algorithm::sha1, 6, -inf),
       "otpauth://totp/a?secret=S&period=-9223372036854775808"},
      {value(std::nullopt, "a", "S", Algorithm::sha1, 6, 1e300),
       "otpauth://totp/a?secret=S&period=9223372036854775807"},
      {value(std::nullopt, "a", "S", Algorithm::sha1, 6, nan),
       "otpauth://totp/a?secret=S&period=0"},
      {value(std::nullopt, "a", "S", Algorithm::sha1, 6, 1e-300),
       "otpauth://totp/a?secret=S&period=0"},
  };
  for (const Case& c : cases) {
    // The texts are compared whole, so the order of the parameters (secret, issuer, algorithm,
    // digits, period) is part of what is tested.
    EXPECT_EQ(c.uri.uriString(), c.expected);
  }
}

// Each value is chosen so that printing and then parsing returns it whole. Periods are whole and
// at least 1, and issuers have no surrounding blanks. Worked case: value(":", ":") prints the
// label "::" because an issuer holding ":" is left out. Parsing splits the label at the first ":",
// giving account ":", and the issuer parameter supplies ":" again.
TEST(OTPAuthURITest, PrintedTextParsesBack) {
  // The third value holds multi-byte UTF-8 in both issuer and account, which must survive
  // percent-encoding and decoding.
  const OTPAuthURI values[] = {
      value("ACME", "alice@example.com"),
      value("A Co", "a?b#c%d&e=f+g/h"),
      value("caf\xc3\xa9 \xe2\x80\x94", "\xf0\x9f\x94\x91 x"),
      value("", ""),
      value("I", "a:b"),
      value("b:c", std::nullopt),
      value("b:c", "d"),
      value(":", ":"),
      value("i", "a", "JBSW Y3DP+=&x", Algorithm::sha256, 10, 60),
      value("i", "a", "S", Algorithm::sha512, 7, 86400),
      value("i", "a", "S", Algorithm::sha1, 6, 1),
  };
  for (const OTPAuthURI& uri : values) {
    const std::string text = uri.uriString();
    const auto outcome = parsed(text);
    // On a text that fails to parse, ASSERT stops the whole test, so later values are not checked.
    ASSERT_TRUE(std::holds_alternative<OTPAuthURI>(outcome)) << text;
    // Equality covers all six fields, so a lost or altered issuer, account, secret or parameter
    // fails here with the printed text shown.
    EXPECT_EQ(std::get<OTPAuthURI>(outcome), uri) << text;
  }
}

}  // namespace
}  // namespace varn::crypto
