/*
 * Named factories that each build one BrowserError case with a user-facing description, and keep
 * the case's raw details in the text and frame slots. Only fieldNotFound and ambiguousField set a
 * meaningful field. The rest pass FillField::username, and count is 0 except in ambiguousField and
 * dialogOpen. Callers build errors through these factories and then throw them.
 */
#include "mcp/browser/BrowserError.hpp"

#include <utility>

namespace varn::mcp {

// Both directions read the text table that jsonEnumTexts gives for FillField. fromString passes a
// value-initialised FillField only to select that table.
std::string_view toString(FillField field) noexcept {
  return jsonEnumTexts(field).toString(field);
}

template <>
std::optional<FillField> fromString<FillField>(std::string_view text) noexcept {
  return jsonEnumTexts(FillField{}).fromString(text);
}

// The members are kept as given. description_ is the finished message, while text_ and frame_
// carry each case's details, such as a page URL, input type, item, host or dialog text.
BrowserError::BrowserError(Case errorCase, FillField field, std::int64_t count, std::string text,
                           std::string frame, std::string description)
    : case_(errorCase),
      field_(field),
      count_(count),
      text_(std::move(text)),
      frame_(std::move(frame)),
      description_(std::move(description)) {}

// With an empty pageURL, the tab hint is left out, because there is no address to point the agent
// at.
BrowserError BrowserError::fieldNotFound(FillField field, std::string pageURL) {
  std::string name(toString(field));
  std::string description = pageURL.empty()
                                ? "no " + name + " field found on the page"
                                : "no " + name + " field found on " + pageURL +
                                      " \u2014 is the right tab active? (browser_tabs lists them)";
  return BrowserError(Case::fieldNotFound, field, 0, std::move(pageURL), "",
                      std::move(description));
}

// The count appears both in the count slot and in the message; for example, count 3 reads "3
// <field> fields match — disambiguate with a selector".
BrowserError BrowserError::ambiguousField(FillField field, std::int64_t count) {
  return BrowserError(Case::ambiguousField, field, count, "", "",
                      std::to_string(count) + " " + std::string(toString(field)) +
                          " fields match \u2014 disambiguate with a selector");
}

// The reported input type goes into both the text slot and the message, so the caller can see
// which visible type was refused.
BrowserError BrowserError::concealedFieldRequired(std::string inputType) {
  std::string description = "refusing to type a password into a visible input (type=" + inputType +
                            ") \u2014 passwords only go into input[type=password]";
  return BrowserError(Case::concealedFieldRequired, FillField::username, 0, std::move(inputType),
                      "", std::move(description));
}

BrowserError BrowserError::itemHasNoURL(std::string ref) {
  std::string description = ref +
                            " has no url or allowed_hosts to origin-lock the fill onto \u2014 set "
                            "one with secret_update(url:) or secret_update(allowed_hosts:)";
  return BrowserError(Case::itemHasNoURL, FillField::username, 0, std::move(ref), "",
                      std::move(description));
}

// item is the text naming the binding and frame is the page's origin; both are kept apart and
// quoted in the message.
BrowserError BrowserError::originMismatch(std::string item, std::string frame) {
  std::string description = "origin mismatch \u2014 the page is " + frame +
                            " but the credential is locked to " + item +
                            "; the value was NOT filled";
  return BrowserError(Case::originMismatch, FillField::username, 0, std::move(item),
                      std::move(frame), std::move(description));
}

// The raw message is kept in the text slot, and only the description carries the "browser (CDP)
// failure" prefix.
BrowserError BrowserError::cdpFailure(std::string message) {
  std::string description = "browser (CDP) failure: " + message;
  return BrowserError(Case::cdpFailure, FillField::username, 0, std::move(message), "",
                      std::move(description));
}

BrowserError BrowserError::launchFailure(std::string message) {
  std::string description = "browser launch failure: " + message;
  return BrowserError(Case::launchFailure, FillField::username, 0, std::move(message), "",
                      std::move(description));
}

BrowserError BrowserError::noBrowser() {
  return BrowserError(Case::noBrowser, FillField::username, 0, "", "",
                      "no Varn browser is running \u2014 call browser_start first");
}

// `what` completes the sentence; for example "the focus moved" gives "nothing was typed: the focus
// moved since the field was located".
BrowserError BrowserError::fieldChanged(std::string what) {
  std::string description = "nothing was typed: " + what + " since the field was located";
  return BrowserError(Case::fieldChanged, FillField::username, 0, std::move(what), "",
                      std::move(description));
}

BrowserError BrowserError::opaqueOrigin(std::string frame) {
  std::string description =
      "refusing to fill a field in a document with an opaque origin (a sandboxed frame or a "
      "sandboxing Content-Security-Policy) on " +
      frame;
  return BrowserError(Case::opaqueOrigin, FillField::username, 0, std::move(frame), "",
                      std::move(description));
}

BrowserError BrowserError::submitRefused(std::string reason) {
  std::string description =
      "not submitted: " + reason + "; the typed value was cleared from the field";
  return BrowserError(Case::submitRefused, FillField::username, 0, std::move(reason), "",
                      std::move(description));
}

// The boundary's reason is kept raw; the description adds that it was a redirect hop of the given
// address that was stopped.
BrowserError BrowserError::redirectRefused(std::string reason) {
  std::string description =
      "not loaded: the address given was redirected, and the browser's network boundary stopped a "
      "hop: " +
      reason;
  return BrowserError(Case::redirectRefused, FillField::username, 0, std::move(reason), "",
                      std::move(description));
}

// typed is carried in the count slot as 1 or 0. The dialog type goes into the text slot and its
// message into the frame slot. The clearing note is added only when this call typed something.
BrowserError BrowserError::dialogOpen(std::string type, std::string message, bool typed) {
  std::string description = "a JavaScript " + type + " dialog is open on the page: \"" + message +
                            "\" \u2014 answer it with browser_dialog first";
  if (typed) description += "; what this call typed is cleared from the page once it is answered";
  return BrowserError(Case::dialogOpen, FillField::username, typed ? 1 : 0, std::move(type),
                      std::move(message), std::move(description));
}

// seconds appears only in the description; for example 30 and "load" give "the browser did not
// finish within 30 s (waiting for load) — the page may be stuck".
BrowserError BrowserError::callTooLong(std::int64_t seconds, std::string what) {
  std::string description = "the browser did not finish within " + std::to_string(seconds) +
                            " s (waiting for " + what + ") \u2014 the page may be stuck";
  return BrowserError(Case::callTooLong, FillField::username, 0, std::move(what), "",
                      std::move(description));
}

// The description uses the same prefix as cdpFailure but with its own case, so callers can tell a
// timeout apart by case rather than text.
BrowserError BrowserError::timedOut(std::string method) {
  std::string description = "browser (CDP) failure: timed out waiting for " + method;
  return BrowserError(Case::timedOut, FillField::username, 0, std::move(method), "",
                      std::move(description));
}

// The reason goes into the frame slot beside the host in the text slot.
BrowserError BrowserError::invalidHost(std::string host, std::string reason) {
  std::string description = "the host " + host + " is no valid internationalised domain name (" +
                            reason + "); the value was NOT filled";
  return BrowserError(Case::invalidHost, FillField::username, 0, std::move(host), std::move(reason),
                      std::move(description));
}

// The text matches what cdpFailure("connection closed") would build, but under its own case.
BrowserError BrowserError::connectionClosed() {
  return BrowserError(Case::connectionClosed, FillField::username, 0, "connection closed", "",
                      "browser (CDP) failure: connection closed");
}

}  // namespace varn::mcp
