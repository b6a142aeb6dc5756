#include "mcp/browser/ValueMatcher.hpp"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "crypto/otp/UnicodeText.hpp"
#include "support/Ascii.hpp"
#include "support/Utf8.hpp"
#include "support/Wipe.hpp"

namespace varn::mcp {
namespace {

using support::Json;

constexpr std::array<bool, 128> kIsBreak = [] {
  std::array<bool, 128> table{};
  for (const char c : ValueMatcher::kPartBreaks) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isBreak(char32_t c) {
  return c < 0x80 && kIsBreak[c];
}

// Appends the full case folding of `c` to `out`, one code point at a time.
template <typename Out>
void fold(char32_t c, Out&& out) {
  if (c < 0x80) {
    out(static_cast<char32_t>(support::asciiLower(static_cast<char>(c))));
    return;
  }
  if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_CASEFOLDED)) {
    out(c);
    return;
  }
  std::array<UChar, 2> source{};
  std::int32_t length = 0;
  U16_APPEND_UNSAFE(source.data(), length, c);
  std::array<UChar, 8> folded{};
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t size = u_strFoldCase(folded.data(), folded.size(), source.data(), length,
                                          U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) {
    out(c);
    return;
  }
  for (std::int32_t at = 0; at < size;) {
    UChar32 next = 0;
    U16_NEXT(folded.data(), at, size, next);
    out(static_cast<char32_t>(next));
  }
}

// One reading of a text: its key (the letters and digits, folded; or, read by blanks, all but
// blanks and part breaks), with where its parts start and end. Fed one code point at a time, and
// finished.
class Reading {
 public:
  // `size`: about how long the text is, so that the key grows once.
  // `references`: whether character references are read as their characters.
  Reading(bool byLetters, std::size_t size, bool references = true)
      : byLetters_(byLetters), references_(references) {
    key_.reserve(size);
    bounds_.reserve(size + 1);
    bounds_.push_back(true);
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  ~Reading() {
    support::wipe(key_);
    std::fill(pending_.begin(), pending_.end(), U'\0');
  }

  // Character references are decoded here, before anything is folded or dropped.
  void push(char32_t c) {
    if (!references_) {
      emit(c);
      return;
    }
    if (pending_.empty()) {
      if (c == U'&') {
        pending_.push_back(c);
      } else {
        emit(c);
      }
      return;
    }
    const std::size_t held = pending_.size();
    const bool hex = held >= 3 && (pending_[2] == U'x' || pending_[2] == U'X');
    const std::size_t digits = held >= 2 ? held - 2 - (hex ? 1 : 0) : 0;
    const bool digit = c < 0x80 && (hex ? support::hexDigitValue(static_cast<char>(c)) >= 0
                                        : (c >= U'0' && c <= U'9'));
    if ((held == 1 && c == U'#') || (held == 2 && (c == U'x' || c == U'X')) ||
        (held >= 2 && digit && digits < (hex ? 6U : 7U))) {
      pending_.push_back(c);
      return;
    }
    if (held >= 3 && c == U';' && digits > 0) {
      char32_t code = 0;
      for (std::size_t at = held - digits; at < held; ++at) {
        code = code * (hex ? 16 : 10) +
               static_cast<char32_t>(support::hexDigitValue(static_cast<char>(pending_[at])));
      }
      if (code > 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
        pending_.clear();
        emit(code);
        return;
      }
    }
    flush();
    push(c);
  }

  void finish() {
    flush();
    bounds_.back() = true;
  }

  [[nodiscard]] const std::string& key() const { return key_; }

  // Whether `key` appears in this reading: anywhere, or filling whole parts.
  [[nodiscard]] bool holds(std::string_view key, bool anywhere) const {
    if (key.empty()) return false;
    for (std::size_t at = key_.find(key); at != std::string::npos; at = key_.find(key, at + 1)) {
      if (anywhere || (bounds_[at] && bounds_[at + key.size()])) return true;
    }
    return false;
  }

 private:
  void flush() {
    for (char32_t c : pending_) emit(c);
    pending_.clear();
  }

  void emit(char32_t c) {
    if (c < 0x80) {
      const char ascii = static_cast<char>(c);
      if (isBreak(c)) {
        bounds_.back() = true;
      } else if (byLetters_ ? support::isAsciiAlnum(ascii)
                            : !u_isUWhiteSpace(static_cast<UChar32>(c))) {
        key_ += support::asciiLower(ascii);
        bounds_.push_back(false);
      }
      return;
    }
    if (isBreak(c)) {
      bounds_.back() = true;
      return;
    }
    fold(c, [&](char32_t folded) {
      const bool kept =
          byLetters_
              ? (folded < 0x80 ? support::isAsciiAlnum(static_cast<char>(folded))
                               : folded != U'\uFFFD' && u_isalnum(static_cast<UChar32>(folded)))
              : !u_isUWhiteSpace(static_cast<UChar32>(folded)) && !isBreak(folded);
      if (!kept) return;
      support::appendUtf8(key_, folded);
      bounds_.resize(key_.size() + 1, false);
    });
  }

  bool byLetters_;
  bool references_;
  std::u32string pending_;  // a character reference not yet complete: "&", "&#x4", ...
  std::string key_;
  std::vector<bool> bounds_;  // [i]: a part starts or ends before key_[i]; key_.size() + 1 long
};

void readUtf8(Reading& reading, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      ++at;
      reading.push(byte);
    } else {
      reading.push(support::nextCodePoint(text, at));
    }
  }
  reading.finish();
}

bool isUtf8(std::string_view charset) {
  return charset.empty() || support::equalsIgnoringAsciiCase(charset, "UTF-8");
}

struct CloseConverter {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Reads `bytes` as text of `charset`; false when ICU knows no such character set.
bool readCharset(Reading& reading, std::string_view bytes, const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UConverter, CloseConverter> converter(ucnv_open(charset.c_str(), &status));
  if (U_FAILURE(status)) return false;
  std::array<UChar, 4096> chunk{};
  const char* source = bytes.data();
  const char* const end = bytes.data() + bytes.size();
  bool done = false;
  UChar32 lead = 0;
  while (!done) {
    UChar* target = chunk.data();
    status = U_ZERO_ERROR;
    ucnv_toUnicode(converter.get(), &target, chunk.data() + chunk.size(), &source, end, nullptr,
                   true, &status);
    done = status != U_BUFFER_OVERFLOW_ERROR;
    for (const UChar* at = chunk.data(); at < target; ++at) {
      // A surrogate pair may straddle two chunks.
      if (U16_IS_LEAD(*at)) {
        lead = *at;
        continue;
      }
      if (lead != 0 && U16_IS_TRAIL(*at)) {
        reading.push(static_cast<char32_t>(U16_GET_SUPPLEMENTARY(lead, *at)));
      } else {
        reading.push(U16_IS_SURROGATE(*at) ? U'\uFFFD' : static_cast<char32_t>(*at));
      }
      lead = 0;
    }
  }
  std::fill(chunk.begin(), chunk.end(), UChar{0});
  reading.finish();
  return true;
}

// Every "%XX" escape decoded, again wherever decoding makes a new one ("%2541" is "A"), in one
// pass; a "+" of the text is a blank, one an escape made is not. Empty when nothing changes.
std::optional<std::string> percentDecoded(std::string_view text) {
  if (text.find_first_of("%+") == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  for (const char c : text) {
    changed = changed || c == '+';
    out += c == '+' ? ' ' : c;
    while (out.size() >= 3 && out[out.size() - 3] == '%') {
      const int high = support::hexDigitValue(out[out.size() - 2]);
      const int low = support::hexDigitValue(out[out.size() - 1]);
      if (high < 0 || low < 0) break;
      out.resize(out.size() - 3);
      out += static_cast<char>(high * 16 + low);
      changed = true;
    }
  }
  if (!changed) {
    support::wipe(out);
    return std::nullopt;
  }
  return out;
}

std::size_t letters(std::string_view key) {
  return static_cast<std::size_t>(std::count_if(key.begin(), key.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// One key a value is looked for by.
struct Key {
  std::string text;
  std::size_t of = 0;  // its index among the values sought
  bool byLetters = true;
  bool anywhere = false;

  Key(std::string key, std::size_t index, bool letters, bool everywhere)
      : text(std::move(key)), of(index), byLetters(letters), anywhere(everywhere) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Key(Key&& other) noexcept = default;
  Key& operator=(Key&&) = delete;
  ~Key() { support::wipe(text); }
};

// The keys of a value as typed and, when it differs, as decoded: by letters and digits, or by
// blanks when it has none.
void addKeys(std::vector<Key>& keys, std::size_t index, const ValueMatcher::Sought& sought) {
  std::optional<std::string> decoded = percentDecoded(sought.value);
  for (const std::string_view form :
       {sought.value, decoded ? std::string_view(*decoded) : std::string_view()}) {
    if (form.empty()) continue;
    for (const bool byLetters : {true, false}) {
      Reading reading(byLetters, form.size());
      readUtf8(reading, form);
      if (reading.key().empty()) continue;
      const std::size_t count = letters(reading.key());
      const std::size_t from =
          sought.password ? ValueMatcher::kPasswordAnywhereFrom : ValueMatcher::kAnywhereFrom;
      keys.emplace_back(reading.key(), index, byLetters, count >= from);
      break;
    }
  }
  if (decoded) support::wipe(*decoded);
}

bool isSeparator(char c) {
  return isBreak(static_cast<unsigned char>(c)) || c == ' ' || c == '\t' || c == '"' || c == '\'' ||
         c == '<' || c == '>' || c == '(' || c == ')' || c == ',';
}

// The stretch of `text` from a separator to a separator that carries `sought`, found by
// narrowing from the left, then from the right; none when the text does not carry it.
std::optional<std::pair<std::size_t, std::size_t>> stretchOf(std::string_view text,
                                                             const ValueMatcher::Sought& sought) {
  if (!ValueMatcher::carries(text, sought)) return std::nullopt;
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at == 0 || at == text.size() || isSeparator(text[at - 1]) || isSeparator(text[at])) {
      cuts.push_back(at);
    }
  }
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    if (cut == text.size() || !ValueMatcher::carries(text.substr(cut), sought)) break;
    from = cut;
  }
  for (const std::size_t cut : cuts) {
    if (cut > from && ValueMatcher::carries(text.substr(from, cut - from), sought)) {
      return std::pair(from, cut);
    }
  }
  return std::pair(from, text.size());
}

// Longer texts that carry a value are masked whole rather than narrowed.
constexpr std::size_t kNarrowedUpTo = 4096;
// A text still carrying a value after this many stretches masked is masked whole.
constexpr int kStretchesMasked = 32;

}  // namespace

std::vector<bool> ValueMatcher::carried(std::string_view text, std::span<const Sought> sought) {
  std::vector<bool> found(sought.size(), false);
  std::vector<Key> keys;
  for (std::size_t i = 0; i < sought.size(); ++i) addKeys(keys, i, sought[i]);
  if (keys.empty()) return found;
  const auto look = [&](const Reading& reading, bool byLetters, std::string_view charset) {
    for (const Key& key : keys) {
      if (found[key.of] || key.byLetters != byLetters) continue;
      if (!charset.empty() && sought[key.of].charset != charset) continue;
      if (reading.holds(key.text, key.anywhere)) found[key.of] = true;
    }
  };
  std::optional<std::string> decoded = percentDecoded(text);
  const std::string_view bytes = decoded ? std::string_view(*decoded) : text;
  for (const bool byLetters : {true, false}) {
    if (std::none_of(keys.begin(), keys.end(),
                     [&](const Key& key) { return key.byLetters == byLetters; })) {
      continue;
    }
    {
      Reading reading(byLetters, text.size());
      readUtf8(reading, text);
      look(reading, byLetters, "");
    }
    if (decoded) {
      Reading reading(byLetters, decoded->size());
      readUtf8(reading, *decoded);
      look(reading, byLetters, "");
    }
    {
      // A reference the page starts just before a value ("&" and a value that begins "#65;")
      // would take the value's first characters into it.
      Reading reading(byLetters, bytes.size(), /*references=*/false);
      readUtf8(reading, bytes);
      look(reading, byLetters, "");
    }
    std::vector<std::string> charsets;
    for (const Sought& one : sought) {
      if (!isUtf8(one.charset) &&
          std::find(charsets.begin(), charsets.end(), one.charset) == charsets.end()) {
        charsets.emplace_back(one.charset);
      }
    }
    for (const std::string& charset : charsets) {
      Reading reading(byLetters, bytes.size());
      if (readCharset(reading, bytes, charset)) look(reading, byLetters, charset);
    }
  }
  if (decoded) support::wipe(*decoded);
  return found;
}

bool ValueMatcher::carries(std::string_view text, const Sought& sought) {
  return carried(text, std::span(&sought, 1))[0];
}

std::string ValueMatcher::masked(std::string_view text, std::span<const Sought> sought) {
  std::string out(text);
  const std::vector<bool> found = carried(out, sought);
  for (std::size_t i = 0; i < sought.size(); ++i) {
    if (!found[i]) continue;
    if (out.size() > kNarrowedUpTo) {
      support::wipe(out);
      return std::string(kMask);
    }
    for (int round = 0;; ++round) {
      const auto stretch = stretchOf(out, sought[i]);
      if (!stretch) break;
      if (round == kStretchesMasked) {
        support::wipe(out);
        return std::string(kMask);
      }
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(stretch->first),
                out.begin() + static_cast<std::ptrdiff_t>(stretch->second), '\0');
      out.replace(stretch->first, stretch->second - stretch->first, kMask);
    }
  }
  return out;
}

const Json& ValueMatcher::rule() {
  static const Json built = [] {
    Json folds = Json::object();
    for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
      if (U_IS_SURROGATE(c)) continue;
      if (!u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED) &&
          !u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED)) {
        continue;
      }
      std::string key;
      support::appendUtf8(key, static_cast<char32_t>(c));
      std::string folded;
      fold(static_cast<char32_t>(c), [&](char32_t g) { support::appendUtf8(folded, g); });
      // The page folds every other character to its lower case (String.toLowerCase, the root
      // locale's full mapping).
      if (folded == crypto::lowercased(key)) continue;
      folds[key] = folded;
    }
    return Json{{"anywhereFrom", kAnywhereFrom},
                {"passwordAnywhereFrom", kPasswordAnywhereFrom},
                {"breaks", std::string(kPartBreaks)},
                {"folds", std::move(folds)}};
  }();
  return built;
}

}  // namespace varn::mcp
