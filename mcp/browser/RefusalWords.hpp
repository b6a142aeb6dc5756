#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "support/Json.hpp"

namespace varn::mcp {

// Every text with which the network boundary or a page's submission guard (scripts/guard.js)
// refuses to let a typed value go, in one place: each is a template whose "{name}" slots are
// filled in (fill()), by the server for the boundary's refusals, by the guard for its own, from the
// templates it receives with the binding (page()).
class RefusalWords final {
 public:
  // The boundary's; the subject is the page, or a redirect of a request.
  static constexpr std::string_view kPageSubject = "the page";
  static constexpr std::string_view kRedirectSubject = "a redirect";
  static constexpr std::string_view kPasswordInAddress =
      "{subject} would send the password in the URL (to {to})";
  static constexpr std::string_view kTypedValueSent = "{subject} would send a typed value to {to}";
  static constexpr std::string_view kUncheckedBodySent =
      "{subject} would send a body it cannot be checked for to {to}";
  static constexpr std::string_view kOverPlainHttp =
      " over plain http, and the credential's address {binding} is https";
  static constexpr std::string_view kOutsideBinding =
      ", outside the credential's binding {binding}";
  // Named instead of an address one of whose labels holds a typed value.
  static constexpr std::string_view kUnnamed = "an address that holds it";

  // The guard's.
  static constexpr std::string_view kFormPasswordByGet =
      "the form would send the password in the URL (method GET)";
  static constexpr std::string_view kFormSendsTo = "the form sends to {to}";
  static constexpr std::string_view kFormOtherScheme =
      ", and the credential goes only to http and https pages";
  static constexpr std::string_view kFormSchemeAddress = "a {scheme} address";
  static constexpr std::string_view kFormInvalidAddress = "an invalid address";
  static constexpr std::string_view kFormOwnSite =
      ", a site of its own under the public suffix {suffix}";
  static constexpr std::string_view kFormUnnamed = "an address that holds a typed value";

  // `text` with each "{name}" of `slots` replaced by its text.
  [[nodiscard]] static std::string fill(
      std::string_view text,
      std::initializer_list<std::pair<std::string_view, std::string_view>> slots);

  // The guard's templates and those it shares with the boundary, by name: {"passwordByGet",
  // "sendsTo", "otherScheme", "schemeAddress", "invalidAddress", "ownSite", "overPlainHttp",
  // "outsideBinding", "unnamed"}.
  [[nodiscard]] static const support::Json& page();
};

}  // namespace varn::mcp
