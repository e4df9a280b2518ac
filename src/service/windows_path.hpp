// Windows path text, worked out portably: cleaning, joining and making a
// path absolute as the Windows path rules read it ("C:", "\\host\share",
// either separator), without asking the system.
#pragma once

#include <string>
#include <string_view>

namespace zjo::service {

// A Windows path with "/" read as "\", repeated separators and "." elements
// removed and ".." applied.
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
// A path with its drive and root ("C:\\...") or a share ("\\\\host\\share...").
bool isAbsolutePath(std::string_view path);
// The path made absolute: a relative one is read from currentDir, a rooted
// one without a drive takes currentDir's drive.
std::string absolutePath(std::string_view path, std::string_view currentDir);

}  // namespace zjo::service
