// Base32 text of any bytes, read back by the one-time codes' lenient decoder, and the grouping of
// recovery codes: a stored seed is decoded by TOTP whatever its letter case or spacing.

#include <algorithm>
#include <cctype>
#include <span>
#include <string>

#include "crypto/otp/Base32.hpp"
#include "crypto/otp/TOTP.hpp"
#include "fuzz/FuzzCheck.hpp"
#include "support/Utf8.hpp"

namespace {

using namespace varn::crypto;

// The bytes of Base32 text: 5 bits a character, the bits short of a byte at the end dropped.
std::string decoded(std::string_view text) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string bytes;
  unsigned bits = 0;
  int pending = 0;
  for (char c : text) {
    bits = (bits << 5) | static_cast<unsigned>(kAlphabet.find(c));
    if ((pending += 5) >= 8) bytes.push_back(static_cast<char>((bits >> (pending -= 8)) & 0xFF));
  }
  return bytes;
}

std::string withoutDashes(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = Base32::encode(std::span(data, size));
  VARN_FUZZ_CHECK(text.size() == (8 * size + 4) / 5);
  VARN_FUZZ_CHECK(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") == std::string::npos);
  VARN_FUZZ_CHECK(decoded(text) == std::string(varn::fuzz::textOf(data, size)));

  // The same seed in lower case, in groups of four, with "=" padding, gives the same code.
  if (size > 0) {
    const TOTP::Date date{};
    const std::string code = TOTP::code(text, date, 30, 8, TOTP::Algorithm::sha1);
    std::string loose = grouped(text, 4, " ") + "===";
    std::transform(loose.begin(), loose.end(), loose.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    VARN_FUZZ_CHECK(TOTP::code(loose, date, 30, 8, TOTP::Algorithm::sha1) == code);
  }

  // Grouping puts separators between groups of the size and nothing else.
  VARN_FUZZ_CHECK(withoutDashes(grouped(text, 4, "-")) == text);
  const std::string_view raw = varn::fuzz::textOf(data, size);
  if (varn::support::isValidUtf8(raw) && raw.find('-') == std::string_view::npos) {
    VARN_FUZZ_CHECK(withoutDashes(grouped(raw, 3, "-")) == raw);
    VARN_FUZZ_CHECK(grouped(raw, 0, "-") == raw);
  }
  return 0;
}
