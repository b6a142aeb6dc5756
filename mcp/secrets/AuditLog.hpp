#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/secrets/WallClock.hpp"
#include "support/JsonRecord.hpp"

namespace varn::mcp {

// The decisions of the resolve road, each written to the trail as its word.
enum class AuditDecision {
  killSwitch,       // "kill_switch": the kill switch refused
  handleRedeemed,   // "handle_redeemed": a minted handle's value went to the call
  handleExpired,    // "handle_expired": the handle is unknown or expired
  rateLimited,      // "rate_limited": a rate limit refused
  allowed,          // "allowed": the vault released the value without an approval
  noValue,          // "no_value": the vault allowed but sent no value
  refused,          // "refused": the vault refused
  approvalTimeout,  // "approval_timeout": the approval request failed or got no answer
  denied,           // "denied": the human declined, or the vault after an approval
  approved,         // "approved": the vault released the value after a human approval
};

constexpr auto jsonEnumTexts(AuditDecision) {
  return support::EnumTexts<AuditDecision, 10>{{{
      {AuditDecision::killSwitch, "kill_switch"},
      {AuditDecision::handleRedeemed, "handle_redeemed"},
      {AuditDecision::handleExpired, "handle_expired"},
      {AuditDecision::rateLimited, "rate_limited"},
      {AuditDecision::allowed, "allowed"},
      {AuditDecision::noValue, "no_value"},
      {AuditDecision::refused, "refused"},
      {AuditDecision::approvalTimeout, "approval_timeout"},
      {AuditDecision::denied, "denied"},
      {AuditDecision::approved, "approved"},
  }}};
}

// The closed value sets read from their exact texts (also declared in mcp/secrets/VaultWire.hpp).
template <typename E>
[[nodiscard]] std::optional<E> fromString(std::string_view text) noexcept;

// The decision's word, e.g. "kill_switch".
[[nodiscard]] std::string_view toString(AuditDecision decision) noexcept;
// Exactly one of the ten words (case-sensitive, nothing trimmed); nullopt otherwise.
template <>
[[nodiscard]] std::optional<AuditDecision> fromString<AuditDecision>(
    std::string_view text) noexcept;

// One decision of the resolve road. JSON keys are the field names, written in this order; absent
// optionals are left out.
struct AuditEntry {
  std::string ts;                       // time of the append, ISO 8601 with "Z"
  std::string tool;                     // MCP tool that asked
  std::optional<std::string> ref;       // reference or handle exactly as the tool passed it
  std::optional<std::string> upstream;  // where the value was going, when the tool said
  std::string decision;                 // decision word: toString of an AuditDecision

  // Requires "ts", "tool" and "decision" as strings; takes "ref" and "upstream" when present;
  // ignores other keys. Throws support::JsonDecodeError.
  static AuditEntry fromJson(const support::Json& json);
  [[nodiscard]] support::OrderedJson toJson() const;

  bool operator==(const AuditEntry&) const = default;
};
VARN_JSON_RECORD(AuditEntry, "audit entry", VARN_JSON_FIELD(ts), VARN_JSON_FIELD(tool),
                 VARN_JSON_FIELD(ref), VARN_JSON_FIELD(upstream), VARN_JSON_FIELD(decision));

// The audit trail: every resolve decision as an entry in memory and, when there is a file, one
// compact JSON line (each "/" written "\/") appended to it.
//
// The file is opened and closed per entry with O_APPEND and written with one write(), so several
// server processes sharing one log never lose or overwrite each other's lines. A file the trail
// creates gets mode 0600 whatever the umask; an existing file keeps its mode. A path that cannot
// exist (a missing folder, a regular file where a folder should be) counts as absent and its
// failed creation is silent; a file that cannot be opened or written gives the standard-error line
// "varn-mcp: audit write failed: <reason>". So does anything but a regular file in the file's
// place (a FIFO, a symbolic link, a folder, a device): the open never blocks and never follows a
// link, and nothing is written to it. The same for a regular file that is not this process's alone
// (judged by fstat on the opened descriptor): one owned by another user than the effective one, or
// writable by group or others, is left as it is and gets nothing. The file never keeps part of a
// line: a write cut short (a file-size limit, a full quota) is continued, and when that fails too,
// the part written is cut off again. Nothing is opened at construction.
//
// Memory stays bounded: only the most recent kMaxEntriesInMemory entries are kept (the file keeps
// all of them).
//
// Thread-safe. Appends run one at a time, from the timestamp to the file write, so the file's
// lines stand in the order of the appends; append blocks for that one small file write.
class AuditLog final {
 public:
  static constexpr std::size_t kMaxEntriesInMemory = 10'000;

  // `filePath` absent: memory only. `clock` gives the timestamp of each entry.
  explicit AuditLog(std::optional<std::string> filePath, WallClock clock = systemWallClock);

  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Records one decision. Never throws; a failed file write never reaches the caller.
  void append(const std::string& tool, const std::optional<std::string>& ref,
              const std::optional<std::string>& upstream, AuditDecision decision) noexcept;

  // A copy of the entries kept in memory, oldest first.
  [[nodiscard]] std::vector<AuditEntry> all() const;

 private:
  void writeLine(const std::string& line);  // requires mutex_

  const std::optional<std::string> filePath_;
  const WallClock clock_;
  mutable std::mutex mutex_;
  std::deque<AuditEntry> entries_;  // guarded by mutex_
};

}  // namespace varn::mcp
