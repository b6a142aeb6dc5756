// A DevTools reply or a page script's answer, read through LenientJson: every view of every value
// agrees with the value itself, and asking for anything else, however the value is shaped, reads
// the fallback.

#include <limits>
#include <optional>
#include <string>

#include "fuzz/FuzzCheck.hpp"
#include "mcp/browser/LenientJson.hpp"
#include "support/Json.hpp"

namespace {

using varn::mcp::LenientJson;
using varn::support::Json;

void walk(const Json& value, const LenientJson view, int depth) {
  VARN_FUZZ_CHECK(view.isObject() == value.is_object() && view.isArray() == value.is_array());
  VARN_FUZZ_CHECK(view.optionalText() ==
                  (value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt));
  VARN_FUZZ_CHECK(view.text("fallback") ==
                  (value.is_string() ? value.get<std::string>() : "fallback"));
  VARN_FUZZ_CHECK(view.boolean() ==
                  (value.is_boolean() ? std::optional(value.get<bool>()) : std::nullopt));
  // An integer is read only as the number it is.
  const std::optional<std::int64_t> integer = view.integer();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    VARN_FUZZ_CHECK(integer == (number <= std::numeric_limits<std::int64_t>::max()
                                    ? std::optional(static_cast<std::int64_t>(number))
                                    : std::nullopt));
  } else {
    VARN_FUZZ_CHECK(integer == (value.is_number_integer() ? std::optional(value.get<std::int64_t>())
                                                          : std::nullopt));
  }
  VARN_FUZZ_CHECK(view.object() == (value.is_object() ? value : Json::object()));
  VARN_FUZZ_CHECK(view.array() == (value.is_array() ? value : Json::array()));
  const bool hasOdd = value.is_object() && value.contains("\x01odd");
  VARN_FUZZ_CHECK(view.has("\x01odd") == hasOdd && (hasOdd || !view["\x01odd"].isObject()));
  if (depth > 8) return;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      VARN_FUZZ_CHECK(view.has(key));
      walk(member, view[key], depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Json> value = varn::support::parseJson(varn::fuzz::textOf(data, size));
  if (!value) return 0;
  walk(*value, LenientJson(*value), 0);
  return 0;
}
