#include "crypto/otp/RegistrableDomain.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "crypto/otp/MultiLabelSuffixes.hpp"
#include "crypto/otp/UnicodeText.hpp"
#include "support/Ascii.hpp"
#include "support/Uri.hpp"
#include "support/Utf8.hpp"

namespace varn::crypto {
namespace {

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

static_assert(!kMultiLabelSuffixes.back().empty(), "every literal of the table is filled in");

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

using SuffixSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

const SuffixSet& suffixTable() {
  static std::once_flag once;
  static SuffixSet* table = nullptr;
  std::call_once(once, [] {
    // Never freed: the table lives as long as the process.
    auto* built = new SuffixSet(kMultiLabelSuffixes.size());
    for (std::string_view literal : kMultiLabelSuffixes) built->emplace(literal);
    table = built;
  });
  return *table;
}

// The canonical text of an IPv6 address as browsers write it (RFC 5952 without the dotted IPv4
// tail): lower-case hexadecimal pieces without leading zeros, the first longest run of two or more
// zero pieces written "::". nullopt when `text` is no IPv6 address.
std::optional<std::string> canonicalIPv6(std::string_view text) {
  std::array<unsigned char, 16> bytes{};
  if (text.empty() || text.size() > 64 ||
      ::inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1) {
    return std::nullopt;
  }
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  std::size_t runAt = 8;
  std::size_t runLength = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && pieces[end] == 0) ++end;
    if (end - i > runLength) {
      runAt = i;
      runLength = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == runAt) {
      out += "::";
      i += runLength - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    constexpr std::string_view kHex = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (pieces[i] >> shift) & 0xF;
      if (digit == 0 && !started && shift > 0) continue;
      started = true;
      out += kHex[digit];
    }
  }
  return out;
}

// The first run of `text` without `separator`; a text of separators only stays unchanged.
std::string_view firstRun(std::string_view text, char separator) {
  const std::vector<std::string_view> pieces = splitCharacters(text, separator, 1);
  return pieces.empty() ? text : pieces.front();
}

// Four pieces of 0-255, or any ":".
bool isIPLiteral(std::string_view host) {
  if (findCharacter(host, ':') != std::string_view::npos) return true;
  const std::vector<std::string_view> pieces = splitCharacters(host, '.', kUnlimited);
  if (pieces.size() != 4) return false;
  for (std::string_view piece : pieces) {
    const std::optional<std::int64_t> value = support::parseDecimalInt64(piece);
    if (!value || *value < 0 || *value > 255) return false;
    // "-0" is zero; any other negative number is no octet.
    if (piece.front() == '-' && *value != 0) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string_view>& labels, std::size_t count) {
  std::string out;
  for (std::size_t i = labels.size() - count; i < labels.size(); ++i) {
    if (!out.empty()) out.push_back('.');
    out.append(labels[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> RegistrableDomain::asciiHost(std::string_view host, std::string* error) {
  if (host.find(':') != std::string_view::npos) {
    std::string_view inside = host;
    if (inside.size() >= 2 && inside.front() == '[' && inside.back() == ']') {
      inside = inside.substr(1, inside.size() - 2);
    }
    if (std::optional<std::string> address = canonicalIPv6(inside)) return address;
  }
  // An ASCII name is its own ASCII form (other ASCII text with ":" too: the callers refuse it as
  // an address literal). IDNA's own checks would refuse names that browsers and DNS take
  // ("my_host", "ab--cd"), so only text with other characters is converted, ":" or not: a ":"
  // joined to a combining mark is no separator where hosts are cut and tested, so IDNA, not a
  // bare ":" in the result, has the last word on it.
  if (isAscii(host)) return support::asciiLower(host);
  const std::string text(host);
  if (text.find('\0') != std::string::npos || !support::isValidUtf8(text)) {
    if (error != nullptr) *error = "not UTF-8 text";
    return std::nullopt;
  }
  char* converted = nullptr;
  const int status =
      idn2_to_ascii_8z(text.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (status != IDN2_OK || converted == nullptr) {
    idn2_free(converted);
    if (error != nullptr) *error = idn2_strerror(status);
    return std::nullopt;
  }
  std::string ascii(converted);
  idn2_free(converted);
  return support::asciiLower(ascii);
}

std::optional<std::string> RegistrableDomain::host(std::string_view from) {
  if (!support::isValidUtf8(from)) return std::nullopt;
  const std::string trimmed = support::trimWhitespace(from);
  if (trimmed.empty()) return std::nullopt;

  if (trimmed.find("://") != std::string::npos) {
    if (const std::optional<support::UriComponents> uri =
            support::parseUriReference(support::percentEncodeBeyondAscii(trimmed));
        uri && uri->host) {
      const std::optional<std::string> decoded = support::percentDecode(*uri->host);
      // A host whose escapes are not UTF-8 is no text: the bare-text rule takes over.
      if (decoded && support::isValidUtf8(*decoded)) {
        return decoded->empty() ? std::optional<std::string>("") : asciiHost(*decoded);
      }
    }
  }

  // An IPv6 address, bracketed ("[::1]:8080/x") or bare ("::1"), is one host whatever its colons.
  if (trimmed.front() == '[') {
    const std::size_t close = trimmed.find(']');
    if (close != std::string::npos && canonicalIPv6(std::string_view(trimmed).substr(1, close - 1)))
      return asciiHost(std::string_view(trimmed).substr(0, close + 1));
  }
  if (canonicalIPv6(trimmed)) return asciiHost(trimmed);

  const std::string_view bare = firstRun(firstRun(trimmed, '/'), ':');
  if (bare.empty()) return std::nullopt;
  return asciiHost(bare);
}

std::optional<std::string> RegistrableDomain::registrable(std::string_view from) {
  const std::optional<std::string> found = host(from);
  if (!found || *found == "localhost" || isIPLiteral(*found)) return std::nullopt;

  const std::vector<std::string_view> labels = splitCharacters(*found, '.', kUnlimited);
  const std::size_t n = labels.size();
  if (n < 2) return std::nullopt;
  if (n == 2) return joined(labels, 2);

  const SuffixSet& table = suffixTable();
  for (std::size_t k : {std::size_t{3}, std::size_t{2}}) {
    if (k >= n) continue;
    if (table.find(joined(labels, k)) != table.end()) return joined(labels, k + 1);
  }
  return joined(labels, 2);
}

bool RegistrableDomain::matches(std::string_view first, std::string_view second) {
  const std::optional<std::string> a = registrable(first);
  if (!a) return false;
  const std::optional<std::string> b = registrable(second);
  return b && *a == *b;
}

}  // namespace varn::crypto
