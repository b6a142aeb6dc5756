// The strict URI parser and its percent-coding helpers on any text: a parsed reference is made of
// its components, percent-encoding decodes back to the bytes encoded, and a query's items are what
// its pieces decode to.

#include <algorithm>
#include <optional>
#include <string>

#include "fuzz/FuzzCheck.hpp"
#include "support/Uri.hpp"

namespace {

using namespace varn::support;

// The text of a reference put back together from its components (RFC 3986, section 5.3).
std::string recomposed(const UriComponents& uri) {
  std::string text;
  if (uri.scheme) text += *uri.scheme + ":";
  if (uri.host) {
    text += "//";
    if (uri.userinfo) text += *uri.userinfo + "@";
    text += *uri.host;
    if (uri.port) text += ":" + *uri.port;
  }
  text += uri.path;
  if (uri.query) text += "?" + *uri.query;
  if (uri.fragment) text += "#" + *uri.fragment;
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::textOf(data, size);

  if (const std::optional<UriComponents> uri = parseUriReference(text)) {
    VARN_FUZZ_CHECK(recomposed(*uri) == text);
    VARN_FUZZ_CHECK(!uri->userinfo || uri->host);
    VARN_FUZZ_CHECK(!uri->port || uri->host);
    if (uri->query) {
      // One item per piece between "&", or none at all when an escape is malformed.
      const std::size_t pieces = std::count(uri->query->begin(), uri->query->end(), '&') + 1;
      const bool wellFormed = !uri->query->empty() && percentDecode(*uri->query).has_value();
      VARN_FUZZ_CHECK(queryItems(*uri->query).size() == (wellFormed ? pieces : 0));
    }
  }

  // Encoding: whatever stays unencoded, the text decodes back, and parses as a path.
  const std::string encoded = percentEncode(text, "!$&'()*+,;=:@/");
  VARN_FUZZ_CHECK(percentDecode(encoded) == std::string(text));
  const std::optional<UriComponents> path = parseUriReference("/p/" + encoded);
  VARN_FUZZ_CHECK(path && path->path == "/p/" + encoded);
  if (text.find('%') == std::string_view::npos) {
    VARN_FUZZ_CHECK(percentDecode(percentEncodeBeyondAscii(text)) == std::string(text));
  }

  // A query of one item made of encoded pieces gives those pieces back.
  const std::size_t cut = text.size() / 2;
  const std::string name(text.substr(0, cut));
  const std::string value(text.substr(cut));
  const std::vector<QueryItem> items =
      queryItems(percentEncode(name, "") + "=" + percentEncode(value, "="));
  VARN_FUZZ_CHECK(items.size() == 1 && items[0].name == name && items[0].value == value);

  if (const std::optional<std::string> decoded = percentDecode(text)) {
    VARN_FUZZ_CHECK(decoded->size() <= text.size());
  }
  return 0;
}
