/*
 * Finds home folders, expands a leading tilde, makes private folder chains and tests for
 * file-system entries. Home lookups go first to $HOME and then to the password database through
 * passwdHome, which retries with larger buffers. Folder creation walks the path one level at a
 * time through directory descriptors, so that each step is relative to the level just opened.
 */
#include "support/Paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "support/UniqueFd.hpp"

namespace varn::support {
namespace {

// Runs a reentrant password lookup, with the buffer sized by the system hint or 16384 bytes. On
// ERANGE the buffer doubles until it reaches 1 << 20 (1,048,576) bytes, so 16384 grows through
// 32768 and onward to that cap. After that an ERANGE falls through as an error and yields nullopt.
template <typename Lookup>
std::optional<std::string> passwdHome(Lookup lookup) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

}  // namespace

std::string homeFolder() {
  // An empty $HOME is treated as unset.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  auto fromPasswd = passwdHome([](passwd* entry, char* buf, std::size_t size, passwd** found) {
    return getpwuid_r(getuid(), entry, buf, size, found);
  });
  return fromPasswd.value_or("/");
}

std::string expandTilde(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  std::size_t slash = path.find('/');
  // For "~root/x", slash is 5, so user is "root" and rest is "/x"; for "~" alone, both user and
  // rest are empty.
  std::string_view user = path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  if (user.empty()) {
    std::string home = homeFolder();
    // The trailing '/' is dropped only when something follows, so "/h/me/" plus "/x" gives
    // "/h/me/x", while "~" alone keeps "/h/me/".
    if (!rest.empty() && !home.empty() && home.back() == '/') home.pop_back();
    return home + std::string(rest);
  }
  std::string name(user);
  auto home = passwdHome([&name](passwd* entry, char* buf, std::size_t size, passwd** found) {
    return getpwnam_r(name.c_str(), entry, buf, size, found);
  });
  // An unknown user, or a failed lookup, leaves the path exactly as given.
  if (!home) return std::string(path);
  return *home + std::string(rest);
}

bool makePrivateFolders(const std::string& path) {
  if (path.empty()) return false;
  // Level by level through descriptors, so that a level made here is the one whose mode is set
  // and the one walked into, even if another process swaps a link in for it meanwhile.
  UniqueFd at(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string_view rest = path;
  while (at) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // Runs of slashes and a trailing slash are skipped, so "a//b/" reaches this return after "b".
    if (rest.empty()) return true;
    const std::string name(rest.substr(0, rest.find('/')));
    rest.remove_prefix(name.size());
    // Names such as "." and ".." fail with EEXIST and are then simply opened.
    const bool made = ::mkdirat(at.get(), name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return false;
    // mkdir takes the umask's bits away; the owner's own are put back, nothing is added.
    if (made) (void)::fchmodat(at.get(), name.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
    // O_NOFOLLOW applies only to levels made here, so an existing level may be a link to a folder.
    // If the open fails, because the level is no folder or for any other reason, `at` becomes
    // empty and the loop ends with false.
    at.reset(::openat(at.get(), name.c_str(),
                      O_PATH | O_DIRECTORY | O_CLOEXEC | (made ? O_NOFOLLOW : 0)));
  }
  return false;
}

bool pathExists(const std::string& path) noexcept {
  struct stat info {};
  // stat follows symbolic links, so a dangling link reports false.
  return stat(path.c_str(), &info) == 0;
}

}  // namespace varn::support
