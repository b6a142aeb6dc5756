#pragma once

// Hosts of URLs or host texts and their registrable domains (the public suffix plus one label),
// so that a credential bound to one host also serves the other hosts of its registrable domain.
// There is no public suffix list file: a built-in table of multi-label suffixes, otherwise the
// last label counts as the public suffix.
//
// Hosts are compared in the form a browser sends and shows them: a name in its ASCII form (IDNA,
// by libidn2: "https://bänk.test" is xn--bnk-qla.test), an IPv6 address without its brackets in
// its canonical text ("[0:0::1]" is ::1).

#include <optional>
#include <string>
#include <string_view>

namespace varn::crypto {

// Static operations only; pure and thread-safe (the suffix table is built once, on first use,
// safely against concurrent first calls). Nothing passed in is retained; nothing throws.
class RegistrableDomain final {
 public:
  RegistrableDomain() = delete;

  // The host of `from` in its ASCII form (asciiHost), `from` trimmed of space separators and tabs
  // (not line breaks): for text containing "://" the host the strict URI parser finds (non-ASCII
  // characters read as their UTF-8 escapes, as a browser reads them), percent-decoded, even when
  // empty; otherwise (or when that parse fails or finds no host) a bracketed or bare IPv6 address,
  // else the first run of text without "/", then of that the first run without ":" (a text made
  // only of separators stays as it is). nullopt when the trimmed text is empty, is not UTF-8, or
  // holds a name that has no ASCII form.
  [[nodiscard]] static std::optional<std::string> host(std::string_view from);

  // One host name (no scheme, port or path) in its ASCII form: an ASCII name lower-cased; a name
  // with other characters mapped and converted by IDNA (UTS #46 non-transitional, as browsers
  // do: "Bänk.TEST" and "bänk。test" are xn--bnk-qla.test); an IPv6 address, with or without
  // brackets, in its canonical text without them; any other ASCII text with ":" lower-cased as it
  // is. nullopt for a name IDNA refuses (a disallowed character, a bad A-label, a ":" in text that
  // is not ASCII), with libidn2's reason in `error` when given. A result is always ASCII.
  [[nodiscard]] static std::optional<std::string> asciiHost(std::string_view host,
                                                            std::string* error = nullptr);

  // The registrable domain of host(from) in lower case: two labels, or three or four when the
  // last two or three form a table entry (hosts of two labels are their own). nullopt for no host,
  // "localhost", an IP literal (four 0-255 pieces, or any ":") and fewer than two labels. Empty
  // labels (leading, trailing or doubled dots) are ignored.
  [[nodiscard]] static std::optional<std::string> registrable(std::string_view from);

  // True when both texts have a registrable domain and the two are equal.
  [[nodiscard]] static bool matches(std::string_view first, std::string_view second);
};

}  // namespace varn::crypto
