#include "common/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace {

using namespace zjo;

TEST(SystemText, Table) {
    struct Case {
        std::string in;
        int code;
        std::string out;
    };
    const Case kCases[] = {
        {"Address already in use", 98, "address already in use"},
        {"The specified service does not exist as an installed service.\r\n", 1060,
         "the specified service does not exist as an installed service"},
        {"Access is denied.  ", 5, "access is denied"},
        {"RPC server is unavailable", 1722, "RPC server is unavailable"},
        {"I/O error", 5, "I/O error"},
        {"A blocking operation was interrupted.", 10004, "a blocking operation was interrupted"},
        {"already lower case", 1, "already lower case"},
        // No text for the code: the number.
        {"asio.system error", 10048, "error 10048"},
        {"", 10048, "error 10048"},
        {"\r\n", 7, "error 7"},
        {"Unknown error 4711", 4711, "error 4711"},
        {"unknown error", 4711, "error 4711"},
        {"Unknown error source", 3, "unknown error source"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(systemText(c.in, c.code), c.out);
    }
}

TEST(SystemText, SystemErrorsFollowTheConvention) {
    EXPECT_EQ(systemError(std::make_error_code(std::errc::permission_denied)).text, "permission denied");
    const Error unknown = systemError(std::error_code(4711, std::generic_category()));
    EXPECT_EQ(unknown.text, "error 4711");
    EXPECT_EQ(unknown.code.value(), 4711);
}

}  // namespace
