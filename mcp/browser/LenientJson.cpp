/*
 * Implements the lenient view. Every accessor first checks that the pointer is set and that the
 * JSON there has the type asked for, and otherwise returns its fallback. A chain of operator[]
 * calls past a missing member therefore keeps yielding absent views and never throws.
 */
#include "mcp/browser/LenientJson.hpp"

namespace varn::mcp {

using support::Json;

// A found member yields a view into the same JSON, so it shares its parent's lifetime rule; any
// miss yields the default view with a null pointer.
LenientJson LenientJson::operator[](std::string_view key) const noexcept {
  if (!isObject()) return LenientJson();
  const auto found = json_->find(key);
  if (found == json_->end()) return LenientJson();
  return LenientJson(*found);
}

bool LenientJson::has(std::string_view key) const noexcept {
  return isObject() && json_->contains(key);
}

std::string LenientJson::text(std::string_view fallback) const {
  if (json_ == nullptr || !json_->is_string()) return std::string(fallback);
  return json_->get<std::string>();
}

std::optional<std::string> LenientJson::optionalText() const {
  if (json_ == nullptr || !json_->is_string()) return std::nullopt;
  return json_->get<std::string>();
}

std::optional<std::int64_t> LenientJson::integer() const noexcept {
  if (json_ == nullptr || !json_->is_number_integer()) return std::nullopt;
  // A whole number beyond the signed range is no integer here, not its bits read as a negative one.
  if (json_->is_number_unsigned() &&
      json_->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return json_->get<std::int64_t>();
}

std::optional<bool> LenientJson::boolean() const noexcept {
  if (json_ == nullptr || !json_->is_boolean()) return std::nullopt;
  return json_->get<bool>();
}

const Json& LenientJson::object() const noexcept {
  // A function-local static gives object() and array() a reference that outlives every call, so
  // the empty fallback never dangles.
  static const Json empty = Json::object();
  return isObject() ? *json_ : empty;
}

const Json& LenientJson::array() const noexcept {
  static const Json empty = Json::array();
  return isArray() ? *json_ : empty;
}

bool LenientJson::isObject() const noexcept {
  return json_ != nullptr && json_->is_object();
}

bool LenientJson::isArray() const noexcept {
  return json_ != nullptr && json_->is_array();
}

}  // namespace varn::mcp
