// Secret references as an agent writes them: both parsers on any text, the item parser agreeing
// with the field parser, and the canonical form parsing back to the same parts.

#include <optional>
#include <string>

#include "fuzz/FuzzCheck.hpp"
#include "mcp/secrets/VarnRef.hpp"

namespace {

using varn::mcp::VarnRef;
using varn::mcp::VarnRefError;

template <typename Parse>
auto attempt(Parse parse) -> std::optional<decltype(parse())> {
  try {
    return parse();
  } catch (const VarnRefError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::textOf(data, size);
  const std::optional<VarnRef::ItemRef> item = attempt([&] { return VarnRef::parseItemRef(text); });
  const std::optional<VarnRef> ref = attempt([&] { return VarnRef::parse(text); });
  if (!ref) return 0;
  VARN_FUZZ_CHECK(ref->raw == text && !ref->collection.empty());
  VARN_FUZZ_CHECK(item && *item == (VarnRef::ItemRef{ref->collection, ref->item, ref->field}));

  const std::string canonical = ref->canonical();
  const std::optional<VarnRef> again = attempt([&] { return VarnRef::parse(canonical); });
  VARN_FUZZ_CHECK(again && again->collection == ref->collection && again->item == ref->item &&
                  again->field == ref->field && again->attribute == ref->attribute);
  VARN_FUZZ_CHECK(again->canonical() == canonical);
  return 0;
}
