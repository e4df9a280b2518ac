/*
 * Appends batches of lines to a file and shifts full files to numbered names. Opening fails unless
 * the file can be opened for append; after that, each write reopens a closed stream, rotates if
 * the limit would be passed, then writes and flushes. The byte count kept between writes decides
 * when to rotate, so it must follow what is on disk.
 */
#include "common/log_file.hpp"

#include <cerrno>
#include <system_error>

#include "common/quote.hpp"

namespace zjo::log {
namespace {

// Going through u8string makes the path read the bytes as UTF-8, not in the platform's narrow
// encoding.
std::filesystem::path fromUtf8(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }

std::filesystem::path numbered(const std::filesystem::path& p, int n) {
    std::string suffix(1, '.');
    suffix += std::to_string(n);
    std::filesystem::path out = p;
    out += suffix;
    return out;
}

}  // namespace

Result<std::unique_ptr<RotatingFile>> RotatingFile::open(const std::string& path, FileLimits limits) {
    std::unique_ptr<RotatingFile> f(new RotatingFile(path, fromUtf8(path), limits));
    ZJO_TRY(f->reopen(std::ios::app));
    std::error_code ec;
    const auto size = std::filesystem::file_size(f->path_, ec);
    f->size_ = ec ? 0 : size;
    return f;
}

Status RotatingFile::reopen(std::ios::openmode mode) {
    if (out_.is_open()) out_.close();
    // Cleared so that an old errno is not reported; if the open sets none, EACCES stands in.
    errno = 0;
    out_.open(path_, mode | std::ios::out | std::ios::binary);
    if (!out_.is_open()) {
        const int code = errno != 0 ? errno : EACCES;
        return std::unexpected(
            Error("log file " + quote(text_) + ": " + systemText(std::generic_category().message(code), code),
                  std::error_code(code, std::generic_category())));
    }
    return {};
}

// A file that cannot be moved (on Windows, one a reader holds open without
// sharing its deletion) goes on growing rather than lose its lines; the next
// write tries again.
Status RotatingFile::rotate() {
    out_.close();
    bool moved = true;
    if (limits_.keep > 0) {
        std::error_code ec;
        std::filesystem::remove(numbered(path_, limits_.keep), ec);
        // Highest number first, so each target name is free: with keep 5, PATH.4 becomes PATH.5
        // before PATH.3 becomes PATH.4.
        for (int n = limits_.keep - 1; n >= 1; --n)
            if (std::filesystem::exists(numbered(path_, n), ec))
                std::filesystem::rename(numbered(path_, n), numbered(path_, n + 1), ec);
        ec.clear();
        std::filesystem::rename(path_, numbered(path_, 1), ec);
        moved = !ec;
    }
    // If the move failed, the size stays, which makes the next write rotate again.
    if (moved) size_ = 0;
    return reopen(moved ? std::ios::trunc : std::ios::app);
}

Status RotatingFile::write(std::string_view lines) {
    Status r;
    if (!out_.is_open()) {
        r = reopen(std::ios::app);
        if (r) {
            // Read from disk, since a failed write may have left part of its bytes.
            std::error_code ec;
            const auto size = std::filesystem::file_size(path_, ec);
            size_ = ec ? 0 : size;
        }
    }
    // With a limit of 100 and 90 bytes written, 10 more fit and 11 rotate.
    if (r && size_ > 0 && size_ + lines.size() > limits_.maxBytes) r = rotate();
    if (r) {
        out_.write(lines.data(), static_cast<std::streamsize>(lines.size()));
        out_.flush();
        if (out_) {
            size_ += lines.size();
        } else {
            out_.close();  // opened again with the next lines
            r = std::unexpected(Error("log file " + quote(text_) + ": cannot write"));
        }
    }
    const bool wasFailing = std::exchange(failing_, !r);
    if (!r && wasFailing) return {};
    return r;
}

}  // namespace zjo::log
