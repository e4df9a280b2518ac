// A log file that keeps its size bounded: once the next lines would take it
// past its limit, PATH becomes PATH.1 (PATH.1 becomes PATH.2, and so on; the
// oldest beyond the number kept is deleted) and a new PATH begins. Used by
// one thread at a time (the diagnostics writer's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zjo::log {

struct FileLimits {
    std::uint64_t maxBytes = 10 * 1024 * 1024;  // per file
    int keep = 5;                               // old files: PATH.1 (the newest) to PATH.5
};

class RotatingFile {
public:
    // Opens PATH (UTF-8) to append to it; "log file PATH: why" when it cannot.
    static Result<std::unique_ptr<RotatingFile>> open(const std::string& path, FileLimits limits = {});

    // Appends whole lines, rotating first when they would not fit (lines
    // longer than the limit go into a file of their own). After a failure
    // it tries again with the next lines; the error is returned only for
    // the first write that fails after one that did not, so that a full
    // disk is said once.
    Status write(std::string_view lines);

    const std::string& path() const { return text_; }

private:
    RotatingFile(std::string text, std::filesystem::path path, FileLimits limits)
        : text_(std::move(text)), path_(std::move(path)), limits_(limits) {}
    Status reopen(std::ios::openmode mode);
    Status rotate();

    std::string text_;
    std::filesystem::path path_;
    FileLimits limits_;
    std::ofstream out_;
    std::uint64_t size_ = 0;
    bool failing_ = false;
};

}  // namespace zjo::log
