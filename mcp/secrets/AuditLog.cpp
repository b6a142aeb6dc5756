#include "mcp/secrets/AuditLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "support/UniqueFd.hpp"

namespace varn::mcp {
namespace {

using support::UniqueFd;

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Appends the whole line, with one write() when nothing goes wrong, so that concurrent appenders in
// other processes never split it. A write cut short is continued; when the rest cannot be written
// either, what was written is cut off again, so the file never ends in part of a line. (Only when
// another process appended behind the part meanwhile does the part stay: cutting it off would cut
// that process's line too.) Returns 0 on success, else the errno of the failure.
int appendWhole(int fd, const std::string& line) {
  const auto [written, error] = support::writeAll(fd, line);
  if (error == 0 || written == 0) return error;
  // With O_APPEND the offset stands right behind the bytes this process wrote last.
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat status;
  if (end >= 0 && ::fstat(fd, &status) == 0 && status.st_size == end) {
    while (::ftruncate(fd, end - static_cast<off_t>(written)) != 0 && errno == EINTR) {
    }
  }
  return error;
}

std::string describeErrno(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The trail appends only to a regular file that it names itself. The open never blocks (a FIFO
// without a reader fails at once rather than holding every resolve) and never follows a symbolic
// link to another file.
constexpr int kAppend = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;

std::string notARegularFile(mode_t mode) {
  const char* kind = S_ISLNK(mode)                    ? "a symbolic link"
                     : S_ISFIFO(mode)                 ? "a FIFO"
                     : S_ISDIR(mode)                  ? "a folder"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                     : S_ISSOCK(mode)                 ? "a socket"
                                                      : "something else";
  return std::string(kind) + ", not a regular file";
}

// Why an open regular file is not the server's alone, or nullopt when it is: owned by this
// process's effective user and writable by nobody else. A trail that another local user planted or
// may write would hand that user every line.
std::optional<std::string> notPrivate(const struct stat& file) {
  if (file.st_uid != ::geteuid()) {
    return "owned by uid " + std::to_string(file.st_uid) + ", not by this user";
  }
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.st_mode & 07777));
    return std::string("writable by group or others (mode ") + mode + ")";
  }
  return std::nullopt;
}

// Why the path that `link` describes could not be opened for appending.
std::string describeOpenFailure(int error, const struct stat& link) {
  return S_ISREG(link.st_mode) ? describeErrno(error) : notARegularFile(link.st_mode);
}

void reportFailure(const std::string& reason) noexcept {
  try {
    std::string line = "varn-mcp: audit write failed: " + reason + "\n";
    ssize_t ignored;
    do {
      ignored = ::write(STDERR_FILENO, line.data(), line.size());
    } while (ignored < 0 && errno == EINTR);
  } catch (...) {
    // Out of memory while reporting: nothing more can be said.
  }
}

}  // namespace

VARN_JSON_RECORD_MEMBERS(AuditEntry);

std::string_view toString(AuditDecision decision) noexcept {
  return jsonEnumTexts(decision).toString(decision);
}

template <>
std::optional<AuditDecision> fromString<AuditDecision>(std::string_view text) noexcept {
  return jsonEnumTexts(AuditDecision{}).fromString(text);
}

AuditLog::AuditLog(std::optional<std::string> filePath, WallClock clock)
    : filePath_(std::move(filePath)), clock_(std::move(clock)) {}

void AuditLog::append(const std::string& tool, const std::optional<std::string>& ref,
                      const std::optional<std::string>& upstream, AuditDecision decision) noexcept {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    AuditEntry entry{formatISO8601(clock_()), tool, ref, upstream, std::string(toString(decision))};
    std::string line;
    if (filePath_) line = support::dumpEscapingSlashes(entry.toJson()) + "\n";
    entries_.push_back(std::move(entry));
    if (entries_.size() > kMaxEntriesInMemory) entries_.pop_front();
    if (filePath_) writeLine(line);
  } catch (const std::exception& error) {
    // Only allocation can fail above; the trail must never change the caller's outcome.
    reportFailure(error.what());
  } catch (...) {
    reportFailure("unknown error");
  }
}

void AuditLog::writeLine(const std::string& line) {
  const char* path = filePath_->c_str();
  UniqueFd file(openRetrying(path, kAppend));
  if (!file) {
    const int openError = errno;
    // Only an absent file is created, and a path that cannot exist (a missing folder, a regular
    // file where a folder should be) counts as absent: its creation fails below, silently.
    // Whatever else stands there (a folder, a FIFO, a link) is named. A file another process
    // creates after this open is not "something else": it goes to the creation below, which then
    // appends to it.
    if (openError != ENOENT && openError != ENOTDIR) {
      struct stat link;
      reportFailure("cannot open " + *filePath_ + ": " +
                    (::lstat(path, &link) == 0 ? describeOpenFailure(openError, link)
                                               : describeErrno(openError)));
      return;
    }
    // Absent: create it with this line. A creation that fails (no folder, no permission) is not
    // reported. Another process may create it between the open and here; then append to theirs.
    file.reset(openRetrying(path, kAppend | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR));
    if (file) {
      // 0600 whatever the umask: one that took the owner's bits would lock the next append out.
      while (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0 && errno == EINTR) {
      }
    } else {
      if (errno != EEXIST) return;
      file.reset(openRetrying(path, kAppend));
      if (!file) {
        reportFailure("cannot open " + *filePath_ + ": " + describeErrno(errno));
        return;
      }
    }
  }
  // What was opened is judged, not the path: whatever took the file's place since (a FIFO that
  // has a reader, a device, a file of another user) gets nothing.
  struct stat status;
  if (::fstat(file.get(), &status) != 0) {
    reportFailure("cannot open " + *filePath_ + ": " + describeErrno(errno));
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    reportFailure("cannot open " + *filePath_ + ": " + notARegularFile(status.st_mode));
    return;
  }
  if (std::optional<std::string> reason = notPrivate(status)) {
    reportFailure("cannot open " + *filePath_ + ": " + *reason);
    return;
  }
  if (int error = appendWhole(file.get(), line); error != 0) {
    reportFailure("cannot write " + *filePath_ + ": " + describeErrno(error));
  }
}

std::vector<AuditEntry> AuditLog::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace varn::mcp
