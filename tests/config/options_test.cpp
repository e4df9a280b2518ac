/*
 * Fixes the command-line contract of parseArgs and its helpers: which arguments are accepted, the
 * exact error and help text, and where the secret and the public address come from. Most tests are
 * tables whose rows go through Reading, which feeds parseArgs a map as environment and a counted
 * guess of the address. A result is either an opts or an end with status and output: 2 for errors,
 * 0 for help. Expected values start from with(), and expected error text ends in the golden usage
 * text where usage is shown. The file tests work in temporary folders of their own.
 */
#include "config/options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/quote.hpp"

namespace zjo::config {
namespace {

using Args = std::vector<std::string>;

// The golden usage text, byte for byte; read in the first test that needs it.
const std::string& usage() {
    // The static is filled once and then shared by the tests. A file that cannot be opened also
    // reads as empty; recording a failure here keeps a lost golden text from passing unnoticed,
    // while the calling test still runs on.
    static const std::string text = [] {
        // Binary mode keeps line ends as they are in the file, which a comparison byte for byte
        // needs.
        std::ifstream in(ZJO_USAGE_FILE, std::ios::binary);
        std::string read{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (read.empty()) ADD_FAILURE() << "no usage text in " << ZJO_USAGE_FILE;
        return read;
    }();
    return text;
}

// Runs parseArgs with a given environment and a guess that counts its calls.
struct Reading {
    // The order of the members matters: tests fill them by position, as in Reading{env} or
    // Reading{{}, ""}, and those left out keep the defaults given here.
    std::map<std::string, std::string> env;
    std::string guessed = "192.0.2.77";
    int guesses = 0;

    std::expected<opts, ParseEnd> operator()(const Args& args) {
        return parseArgs(
            args,
            [this](std::string_view name) {
                // This map has no transparent comparator, so the name has to become a string for
                // the search. An absent variable and an empty one give the same answer.
                const auto it = env.find(std::string(name));
                return it == env.end() ? std::string() : it->second;
            },
            [this] {
                // The count goes up over the life of the object, so a test that checks it uses a
                // new Reading for each run.
                ++guesses;
                return guessed;
            });
    }
};

opts with(auto change) {
    opts o;
    // The same address as Reading::guessed: a run without an address option or variable ends up
    // with the guess, so rows need not repeat it.
    o.publicIP = "192.0.2.77";
    change(o);
    return o;
}

TEST(Options, ReadsArguments) {
    struct Case {
        Args args;
        opts want;
    };
    // A row with an unchanged opts expects the defaults. For "-allow-private false -port 5000"
    // this means the switch stays true and the port stays at its default, because reading stops at
    // the word "false".
    const Case cases[] = {
        {{}, with([](opts&) {})},
        {{"-secret", "s", "-public-ip", "203.0.113.5", "-port", "5000", "-min-port", "100", "-max-port", "200",
          "-allow-private=false"},
         with([](opts& o) {
             // The three ports get different numbers, so a value stored in the wrong field shows
             // up.
             o.secret = "s", o.publicIP = "203.0.113.5", o.port = 5000, o.minPort = 100, o.maxPort = 200;
             o.allowPrivate = false;
         })},
        {{"--secret=s", "--port=7"}, with([](opts& o) { o.secret = "s", o.port = 7; })},
        // The value after "=" may itself hold "=", and a text value may be empty.
        {{"-secret=a=b"}, with([](opts& o) { o.secret = "a=b"; })},
        {{"-secret="}, with([](opts&) {})},
        // Without "=" the next argument is the value, whatever it looks like.
        {{"-secret", "-port"}, with([](opts& o) { o.secret = "-port"; })},
        {{"-secret", ""}, with([](opts&) {})},
        {{"-port", "-5"}, with([](opts& o) { o.port = -5; })},
        // The last of repeated options wins.
        {{"-secret=a", "-secret=b"}, with([](opts& o) { o.secret = "b"; })},
        // The boolean takes a value only after "="; a separate word stops the reading.
        {{"-allow-private=false", "-port=5000"}, with([](opts& o) { o.allowPrivate = false, o.port = 5000; })},
        {{"-allow-private", "false", "-port", "5000"}, with([](opts&) {})},
        {{"-allow-private=0", "-allow-private"}, with([](opts&) {})},
        {{"-allow-private=F"}, with([](opts& o) { o.allowPrivate = false; })},
        {{"-allow-private=False"}, with([](opts& o) { o.allowPrivate = false; })},
        {{"-allow-private=FALSE"}, with([](opts& o) { o.allowPrivate = false; })},
        {{"-allow-private=f", "-allow-private=T"}, with([](opts&) {})},
        {{"-allow-private=0", "-allow-private=TRUE"}, with([](opts&) {})},
        {{"-allow-private=0", "-allow-private=True"}, with([](opts&) {})},
        {{"-allow-private=0", "-allow-private=t"}, with([](opts&) {})},
        {{"-allow-private=0", "-allow-private=1"}, with([](opts&) {})},
        // Reading stops at a bare word, at "-" alone and after "--"; the rest is
        // never looked at, not even for errors.
        {{"-port=1", "install", "-port=2", "-bogus"}, with([](opts& o) { o.port = 1; })},
        {{"-port=1", "-", "-port=2"}, with([](opts& o) { o.port = 1; })},
        {{"-port=1", "--", "-port=2", "-bogus"}, with([](opts& o) { o.port = 1; })},
        {{"-port=1", "", "-port=2"}, with([](opts& o) { o.port = 1; })},
        {{"-secret=s", "install"}, with([](opts& o) { o.secret = "s"; })},
        // Nothing is checked about ranges or order.
        {{"-port=0", "-min-port=9", "-max-port=1"}, with([](opts& o) { o.port = 0, o.minPort = 9, o.maxPort = 1; })},
    };
    // The environment is empty here, so what differs from the defaults comes from the arguments
    // alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Reading run;
        const auto got = run(c.args);
        ASSERT_TRUE(got.has_value()) << got.error().output;
        EXPECT_EQ(*got, c.want);
    }
}

// What the reading leaves over is named in one line, with how to write it.
TEST(Options, LeftoverNotice) {
    struct Case {
        Args args;
        std::string notice;
    };
    // The hint in brackets depends on why reading stopped: a boolean word right after a boolean
    // option, the word install, an explicit "--", or anything else, which gets the general hint.
    // The last row shows that the value of -secret is not repeated in the notice, and that the
    // line break in the leftover word is escaped so the notice stays one line.
    const Case cases[] = {
        {{}, ""},
        {{"-secret=s", "-allow-private=false", "-port", "5000"}, ""},
        // A bad option or help ends the process before any notice.
        {{"-bogus", "x"}, ""},
        {{"-allow-private", "false", "-port", "5000"},
         "ignored after the options: \"false\" \"-port\" \"5000\" (a boolean option takes its value after \"=\": "
         "-allow-private=false)\n"},
        {{"--allow-private", "0"},
         "ignored after the options: \"0\" (a boolean option takes its value after \"=\": -allow-private=0)\n"},
        // A boolean word that is the value of the option before it is no hint.
        {{"-allow-private", "-secret", "x", "false"},
         "ignored after the options: \"false\" (options go before any other argument)\n"},
        {{"-secret=s", "install"},
         "ignored after the options: \"install\" (a command word goes first: install, then the options)\n"},
        {{"-port=1", "extra", "-port=2"},
         "ignored after the options: \"extra\" \"-port=2\" (options go before any other argument)\n"},
        {{"-port=1", "-", ""}, "ignored after the options: \"-\" \"\" (options go before any other argument)\n"},
        {{"-port=1", "--", "-port=2"}, "ignored after the options: \"-port=2\" (options end at \"--\")\n"},
        {{"--"}, ""},
        {{"-secret", "a\x1b[0m b", "x\ny"},
         "ignored after the options: \"x\\ny\" (options go before any other argument)\n"},
    };
    // leftoverNotice gets the arguments alone, without environment or guess, and has to find the
    // stopping point from them.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(leftoverNotice(c.args), c.notice);
    }
}

TEST(Options, IntegerValues) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::string value;
        std::int64_t want;
    };
    // The prefix picks the base: 0x, 0b and 0o in either case, and a plain leading 0 means octal,
    // so "010" is 8 while "0xD96" is 13 * 256 + 9 * 16 + 6 = 3478. An underscore may stand between
    // digits or right after the prefix. The sign comes before the prefix, and the negative side
    // reaches one further than the positive, to kMin.
    const Case good[] = {
        {"3478", 3478}, {"+3478", 3478}, {"-3478", -3478}, {"0", 0}, {"-0", 0},
        {"010", 8}, {"0o17", 15}, {"0O17", 15}, {"0xD96", 3478}, {"0Xd96", 3478}, {"-0x10", -16},
        {"0b101", 5}, {"0B101", 5}, {"1_000", 1000}, {"0x_d96", 3478}, {"0_7", 7}, {"0b_1_0", 2},
        {"9223372036854775807", kMax}, {"-9223372036854775808", kMin}, {"0x7fffffffffffffff", kMax},
        {"-0x8000000000000000", kMin}, {"007", 7},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.value);
        Reading run;
        // The form with "=" keeps option and value in one argument, so a value such as "-0x10"
        // cannot be mistaken for an option.
        const auto got = run({"-port=" + c.value});
        ASSERT_TRUE(got.has_value()) << got.error().output;
        EXPECT_EQ(got->port, c.want);
    }

    struct Bad {
        std::string value;
        std::string why;
    };
    // The form is judged before the size. "08" has a digit that octal lacks and is a parse error,
    // while "0x1_0000_0000_0000_0000" is well formed but equals 2 to the power 64, so it is out of
    // range. Underscores at the start, at the end or doubled are refused.
    const Bad bad[] = {
        {"", "parse error"}, {"+", "parse error"}, {"-", "parse error"}, {"+-1", "parse error"},
        {"08", "parse error"}, {"0x", "parse error"}, {"0b", "parse error"}, {"0b2", "parse error"},
        {"0xg", "parse error"}, {"12a", "parse error"}, {" 1", "parse error"}, {"1 ", "parse error"},
        {"1.5", "parse error"}, {"_1", "parse error"}, {"1_", "parse error"}, {"1__0", "parse error"},
        {"0_", "parse error"}, {"0x_", "parse error"}, {"1e3", "parse error"}, {"\xe2\x86\x92", "parse error"},
        {"9223372036854775808", "value out of range"}, {"-9223372036854775809", "value out of range"},
        {"18446744073709551616", "value out of range"}, {"99999999999999999999999", "value out of range"},
        {"0x8000000000000000", "value out of range"}, {"0x1_0000_0000_0000_0000", "value out of range"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.value);
        Reading run;
        const auto got = run({"-max-port=" + c.value});
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().status, 2);
        // The value is placed between plain quotes here, so rows may hold just characters that
        // quoting leaves alone; the UTF-8 arrow is one of them. Values that need escapes are in
        // the next test.
        EXPECT_EQ(got.error().output,
                  "invalid value \"" + c.value + "\" for flag -max-port: " + c.why + "\n" + usage());
    }
}

TEST(Options, ErrorsEndWithMessageAndUsage) {
    struct Case {
        Args args;
        std::string message;
    };
    // Option names are case sensitive, and messages about a known or unknown option write it with
    // one dash even when two were given. The first error ends the reading: "-x" is reported and
    // the later "-Port=1" is not. "-port" as the last argument has no value left to take, which is
    // a different error from a bad value.
    const Case cases[] = {
        {{"-Port=1"}, "flag provided but not defined: -Port"},
        {{"--bogus=x=y"}, "flag provided but not defined: -bogus"},
        {{"-secret=s", "-x", "-Port=1"}, "flag provided but not defined: -x"},
        {{"---port=1"}, "bad flag syntax: ---port=1"},
        {{"-=1"}, "bad flag syntax: -=1"},
        {{"--=1"}, "bad flag syntax: --=1"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"--secret"}, "flag needs an argument: -secret"},
        {{"-public-ip"}, "flag needs an argument: -public-ip"},
        {{"-port", "x"}, "invalid value \"x\" for flag -port: parse error"},
        {{"-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
        // The value is quoted with escapes.
        {{"-min-port=\"\\\n"}, "invalid value \"\\\"\\\\\\n\" for flag -min-port: parse error"},
        {{"-allow-private=yes"}, "invalid boolean value \"yes\" for -allow-private: parse error"},
        {{"-allow-private="}, "invalid boolean value \"\" for -allow-private: parse error"},
        {{"--allow-private=tRUE"}, "invalid boolean value \"tRUE\" for -allow-private: parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Reading run;
        const auto got = run(c.args);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().status, 2);
        EXPECT_EQ(got.error().output, c.message + "\n" + usage());
        // Bad arguments must end the reading before the address is guessed.
        EXPECT_EQ(run.guesses, 0);
    }
}

TEST(Options, HelpWritesUsageAlone) {
    // A value after "=" is ignored for help. In the last row help is reached before "-bogus", so
    // the unknown option is not reported.
    const Args cases[] = {{"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-help=x"}, {"-h="}, {"-port=1", "-h", "-bogus"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Reading run;
        const auto got = run(args);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().status, 0);
        // The output is the usage text without any message line in front, unlike the error cases.
        EXPECT_EQ(got.error().output, usage());
    }
    // An error before the request for help wins.
    Reading run;
    const auto got = run({"-bogus", "-h"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, 2);
}

TEST(Options, Environment) {
    struct Case {
        std::map<std::string, std::string> env;
        Args args;
        std::string secret, publicIP;
        int guesses;
    };
    // An option beats its variable. For the address the guess comes last and is made just when the
    // other two leave it empty, so "-public-ip=" drops the variable's value and guesses once. The
    // secret has no guess, so "-secret=" leaves it empty.
    const Case cases[] = {
        {{}, {}, "", "192.0.2.77", 1},
        {{{"ZJO_RELAY_SECRET", "envsecret"}}, {}, "envsecret", "192.0.2.77", 1},
        {{{"ZJO_RELAY_SECRET", "envsecret"}}, {"-secret=opt"}, "opt", "192.0.2.77", 1},
        // An empty option value empties the secret even when the variable is set.
        {{{"ZJO_RELAY_SECRET", "envsecret"}}, {"-secret="}, "", "192.0.2.77", 1},
        // "-" stops the reading at once: only the environment speaks.
        {{{"ZJO_RELAY_SECRET", "envsecret"}}, {"-", "-secret=opt"}, "envsecret", "192.0.2.77", 1},
        {{{"ZJO_RELAY_PUBLIC_IP", "203.0.113.5"}}, {}, "", "203.0.113.5", 0},
        {{{"ZJO_RELAY_PUBLIC_IP", "203.0.113.5"}}, {"-public-ip", "198.51.100.1"}, "", "198.51.100.1", 0},
        {{{"ZJO_RELAY_PUBLIC_IP", "203.0.113.5"}}, {"-public-ip="}, "", "192.0.2.77", 1},
        {{{"ZJO_RELAY_PUBLIC_IP", ""}, {"ZJO_RELAY_SECRET", ""}}, {}, "", "192.0.2.77", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Reading run{c.env};
        const auto got = run(c.args);
        ASSERT_TRUE(got.has_value()) << got.error().output;
        EXPECT_EQ(got->secret, c.secret);
        EXPECT_EQ(got->publicIP, c.publicIP);
        // The count shows that no guess is made when an option or a variable already gives the
        // address.
        EXPECT_EQ(run.guesses, c.guesses);
    }

    // A guess that finds nothing leaves the address empty.
    Reading none{{}, ""};
    // An empty guess is not an error at this stage: the reading still succeeds.
    const auto got = none({});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->publicIP, "");
}

// ZJO_RELAY_SECRET_FILE: read when neither -secret nor ZJO_RELAY_SECRET
// gives the secret, one closing line break dropped; a file that cannot be
// read ends the reading as a missing secret does, with the reason.
TEST(Options, SecretFile) {
    // The clock value goes into the folder name to keep runs apart, since tests on one machine
    // share the temporary directory.
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto folder = std::filesystem::temp_directory_path() / ("zjo-secret-file-" + std::to_string(stamp));
    std::filesystem::create_directories(folder);
    const std::string file = (folder / "secret").string(), missing = (folder / "missing").string();
    // The common start of the error lines; quote() escapes the path just as the message is
    // expected to, which matters for backslashes in Windows paths.
    const std::string what = "read ZJO_RELAY_SECRET_FILE " + quote(file) + ": ";
    struct Case {
        const char* name;
        std::optional<std::string> contents;  // nothing: no file
        std::map<std::string, std::string> env;
        Args args;
        std::string secret;
        std::string error;  // "" when the reading goes on
    };
    // Exactly the limit, 64 * 1024 = 65536 bytes. With one line break the file has 65537 bytes and
    // still passes, because the break is not part of the secret; with "xy" added it has 65538
    // bytes and is refused.
    const std::string big(64 * 1024, 'x');
    // The rows where an option or ZJO_RELAY_SECRET wins have no file on purpose: a missing file is
    // an error when it is needed, so success shows that the file was not asked for.
    const Case cases[] = {
        {"one line", "s3cret\n", {}, {}, "s3cret", ""},
        {"no line break", "s3cret", {}, {}, "s3cret", ""},
        {"a Windows line break", "s3cret\r\n", {}, {}, "s3cret", ""},
        {"only one line break is dropped", "s3cret\n\n", {}, {}, "s3cret\n", ""},
        {"blanks are the secret's own", " a b \n", {}, {}, " a b ", ""},
        {"the largest", big, {}, {}, big, ""},
        {"the largest and its line break", big + "\n", {}, {}, big, ""},
        {"-secret wins", std::nullopt, {}, {"-secret=opt"}, "opt", ""},
        {"an empty -secret wins too", std::nullopt, {}, {"-secret="}, "", ""},
        {"ZJO_RELAY_SECRET wins", std::nullopt, {{"ZJO_RELAY_SECRET", "env"}}, {}, "env", ""},
        {"no file", std::nullopt, {}, {}, "", what + "no such file or directory"},
        {"an empty file", "", {}, {}, "", what + "the file holds no secret"},
        {"a line break alone", "\n", {}, {}, "", what + "the file holds no secret"},
        {"too large", big + "xy", {}, {}, "", what + "larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file of the row before, otherwise a row without contents would still find
        // one.
        std::filesystem::remove(file);
        // The temporary stream closes at the end of the statement, so the contents are in the file
        // before parseArgs reads it.
        if (c.contents) std::ofstream(file, std::ios::binary) << *c.contents;
        Reading run{c.env};
        // Added after the row's own variables, so each row names the file even when another source
        // is meant to win.
        run.env["ZJO_RELAY_SECRET_FILE"] = file;
        const auto got = run(c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().output;
            EXPECT_EQ(got->secret, c.secret);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().status, 2);
            // Unlike errors in the arguments, a secret file that fails gives its reason alone,
            // without the usage text.
            EXPECT_EQ(got.error().output, c.error + "\n");
        }
    }
    // A folder is no file: the system's reason, whatever it is.
    Reading run{{{"ZJO_RELAY_SECRET_FILE", folder.string()}}};
    const auto got = run({});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, 2);
    // The reason for a folder differs between systems, so just the part up to the reason is
    // compared.
    EXPECT_TRUE(got.error().output.starts_with("read ZJO_RELAY_SECRET_FILE " + quote(folder.string()) + ": "))
        << got.error().output;
    // An empty name is no setting.
    Reading unset{{{"ZJO_RELAY_SECRET_FILE", ""}}};
    // Were an empty name taken as a path, opening it would fail and end the reading; success shows
    // it counts as not set.
    ASSERT_TRUE(unset({}).has_value());
    std::filesystem::remove_all(folder);
}

// ZJO_RELAY_PREVIOUS_SECRET_FILE: read when ZJO_RELAY_PREVIOUS_SECRET is
// empty; a missing or empty file means no previous secret (the state between
// two changes of the secret), a file that cannot be read ends the reading.
TEST(Options, PreviousSecretFile) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto folder = std::filesystem::temp_directory_path() / ("zjo-previous-file-" + std::to_string(stamp));
    std::filesystem::create_directories(folder);
    const std::string file = (folder / "previous").string();
    struct Case {
        const char* name;
        std::optional<std::string> contents;  // nothing: no file
        std::string variable;                  // ZJO_RELAY_PREVIOUS_SECRET
        std::string previous;
    };
    // Unlike the file for the current secret, a missing or empty file is a normal state here and
    // gives an empty previous secret. The closing line break is dropped in the same way, with or
    // without a carriage return.
    const Case cases[] = {
        {"one line", "old\n", "", "old"},
        {"a Windows line break", "old\r\n", "", "old"},
        {"no file: none", std::nullopt, "", ""},
        {"an empty file: none", "", "", ""},
        {"a line break alone: none", "\n", "", ""},
        {"the variable wins", "old\n", "from-env", "from-env"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        if (c.contents) std::ofstream(file, std::ios::binary) << *c.contents;
        // The current secret comes from its variable, so ZJO_RELAY_PREVIOUS_SECRET_FILE is the one
        // secret file in play.
        Reading run{{{"ZJO_RELAY_SECRET", "s"}, {"ZJO_RELAY_PREVIOUS_SECRET_FILE", file}}};
        if (!c.variable.empty()) run.env["ZJO_RELAY_PREVIOUS_SECRET"] = c.variable;
        const auto got = run({});
        ASSERT_TRUE(got.has_value()) << got.error().output;
        // The previous secret ends up among the environment's settings in env, not in a field of
        // opts itself as the current one does.
        EXPECT_EQ(got->env.previousSecret, c.previous);
    }
    // Too large, or a folder: the start ends with the reason.
    std::ofstream(file, std::ios::binary) << std::string(64 * 1024 + 2, 'x');
    // The file now holds 65538 bytes, two more than a secret may have, so dropping one closing
    // line break could not bring it under the limit. Both paths exist but give no usable text,
    // which is an error, while a path that does not exist is not.
    for (const std::string& path : {file, folder.string()}) {
        SCOPED_TRACE(path);
        Reading run{{{"ZJO_RELAY_SECRET", "s"}, {"ZJO_RELAY_PREVIOUS_SECRET_FILE", path}}};
        const auto got = run({});
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().status, 2);
        EXPECT_TRUE(got.error().output.starts_with("read ZJO_RELAY_PREVIOUS_SECRET_FILE " + quote(path) + ": "))
            << got.error().output;
    }
    std::filesystem::remove_all(folder);
}

TEST(Options, UsageShowsPublicIPDefaultButNeverTheSecret) {
    // Both variables are set, so the help text has the chance to show either one.
    Reading run{{{"ZJO_RELAY_SECRET", "hush"}, {"ZJO_RELAY_PUBLIC_IP", "203.0.113.5"}}};
    const auto got = run({"-h"});
    ASSERT_FALSE(got.has_value());
    std::string want = usage();
    const std::string entry = "(default: this machine's main address)";
    // The golden text is the one for an empty address. The default has to appear directly after
    // this entry, so the expected text is made by inserting it there.
    want.insert(want.find(entry) + entry.size(), " (default \"203.0.113.5\")");
    EXPECT_EQ(got.error().output, want);
    // Checked on its own as well, so that a leaked secret is reported as such and not just as a
    // difference in the text.
    EXPECT_EQ(got.error().output.find("hush"), std::string::npos);

    EXPECT_EQ(usageText(""), usage());
    // The address is quoted with escapes: the quote mark becomes \" and the control character
    // \x01, so a strange value cannot break up the line.
    EXPECT_NE(usageText("a\"b\x01").find(" (default \"a\\\"b\\x01\")\n"), std::string::npos);
}

TEST(Options, ArgsReadBack) {
    struct Case {
        opts o;
        Args want;
    };
    // args() writes the address as two arguments and the rest with "=". The boolean needs "=",
    // since a separate word would stop the reading. An address of "-port" survives because the
    // argument after -public-ip is taken as its value whatever it looks like. The 64-bit limits
    // check that numbers come back without loss.
    const Case cases[] = {
        {with([](opts& o) { o.publicIP = "203.0.113.5"; }),
         {"-public-ip", "203.0.113.5", "-port=3478", "-min-port=49160", "-max-port=49260", "-allow-private=true"}},
        {with([](opts& o) {
             o.publicIP = "-port";
             o.port = -1, o.minPort = std::numeric_limits<std::int64_t>::min();
             o.maxPort = std::numeric_limits<std::int64_t>::max(), o.allowPrivate = false;
         }),
         {"-public-ip", "-port", "-port=-1", "-min-port=-9223372036854775808", "-max-port=9223372036854775807",
          "-allow-private=false"}},
        {with([](opts& o) { o.publicIP = "", o.port = 0; }),
         {"-public-ip", "", "-port=0", "-min-port=49160", "-max-port=49260", "-allow-private=true"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.want));
        EXPECT_EQ(c.o.args(), c.want);
        // The secret never travels in the list: it comes from the environment again.
        Reading run{{{"ZJO_RELAY_SECRET", "envsecret"}}};
        // Reads the list back, so args() and parseArgs have to agree: an option that one writes
        // and the other does not understand fails here.
        const auto back = run(c.o.args());
        ASSERT_TRUE(back.has_value()) << back.error().output;
        opts want = c.o;
        want.secret = "envsecret";
        // An empty address is written out as an empty value, but reading it back counts as no
        // address and leads to one guess, so the round trip does not restore it.
        if (want.publicIP.empty()) want.publicIP = run.guessed;
        EXPECT_EQ(*back, want);
        EXPECT_EQ(run.guesses, c.o.publicIP.empty() ? 1 : 0);
    }
}

TEST(Options, Config) {
    // Ports 1, 2 and 3 are all different, so fields swapped in config() would be noticed, and
    // allowPrivate is set against its default of true.
    const opts o = with([](opts& x) {
        x.secret = "s", x.publicIP = "203.0.113.5", x.port = 1, x.minPort = 2, x.maxPort = 3, x.allowPrivate = false;
    });
    const relay::Config c = o.config();
    EXPECT_EQ(c.Secret, "s");
    EXPECT_EQ(c.PublicIP, "203.0.113.5");
    EXPECT_EQ(c.Port, 1);
    EXPECT_EQ(c.MinPort, 2);
    EXPECT_EQ(c.MaxPort, 3);
    // Realm is not among the values set above, and config() leaves it empty.
    EXPECT_EQ(c.Realm, "");
    EXPECT_FALSE(c.AllowPrivatePeers);
    // Default options allow private peers, so the false above must have come from the option.
    EXPECT_TRUE(opts{}.config().AllowPrivatePeers);
}

}  // namespace
}  // namespace zjo::config
