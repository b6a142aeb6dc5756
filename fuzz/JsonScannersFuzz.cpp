// The raw scanners of an MCP client's line (what the server reads of a line before, or instead
// of, parsing it) on any bytes, and their agreement with the full parse on a JSON object.

#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.hpp"
#include "fuzz/LineJson.hpp"
#include "support/Json.hpp"

namespace {

using varn::support::Json;
namespace support = varn::support;

bool isContainer(const Json& value) {
  return value.is_object() || value.is_array();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::textOf(data, size);
  (void)support::parsedBytes(text);
  const std::optional<Json> whole = varn::fuzz::parsedLine(text);
  const bool object = whole && whole->is_object();

  // The server's own reading takes a text, huge numbers clamped, exactly when it is JSON.
  std::optional<Json> read = support::parseJson(text);
  if (const std::optional<std::string> clamped = support::clampHugeNumbers(text);
      !read && clamped) {
    read = support::parseJson(*clamped);
  }
  VARN_FUZZ_CHECK(read == whole);

  for (std::string_view key : {"id", "method", "params", "result"}) {
    const bool has = support::hasMember(text, key);
    const std::optional<std::string> member = support::memberText(text, key);
    VARN_FUZZ_CHECK(has == member.has_value());
    if (!object) continue;
    // The last member of that name, as the parse keeps it.
    const auto found = whole->find(key);
    VARN_FUZZ_CHECK(has == (found != whole->end()));
    if (member) VARN_FUZZ_CHECK(varn::fuzz::parsedLine(*member) == *found);
  }

  // The outline holds what the parse holds of the kept members, with containers as null.
  static constexpr std::string_view kKept[] = {"id", "method", "params.name"};
  const std::optional<Json> outline = support::parseJsonOutline(text, kKept);
  VARN_FUZZ_CHECK(outline.has_value() == support::parseJson(text).has_value());
  if (outline && object) {
    for (const char* key : {"id", "method"}) {
      const auto found = whole->find(key);
      VARN_FUZZ_CHECK(outline->contains(key) == (found != whole->end()));
      if (found == whole->end()) continue;
      VARN_FUZZ_CHECK(isContainer(*found) ? outline->at(key).is_null()
                                          : outline->at(key) == *found);
    }
    const auto params = whole->find("params");
    const bool paramsObject = params != whole->end() && params->is_object();
    VARN_FUZZ_CHECK(outline->contains("params") == paramsObject);
    if (paramsObject) {
      const Json& kept = outline->at("params");
      VARN_FUZZ_CHECK(kept.size() == (params->contains("name") ? 1u : 0u));
      if (const auto name = params->find("name"); name != params->end()) {
        VARN_FUZZ_CHECK(isContainer(*name) ? kept.at("name").is_null() : kept.at("name") == *name);
      }
    }
    VARN_FUZZ_CHECK(outline->size() == (outline->contains("id") ? 1u : 0u) +
                                           (outline->contains("method") ? 1u : 0u) +
                                           (paramsObject ? 1u : 0u));
  }
  return 0;
}
