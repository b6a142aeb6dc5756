// The value rule on what a page sends (an address, a body): any bytes are judged,
// and a typed value written into a part of them as the promise says a page may write it (as typed,
// percent-encoded once or twice, form-encoded, in another letter case, with punctuation between
// its characters) is always found.

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.hpp"
#include "mcp/browser/ValueMatcher.hpp"
#include "support/Uri.hpp"

namespace {

using varn::mcp::ValueMatcher;
using varn::support::percentEncode;

using Sought = ValueMatcher::Sought;
constexpr std::string_view kPartBreaks = ValueMatcher::kPartBreaks;

bool printableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The ways a page may write `value`.
std::vector<std::string> rewritings(std::string_view value, bool alnum) {
  const std::string once = percentEncode(value, "");
  std::string form = once;
  for (std::size_t at = form.find("%20"); at != std::string::npos; at = form.find("%20", at)) {
    form.replace(at, 3, "+");
  }
  std::string flipped(value);
  for (char& c : flipped) {
    c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                    : static_cast<char>(std::toupper(c));
  }
  std::vector<std::string> ways{once, percentEncode(once, ""), form, percentEncode(flipped, "")};
  if (alnum) {
    std::string dashed;
    for (char c : value) (dashed += c) += '-';
    ways.push_back(percentEncode(dashed, ""));
  }
  if (value.find_first_of(kPartBreaks) == std::string_view::npos) ways.emplace_back(value);
  return ways;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = varn::fuzz::textOf(data, size);
  const std::size_t cut = input.find('\x01');
  if (cut == input.npos) {
    (void)ValueMatcher::carries(input, Sought{input.substr(0, input.size() / 2)});
    return 0;
  }
  const std::string_view value = input.substr(0, cut);
  const std::string_view around = input.substr(cut + 1);
  (void)ValueMatcher::carries(around, Sought{value});

  if (!printableAscii(value)) return 0;
  const auto letters =
      static_cast<std::size_t>(std::count_if(value.begin(), value.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c));
      }));
  // A value with an escape or a character reference of its own ("%23", "&#65;") is looked for as
  // typed and as decoded, which the rewritings here do not model: the unit tests hold such rows.
  if (letters == 0 || value.find('%') != std::string_view::npos ||
      value.find("&#") != std::string_view::npos) {
    return 0;
  }
  // Promised: a value carried anywhere (a long one, or a password) is found whatever the page
  // writes around it. A short user name fills whole parts only, and the page decides where its
  // parts end, so it is not promised against any neighbours.
  const bool password = letters >= ValueMatcher::kPasswordAnywhereFrom;
  const bool anyone = letters >= ValueMatcher::kAnywhereFrom;
  const std::size_t half = around.size() / 2;
  for (const std::string& way : rewritings(value, true)) {
    const std::string text =
        std::string(around.substr(0, half)) + "&" + way + "&" + std::string(around.substr(half));
    if (anyone) VARN_FUZZ_CHECK(ValueMatcher::carries(text, Sought{value}));
    if (password) VARN_FUZZ_CHECK(ValueMatcher::carries(text, Sought{value, true}));
  }
  return 0;
}
