#pragma once

// A client's line read as JSON that may hold numbers beyond a double (an id of 1e400 is JSON), for
// the targets that check what the server makes of a line. Written apart from the server's own
// reading, so that the two can be held against each other.

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "support/Json.hpp"

namespace varn::fuzz {

// Whether `token` is a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
inline bool isJsonNumber(std::string_view token) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.' && (++i, !digits())) return false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// The line's JSON value, every number beyond a double read as the largest one of its sign; nullopt
// for a line that is no JSON.
inline std::optional<support::Json> parsedLine(std::string_view text) {
  std::string clamped;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      const std::size_t start = i;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      i = std::min(i + 1, text.size());
      clamped.append(text.substr(start, i - start));
      continue;
    }
    const std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
    const std::string_view token = text.substr(i, end == text.npos ? text.npos : end - i);
    if (token.empty()) {
      clamped.push_back(text[i++]);
      continue;
    }
    const bool huge =
        isJsonNumber(token) && std::isinf(std::strtod(std::string(token).c_str(), nullptr));
    clamped.append(!huge             ? token
                   : token[0] == '-' ? "-1.7976931348623157e308"
                                     : "1.7976931348623157e308");
    i += token.size();
  }
  return support::parseJson(clamped);
}

}  // namespace varn::fuzz
