#include "service/windows_path.hpp"

#include <vector>

namespace zjo::service {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// "C:" or "\\host\share" at the front of a path, else nothing.
std::size_t volumeLength(std::string_view p) {
    if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) return 2;
    if (p.size() >= 5 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2])) {
        std::size_t i = 3;
        while (i < p.size() && !isSeparator(p[i])) ++i;
        if (i + 1 >= p.size() || isSeparator(p[i + 1])) return 0;
        ++i;
        while (i < p.size() && !isSeparator(p[i])) ++i;
        return i;
    }
    return 0;
}

}  // namespace

std::string cleanPath(std::string_view path) {
    const std::size_t vol = volumeLength(path);
    std::string out(path.substr(0, vol));
    for (char& c : out)
        if (c == '/') c = '\\';
    const std::string_view rest = path.substr(vol);
    const bool rooted = !rest.empty() && isSeparator(rest[0]);
    std::vector<std::string_view> elements;
    for (std::size_t i = 0; i < rest.size();) {
        while (i < rest.size() && isSeparator(rest[i])) ++i;
        std::size_t j = i;
        while (j < rest.size() && !isSeparator(rest[j])) ++j;
        const std::string_view e = rest.substr(i, j - i);
        i = j;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            if (!elements.empty() && elements.back() != "..") {
                elements.pop_back();
            } else if (!rooted) {
                elements.push_back(e);
            }
            continue;
        }
        elements.push_back(e);
    }
    if (rooted) out.push_back('\\');
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i != 0) out.push_back('\\');
        out.append(elements[i]);
    }
    if (elements.empty() && !rooted) out.push_back('.');
    return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return cleanPath(b);
    std::string p(a);
    // "D:" and a relative element make a path relative to that drive's folder.
    if (volumeLength(a) != 2 || a.size() != 2) p.push_back('\\');
    p.append(b);
    return cleanPath(p);
}

bool isAbsolutePath(std::string_view path) {
    const std::size_t vol = volumeLength(path);
    const bool rooted = path.size() > vol && isSeparator(path[vol]);
    return vol > 2 || (vol == 2 && rooted);  // a share, or a drive and its root
}

std::string absolutePath(std::string_view path, std::string_view currentDir) {
    if (isAbsolutePath(path)) return cleanPath(path);
    const std::size_t vol = volumeLength(path);
    const bool rooted = path.size() > vol && isSeparator(path[vol]);
    // "D:x" names a folder relative to that drive's current one, which only
    // the system knows; its root is the closest sound reading.
    if (vol == 2) return cleanPath(std::string(path.substr(0, 2)) + "\\" + std::string(path.substr(2)));
    if (rooted) return cleanPath(std::string(currentDir.substr(0, volumeLength(currentDir))) + std::string(path));
    return joinPath(currentDir, path);
}

}  // namespace zjo::service
