#include "mcp/server/MCPTools.hpp"

#include <exception>
#include <utility>

#include "mcp/browser/BrowserController.hpp"
#include "mcp/secrets/ToolError.hpp"

namespace varn::mcp {
namespace {

// An error of a browser tool whose text held a typed value: the text with it masked.
class MaskedError final : public std::exception {
 public:
  explicit MaskedError(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Masks every string of `node` in place; whether one changed.
bool maskStrings(BrowserController& browser, support::OrderedJson& node, std::string_view written) {
  if (node.is_string()) {
    const std::string& text = node.get_ref<const std::string&>();
    std::string masked = browser.masked(text, written);
    if (masked == text) return false;
    node = std::move(masked);
    return true;
  }
  bool changed = false;
  if (node.is_structured()) {
    for (auto& child : node) changed = maskStrings(browser, child, written) || changed;
  }
  return changed;
}

// A browser tool's compact JSON result with its strings masked; unchanged when none holds a value.
std::string maskedResult(BrowserController& browser, std::string result, std::string_view written) {
  if (browser.masked(result, written) == result) return result;
  support::OrderedJson parsed = support::OrderedJson::parse(result, nullptr, false);
  // Not JSON after all: the whole text is what leaves.
  if (parsed.is_discarded()) return browser.masked(result, written);
  maskStrings(browser, parsed, written);
  return support::dumpCompact(parsed);
}

}  // namespace

MCPTools::MCPTools(const ToolServices& services) {
  const std::span<const ToolRow> rows = toolRows();
  tools_.reserve(rows.size());
  for (const ToolRow& row : rows) {
    const bool absent = row.kind == ToolKind::browser && !services.browser;
    tools_.push_back(Entry{&row, absent ? nullptr : row.build(services, row.name),
                           row.kind == ToolKind::browser ? services.browser : nullptr});
  }
}

const MCPTools::Entry* MCPTools::find(std::string_view name) const noexcept {
  for (const Entry& entry : tools_) {
    if (entry.row->name == name) return &entry;
  }
  return nullptr;
}

std::string MCPTools::Entry::run(support::Json& args) const {
  if (!tool) throw ToolError::invalidArguments("browser tools not enabled");
  if (!browser) return tool->run(args);
  const std::string written = args.dump();
  std::string result;
  try {
    result = tool->run(args);
  } catch (const std::exception& error) {
    std::string text = browser->masked(error.what(), written);
    if (text == error.what()) throw;
    throw MaskedError(std::move(text));
  }
  return maskedResult(*browser, std::move(result), written);
}

}  // namespace varn::mcp
