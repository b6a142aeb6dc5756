#include "mcp/browser/RefusalWords.hpp"

namespace varn::mcp {

std::string RefusalWords::fill(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::string_view>> slots) {
  std::string out(text);
  for (const auto& [name, value] : slots) {
    const std::string slot = "{" + std::string(name) + "}";
    for (std::size_t at = out.find(slot); at != std::string::npos;
         at = out.find(slot, at + value.size())) {
      out.replace(at, slot.size(), value);
    }
  }
  return out;
}

const support::Json& RefusalWords::page() {
  static const support::Json words{{"passwordByGet", kFormPasswordByGet},
                                   {"sendsTo", kFormSendsTo},
                                   {"otherScheme", kFormOtherScheme},
                                   {"schemeAddress", kFormSchemeAddress},
                                   {"invalidAddress", kFormInvalidAddress},
                                   {"ownSite", kFormOwnSite},
                                   {"overPlainHttp", kOverPlainHttp},
                                   {"outsideBinding", kOutsideBinding},
                                   {"unnamed", kFormUnnamed}};
  return words;
}

}  // namespace varn::mcp
