#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/Json.hpp"

namespace varn::mcp {

// The one rule of what counts as carrying a value the server typed into a page: the network
// boundary judges addresses and bodies by it, the page's submission guard (scripts/guard.js, with
// scripts/match.js) the contents of a form's controls, and the browser tools' results are masked
// by it. The page receives the rule as data (rule()), so the two sides cannot drift apart.
//
// A text carries a value when the value's key appears in one of the text's keys:
//   - Both are read as letters and digits only (Unicode letters and decimal digits, by full case
//     folding: "ß" and "SS" are one, "İ" is "i", a final sigma is a sigma), so blanks, line
//     breaks, punctuation and case count for nothing: "Pa55 word", "pa55-WORD" and "pa55%20word"
//     all carry "Pa55word". A value without a letter or digit is read without its blanks instead.
//   - The text is read as it stands, and with every percent-escape decoded as often as decoding
//     finds one ("+" a blank), in one pass over it; in both, character references (&#NNNN;,
//     &#xHH;) count as their characters (the most decoded reading is also read with them as
//     written, so that a reference the page opens just before a value cannot take the value's
//     first characters into it). A value typed into a document of another character set is
//     also looked for in the decoded text read in that character set.
//   - A value of kAnywhereFrom letters and digits or more, and a password of
//     kPasswordAnywhereFrom or more, is carried wherever its key appears. A shorter value is
//     carried only where its key fills whole parts: from just after a part break (kPartBreaks) or
//     the start, to just before one or the end ("4711" in "/pin/4711" or "?pin=4711&x", not in
//     "/t/1700047119"; "Qz7/Kx9" across the "/" it holds). Otherwise a six-digit code or a short
//     user name would stop every text that holds those characters somewhere.
// Work and memory are linear in the text's length: each reading is built once, in one pass, and
// all values are looked for in it.
//
// Stateless; thread-safe. What it builds from a text is wiped before it returns.
class ValueMatcher final {
 public:
  // Values with at least this many letters and digits are carried anywhere in a text.
  static constexpr std::size_t kAnywhereFrom = 8;
  // Passwords with at least this many are too (a password goes into no text of its own accord).
  static constexpr std::size_t kPasswordAnywhereFrom = 4;
  // What separates the parts of an address or a body that a short value must fill alone; a
  // blank too, so that a word of a text is a part of it.
  static constexpr std::string_view kPartBreaks = "/?&=#;\r\n \t";

  // A value as it is looked for: its text, whether it is a password, and the character set of
  // the document it was typed into ("" or "UTF-8": none other).
  struct Sought {
    std::string_view value;
    bool password = false;
    std::string_view charset{};
  };

  // Which of `sought` `text` (an address, a body, a control's content) carries, in their order.
  [[nodiscard]] static std::vector<bool> carried(std::string_view text,
                                                 std::span<const Sought> sought);
  [[nodiscard]] static bool carries(std::string_view text, const Sought& sought);

  // `text` with every stretch that carries one of `sought` replaced by kMask; a stretch runs from
  // a part break, quote, bracket or comma to the next, so the mask holds nothing of the value.
  static constexpr std::string_view kMask = "[masked]";
  [[nodiscard]] static std::string masked(std::string_view text, std::span<const Sought> sought);

  // The rule as the page's guard receives it: {"anywhereFrom", "passwordAnywhereFrom", "breaks",
  // "folds"}, "folds" mapping each character whose full case folding differs from its lower case
  // to its folding (every other character folds to its lower case, as String.toLowerCase gives
  // it). Built once.
  [[nodiscard]] static const support::Json& rule();
};

}  // namespace varn::mcp
