#pragma once

// Per-user folders and "~" expansion.

#include <string>
#include <string_view>

namespace varn::support {

// The current user's home folder: $HOME when set and non-empty, else the password database entry
// of the real user id; "/" when neither is known.
[[nodiscard]] std::string homeFolder();

// Expands a leading "~" (alone or before "/") to the current user's home folder and a leading
// "~name" to that user's home folder. A path without a leading tilde, or naming an unknown user,
// is returned unchanged.
[[nodiscard]] std::string expandTilde(std::string_view path);

// Makes the folder `path` with every missing parent. Each level made here is mode 0700 whatever
// the umask; levels that exist keep their modes (and may be symbolic links to folders). Returns
// true when `path` is a folder at the end; false, at the first level that cannot be made or is no
// folder, with what was made so far left in place. Throws only std::bad_alloc.
bool makePrivateFolders(const std::string& path);

// True when a file-system entry of any kind (a socket included) exists at `path`; a symbolic link
// counts by what it points to.
[[nodiscard]] bool pathExists(const std::string& path) noexcept;

}  // namespace varn::support
