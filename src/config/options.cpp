// Reading of the command line: one or two dashes, "name=value" or the value
// in the next argument, booleans only with "=", integers with sign and base
// prefix; the usage text and every message as the user sees them.
#include "config/options.hpp"

#include "platform/arguments.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "common/quote.hpp"

namespace zjo::config {
namespace {

enum class Kind { text, integer, boolean };

std::string toText(std::int64_t v) { return std::to_string(v); }
std::optional<bool> parseBool(std::string_view s);
std::int64_t integerOf(std::string_view valid);

// One option: how it is read, shown and written back. `set` takes a value
// already checked for the kind; `value` gives the option's value as text,
// the form `args` writes and the usage text shows as the default.
struct Option {
    std::string_view name;
    Kind kind;
    std::string_view help;
    void (*set)(opts&, std::string_view valid);
    std::string (*value)(const opts&);
    int argPosition;  // its place on the service's command line; -1: never written there
};

// In ascending byte order of the names, the order of the usage text.
const std::array<Option, 6> kOptions{{
    {"allow-private", Kind::boolean,
     "allow relaying to private (LAN) addresses; turn off on an internet-facing server",
     [](opts& o, std::string_view v) { o.allowPrivate = *parseBool(v); },
     [](const opts& o) -> std::string { return o.allowPrivate ? "true" : "false"; }, 4},
    {"max-port", Kind::integer, "last relayed UDP port", [](opts& o, std::string_view v) { o.maxPort = integerOf(v); },
     [](const opts& o) { return toText(o.maxPort); }, 3},
    {"min-port", Kind::integer, "first relayed UDP port", [](opts& o, std::string_view v) { o.minPort = integerOf(v); },
     [](const opts& o) { return toText(o.minPort); }, 2},
    {"port", Kind::integer, "listening port, UDP and TCP", [](opts& o, std::string_view v) { o.port = integerOf(v); },
     [](const opts& o) { return toText(o.port); }, 1},
    {"public-ip", Kind::text, "IP address computers reach this relay at (default: this machine's main address)",
     [](opts& o, std::string_view v) { o.publicIP = v; }, [](const opts& o) { return o.publicIP; }, 0},
    // The secret never leaves the process on a command line.
    {"secret", Kind::text, "shared secret (same as in ZJ Orvane Settings \u2192 Compliance)",
     [](opts& o, std::string_view v) { o.secret = v; }, [](const opts& o) { return o.secret; }, -1},
}};

constexpr std::string_view kSetName = "zjorvane-relay";
constexpr std::string_view kSecretEnv = "ZJO_RELAY_SECRET";
constexpr std::string_view kSecretFileEnv = "ZJO_RELAY_SECRET_FILE";
constexpr std::string_view kPreviousSecretEnv = "ZJO_RELAY_PREVIOUS_SECRET";
constexpr std::string_view kPreviousSecretFileEnv = "ZJO_RELAY_PREVIOUS_SECRET_FILE";
// A secret is a line of text; a larger file is not one.
constexpr std::size_t kSecretFileLimit = 64 * 1024;
constexpr std::string_view kPublicIPEnv = "ZJO_RELAY_PUBLIC_IP";

const Option* findOption(std::string_view name) {
    for (const auto& o : kOptions)
        if (o.name == name) return &o;
    return nullptr;
}

enum class NumError { syntax, range };

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores only between digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
    char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// An unsigned number with an optional base prefix (0x, 0o, 0b, or a bare
// leading 0 for octal) and single underscores between digits.
std::expected<std::uint64_t, NumError> parseUnsigned(std::string_view s) {
    if (s.empty()) return std::unexpected(NumError::syntax);
    const std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2, s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8, s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16, s.remove_prefix(2);
        } else {
            base = 8, s.remove_prefix(1);
        }
    }
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    const std::uint64_t cutoff = kMax / base + 1;
    bool underscores = false;
    std::uint64_t n = 0;
    for (const char c : s) {
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = static_cast<unsigned>(lower(c) - 'a') + 10;
        } else {
            return std::unexpected(NumError::syntax);
        }
        if (d >= base) return std::unexpected(NumError::syntax);
        if (n >= cutoff) return std::unexpected(NumError::range);
        n *= base;
        const std::uint64_t n1 = n + d;
        if (n1 < n) return std::unexpected(NumError::range);
        n = n1;
    }
    if (underscores && !underscoresOk(whole)) return std::unexpected(NumError::syntax);
    return n;
}

// A signed 64-bit integer: optional sign, then the unsigned form above.
std::expected<std::int64_t, NumError> parseInt(std::string_view s) {
    if (s.empty()) return std::unexpected(NumError::syntax);
    bool neg = false;
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-') {
        neg = true;
        s.remove_prefix(1);
    }
    const auto un = parseUnsigned(s);
    if (!un && un.error() == NumError::syntax) return std::unexpected(NumError::syntax);
    constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
    if (!un) return std::unexpected(NumError::range);
    if (!neg && *un >= kCutoff) return std::unexpected(NumError::range);
    if (neg && *un > kCutoff) return std::unexpected(NumError::range);
    // Two's complement negation in unsigned arithmetic, so -2^63 needs no overflow.
    return neg ? static_cast<std::int64_t>(~*un + 1) : static_cast<std::int64_t>(*un);
}

std::int64_t integerOf(std::string_view valid) { return *parseInt(valid); }

std::optional<bool> parseBool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return std::nullopt;
}

// The reading of the arguments, with the defaults already in place.
class Reader {
public:
    Reader(opts& o, std::string_view publicIPDefault) : o_(o), publicIPDefault_(publicIPDefault) {}

    // Reads up to the first argument that is not an option; an error or a
    // request for help ends the reading with its ParseEnd.
    std::optional<ParseEnd> read(std::span<const std::string> args) {
        std::size_t& i = stop_;  // where the reading is, kept for stop()
        i = 0;
        while (i < args.size()) {
            const std::string_view s = args[i];
            if (s.size() < 2 || s[0] != '-') return std::nullopt;
            std::size_t dashes = 1;
            if (s[1] == '-') {
                dashes = 2;
                if (s.size() == 2) {  // "--" ends the options
                    ++i;
                    afterDashes_ = true;
                    return std::nullopt;
                }
            }
            std::string_view name = s.substr(dashes);
            if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(s));
            ++i;
            bool hasValue = false;
            std::string_view value;
            if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                hasValue = true;
            }
            const Option* opt = findOption(name);
            if (opt == nullptr) {
                if (name == "help" || name == "h") return ParseEnd{0, usageText(publicIPDefault_)};
                return fail("flag provided but not defined: -" + std::string(name));
            }
            lastBare_ = {};
            if (opt->kind == Kind::boolean) {
                if (!hasValue) {
                    set(*opt, "true");
                    lastBare_ = opt->name;
                    continue;
                }
                if (!parseBool(value))
                    return fail("invalid boolean value " + quote(value) + " for -" + std::string(name) +
                                ": parse error");
                set(*opt, value);
                continue;
            }
            if (!hasValue) {
                if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
                value = args[i++];
            }
            if (opt->kind == Kind::integer) {
                if (const auto n = parseInt(value); !n)
                    return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                                (n.error() == NumError::range ? "value out of range" : "parse error"));
            }
            set(*opt, value);
        }
        return std::nullopt;
    }

    // Whether the command line gave the option.
    bool given(std::string_view name) const {
        const Option* opt = findOption(name);
        return opt != nullptr && given_[static_cast<std::size_t>(opt - kOptions.data())];
    }
    // Where the reading stopped: the first argument left over.
    std::size_t stop() const { return stop_; }
    // The reading stopped because of "--".
    bool afterDashes() const { return afterDashes_; }
    // The boolean option given alone just before the reading stopped, if any.
    std::string_view lastBare() const { return lastBare_; }

private:
    ParseEnd fail(std::string message) const {
        return ParseEnd{2, message + "\n" + usageText(publicIPDefault_)};
    }

    // Stores a value already known to be valid for its option.
    void set(const Option& opt, std::string_view value) {
        opt.set(o_, value);
        given_[static_cast<std::size_t>(&opt - kOptions.data())] = true;
    }

    opts& o_;
    std::string_view publicIPDefault_;
    std::array<bool, kOptions.size()> given_{};
    std::size_t stop_ = 0;
    bool afterDashes_ = false;
    std::string_view lastBare_;
};

}  // namespace

relay::Config opts::config() const {
    relay::Config c;
    c.Secret = secret;
    c.PublicIP = publicIP;
    c.Port = port;
    c.MinPort = minPort;
    c.MaxPort = maxPort;
    c.AllowPrivatePeers = allowPrivate;
    c.Env = env;
    return c;
}

// A text goes in the argument after its name, so that any value (empty, or
// one that starts with a dash) reads back as it was.
std::vector<std::string> opts::args() const {
    std::array<const Option*, kOptions.size()> inOrder{};
    for (const auto& opt : kOptions)
        if (opt.argPosition >= 0) inOrder[static_cast<std::size_t>(opt.argPosition)] = &opt;
    std::vector<std::string> out;
    for (const Option* opt : inOrder) {
        if (opt == nullptr) continue;
        std::string name = "-";
        name += opt->name;
        if (opt->kind == Kind::text) {
            out.push_back(std::move(name));
            out.push_back(opt->value(*this));
        } else {
            name += '=';
            out.push_back(std::move(name) + opt->value(*this));
        }
    }
    return out;
}

std::string usageText(std::string_view publicIPDefault) {
    opts defaults;
    defaults.publicIP = publicIPDefault;
    std::string out = "Usage of " + std::string(kSetName) + ":\n";
    for (const auto& opt : kOptions) {
        out += "  -";
        out += opt.name;
        if (opt.kind == Kind::integer) out += " int";
        if (opt.kind == Kind::text) out += " string";
        out += "\n    \t";
        out += opt.help;
        // A default is shown when it differs from the kind's empty value; the
        // secret has none, so it never shows.
        const std::string d = opt.value(defaults);
        const bool empty =
            d.empty() || (opt.kind == Kind::integer && d == "0") || (opt.kind == Kind::boolean && d == "false");
        if (!empty) out += " (default " + (opt.kind == Kind::text ? quote(d) : d) + ")";
        out += "\n";
    }
    return out;
}

namespace {

// A secret from the file a variable names (systemd's credentials hand it
// over so), without one closing line break. An empty file holds none: the
// caller decides what that means.
struct SecretFile {
    std::string secret;  // "" for an empty file
    bool missing = false;
};

std::expected<SecretFile, std::string> readSecretFile(std::string_view variable, const std::string& path) {
    const std::string what = "read " + std::string(variable) + " " + quote(path) + ": ";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        if (errno == ENOENT) return SecretFile{"", true};
        return std::unexpected(what + systemError(std::error_code(errno, std::generic_category())).text);
    }
    // Room for the largest secret, its line break and one byte more.
    std::string secret(kSecretFileLimit + 3, '\0');
    const std::size_t n = std::fread(secret.data(), 1, secret.size(), f);
    const bool failed = std::ferror(f) != 0;
    const int error = errno;
    std::fclose(f);
    if (failed) return std::unexpected(what + systemError(std::error_code(error, std::generic_category())).text);
    secret.resize(n);
    if (secret.ends_with('\n')) secret.pop_back();
    if (secret.ends_with('\r')) secret.pop_back();
    if (secret.size() > kSecretFileLimit)
        return std::unexpected(what + "larger than " + std::to_string(kSecretFileLimit) + " bytes");
    return SecretFile{std::move(secret), false};
}

// The secret from ZJO_RELAY_SECRET_FILE: a missing or empty file is an error.
std::expected<std::string, std::string> secretFromFile(const std::string& path) {
    auto got = readSecretFile(kSecretFileEnv, path);
    if (!got) return std::unexpected(got.error());
    const std::string what = "read " + std::string(kSecretFileEnv) + " " + quote(path) + ": ";
    if (got->missing) return std::unexpected(what + systemError(std::make_error_code(std::errc::no_such_file_or_directory)).text);
    if (got->secret.empty()) return std::unexpected(what + "the file holds no secret");
    return std::move(got->secret);
}

}  // namespace

std::expected<opts, ParseEnd> parseArgs(std::span<const std::string> arguments, const EnvLookup& env,
                                        const IpGuess& guess) {
    opts o;
    const std::string secretEnv = env(kSecretEnv);
    const std::string publicIPEnv = env(kPublicIPEnv);
    o.publicIP = publicIPEnv;
    Reader reader(o, publicIPEnv);
    if (auto end = reader.read(arguments)) return std::unexpected(std::move(*end));
    if (!reader.given("secret")) o.secret = secretEnv;
    if (!reader.given("secret") && secretEnv.empty()) {
        if (const std::string path = env(kSecretFileEnv); !path.empty()) {
            auto secret = secretFromFile(path);
            // Ends as a missing secret does, with the reason.
            if (!secret) return std::unexpected(ParseEnd{2, secret.error() + "\n"});
            o.secret = std::move(*secret);
        }
    }
    if (o.publicIP.empty()) o.publicIP = guess();
    o.env = readEnvironment(env);
    // The previous secret may come from a file too; while no secret is being
    // changed that file is missing or empty, which means none.
    if (env(kPreviousSecretEnv).empty()) {
        if (const std::string path = env(kPreviousSecretFileEnv); !path.empty()) {
            auto previous = readSecretFile(kPreviousSecretFileEnv, path);
            if (!previous) return std::unexpected(ParseEnd{2, previous.error() + "\n"});
            o.env.previousSecret = std::move(previous->secret);
        }
    }
    return o;
}

std::string leftoverNotice(std::span<const std::string> arguments) {
    opts scratch;
    Reader reader(scratch, "");
    if (reader.read(arguments)) return "";
    const std::size_t stop = reader.stop();
    if (stop >= arguments.size()) return "";
    std::string line = "ignored after the options:";
    for (const auto& a : arguments.subspan(stop)) line.append(" ").append(quote(a));
    const std::string_view first = arguments[stop];
    if (reader.afterDashes()) {
        line += " (options end at \"--\")";
    } else if (!reader.lastBare().empty() && parseBool(first)) {
        // "-allow-private false" sets true; the value belongs after "=".
        line.append(" (a boolean option takes its value after \"=\": -")
            .append(reader.lastBare())
            .append("=")
            .append(first)
            .append(")");
    } else if (first == "install" || first == "uninstall") {
        line.append(" (a command word goes first: ").append(first).append(", then the options)");
    } else {
        line += " (options go before any other argument)";
    }
    return line + "\n";
}

opts parse(std::span<const std::string> arguments) {
    const auto env = [](std::string_view name) { return platform::environmentVariable(std::string(name)); };
    auto o = parseArgs(arguments, env, [] { return relay::GuessPublicIP(); });
    if (!o) {
        std::fwrite(o.error().output.data(), 1, o.error().output.size(), stderr);
        std::fflush(stderr);
        std::exit(o.error().status);
    }
    // Said before anything runs or is installed, so that a setting read
    // differently from what was meant does not pass unseen.
    if (const std::string notice = leftoverNotice(arguments); !notice.empty()) {
        std::fwrite(notice.data(), 1, notice.size(), stderr);
        std::fflush(stderr);
    }
    return *o;
}

}  // namespace zjo::config
