#pragma once

// The check shared by the targets of typed records: a text that decodes writes a text that decodes
// to a record that writes the same text again. A decoder may refuse a text only with its own error
// (`Refusal`); any other exception ends the run as a finding.

#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.hpp"

namespace varn::fuzz {

template <typename Refusal, typename Decode, typename Encode>
void checkRoundTrip(std::string_view text, Decode decode, Encode encode) {
  std::optional<decltype(decode(text))> read;
  try {
    read.emplace(decode(text));
  } catch (const Refusal&) {
    return;
  }
  const std::string written = encode(*read);
  std::optional<decltype(decode(text))> again;
  try {
    again.emplace(decode(written));
  } catch (const Refusal&) {
  }
  VARN_FUZZ_CHECK(again.has_value());
  VARN_FUZZ_CHECK(encode(*again) == written);
}

}  // namespace varn::fuzz
