// Hosts and registrable domains of any text (an address typed by an agent, a page's origin, a
// credential's binding): results in the ASCII form browsers send, never a domain that holds a port,
// an empty label or an address literal, and matches() agreeing with registrable().

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "crypto/otp/RegistrableDomain.hpp"
#include "fuzz/FuzzCheck.hpp"

namespace {

using varn::crypto::RegistrableDomain;

bool isLowerAscii(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z');
  });
}

std::size_t labels(std::string_view domain) {
  return static_cast<std::size_t>(std::count(domain.begin(), domain.end(), '.')) + 1;
}

// The last `count` non-empty labels of `host`, joined by ".".
std::string lastLabels(std::string_view host, std::size_t count) {
  std::vector<std::string_view> kept;
  for (std::size_t start = 0; start <= host.size();) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    if (dot > start) kept.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
  std::string joined;
  for (std::size_t i = kept.size() - std::min(count, kept.size()); i < kept.size(); ++i) {
    if (!joined.empty()) joined += '.';
    joined += kept[i];
  }
  return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::textOf(data, size);
  const std::size_t cut = text.find('\x01');
  const std::string_view first = text.substr(0, cut);
  const std::string_view second = cut == text.npos ? text : text.substr(cut + 1);

  const std::optional<std::string> host = RegistrableDomain::host(first);
  if (host) VARN_FUZZ_CHECK(isLowerAscii(*host));
  const std::optional<std::string> domain = RegistrableDomain::registrable(first);
  VARN_FUZZ_CHECK(!domain || host);
  if (domain) {
    VARN_FUZZ_CHECK(isLowerAscii(*domain));
    VARN_FUZZ_CHECK(domain->find(':') == std::string::npos);
    VARN_FUZZ_CHECK(!domain->empty() && domain->front() != '.' && domain->back() != '.');
    VARN_FUZZ_CHECK(domain->find("..") == std::string::npos);
    VARN_FUZZ_CHECK(labels(*domain) >= 2 && labels(*domain) <= 4);
    // The domain is the host's last labels.
    VARN_FUZZ_CHECK(lastLabels(*host, labels(*domain)) == *domain);
    VARN_FUZZ_CHECK(*domain != "localhost");
  }
  const std::optional<std::string> other = RegistrableDomain::registrable(second);
  VARN_FUZZ_CHECK(RegistrableDomain::matches(first, second) ==
                  (domain && other && *domain == *other));
  return 0;
}
