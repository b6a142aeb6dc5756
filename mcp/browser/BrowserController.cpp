/*
 * Default bodies for the BrowserController operations that an implementation may leave alone.
 * shownPage is built from the required currentURL and locateField. frameLeft, setIdleTimeout and
 * beginUse do nothing. The three tab operations and handleDialog throw cdpFailure, and masked
 * hands the text back unchanged.
 */
#include "mcp/browser/BrowserController.hpp"

#include <algorithm>
#include <utility>

namespace varn::mcp {
namespace {

// One message shared by listTabs, activateTab and closeTab, so the three refuse with the same
// text.
const char* const kTabControl = "tab control not supported by this controller";

}  // namespace

PageShown BrowserController::shownPage(std::span<const FillField> kinds) {
  PageShown shown;
  // Only std::exception is caught here, so shown.url stays "" when the address cannot be read;
  // authChallenge is never set by this default.
  try {
    shown.url = currentURL();
  } catch (const std::exception&) {
    // Unread: the fields still tell.
  }
  // any_of stops at the first kind with a match, so later kinds are not searched. A single match
  // is focused as a side effect of locateField, and its errors propagate to the caller.
  shown.anyField = std::any_of(kinds.begin(), kinds.end(), [this](FillField kind) {
    return locateField(kind, std::nullopt).count >= 1;
  });
  return shown;
}

bool BrowserController::frameLeft(const FieldMatch& /*match*/) {
  return false;
}

void BrowserController::setIdleTimeout(std::optional<std::int64_t> /*seconds*/) {}

// An empty BrowserUse holds no end callback, so dropping it runs nothing.
BrowserUse BrowserController::beginUse() {
  return {};
}

std::vector<TabInfo> BrowserController::listTabs() {
  throw BrowserError::cdpFailure(kTabControl);
}

void BrowserController::activateTab(const std::string& /*id*/) {
  throw BrowserError::cdpFailure(kTabControl);
}

void BrowserController::closeTab(const std::string& /*id*/) {
  throw BrowserError::cdpFailure(kTabControl);
}

// Nothing is masked by default, so `written` has no effect here.
std::string BrowserController::masked(std::string_view text, std::string_view /*written*/) {
  return std::string(text);
}

void BrowserController::handleDialog(bool /*accept*/,
                                     const std::optional<std::string>& /*promptText*/) {
  throw BrowserError::cdpFailure("dialog control not supported by this controller");
}

}  // namespace varn::mcp
