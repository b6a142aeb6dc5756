// otpauth URIs as a stored one-time-code field holds them: the parser on any text, and the printed
// form of what it read parsing back to the same fields.

#include <optional>
#include <string>

#include "crypto/otp/OTPAuthURI.hpp"
#include "fuzz/FuzzCheck.hpp"
#include "support/Utf8.hpp"

namespace {

using varn::crypto::OTPAuthURI;

std::optional<OTPAuthURI> parsed(std::string_view text) {
  try {
    return OTPAuthURI::parse(text);
  } catch (const OTPAuthURI::ParseError&) {
    return std::nullopt;
  }
}

// The period as printed: its whole part, saturated to the signed 64-bit range.
double printedPeriod(double period) {
  if (period == 30) return period;
  if (period >= 9223372036854775808.0) return 9223372036854775807.0;
  return static_cast<double>(static_cast<std::int64_t>(period));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<OTPAuthURI> read = parsed(varn::fuzz::textOf(data, size));
  // A period below one second prints as 0, which no parse accepts.
  if (!read || printedPeriod(read->period) < 1) return 0;

  const std::optional<OTPAuthURI> again = parsed(read->uriString());
  VARN_FUZZ_CHECK(again.has_value());
  VARN_FUZZ_CHECK(again->secret == read->secret && again->issuer == read->issuer &&
                  again->algorithm == read->algorithm && again->digits == read->digits &&
                  again->period == printedPeriod(read->period));
  // The label carries the account beside an issuer, trimmed as every label beside an issuer is.
  if (read->issuer && read->account) {
    VARN_FUZZ_CHECK(again->account == varn::support::trimWhitespace(*read->account));
  }
  // What was read back from a printed form prints that same form again.
  VARN_FUZZ_CHECK(parsed(again->uriString()) == again);
  return 0;
}
