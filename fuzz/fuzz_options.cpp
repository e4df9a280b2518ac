// The option reader without the process around it: the input is split at
// zero bytes into ZJO_RELAY_SECRET, ZJO_RELAY_PUBLIC_IP and then the
// arguments. Besides memory errors it aborts when a promise breaks: an end
// that is neither help (0) nor a bad option (2), an end without the usage
// text, or options whose service list (args) does not read back to them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.hpp"

namespace {

using namespace zjo::config;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "option reader broke a promise: %s\n", what);
    std::abort();
}

constexpr std::string_view kGuess = "192.0.2.44";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < size && pieces.size() <= 34; ++i) {
        if (data[i] == 0) pieces.emplace_back();
        else pieces.back().push_back(static_cast<char>(data[i]));
    }
    const std::string secretEnv = pieces[0];
    const std::string publicEnv = pieces.size() > 1 ? pieces[1] : "";
    const std::vector<std::string> args(pieces.begin() + std::min<std::ptrdiff_t>(2, std::ssize(pieces)), pieces.end());

    const EnvLookup env = [&](std::string_view name) -> std::string {
        if (name == "ZJO_RELAY_SECRET") return secretEnv;
        if (name == "ZJO_RELAY_PUBLIC_IP") return publicEnv;
        return "";
    };
    const IpGuess guess = [] { return std::string(kGuess); };

    const auto o = parseArgs(args, env, guess);
    if (!o) {
        const auto& end = o.error();
        if (end.status != 0 && end.status != 2) broken("exit status other than 0 or 2");
        if (end.output.find(usageText(publicEnv)) == std::string::npos) broken("end without the usage text");
        if (end.status == 0 && end.output != usageText(publicEnv)) broken("help with more than the usage text");
        return 0;
    }
    if (o->publicIP.empty()) broken("public address empty although a guess was there");
    // The notice of what was left over is one line, and only when something was.
    const std::string notice = leftoverNotice(args);
    if (!notice.empty() &&
        (notice.find('\n') != notice.size() - 1 || !notice.starts_with("ignored after the options: ")))
        broken("leftover notice not one line");
    // The service's option list reads back to the same options, whatever their values.
    const auto list = o->args();
    if (list.size() != 6) broken("args without six elements");
    // Fixed words and numbers only besides the address: no room for the secret.
    if (list[0] != "-public-ip" || list[1] != o->publicIP || list[2] != "-port=" + std::to_string(o->port) ||
        list[3] != "-min-port=" + std::to_string(o->minPort) || list[4] != "-max-port=" + std::to_string(o->maxPort) ||
        list[5] != std::string("-allow-private=") + (o->allowPrivate ? "true" : "false"))
        broken("args is not the six expected elements");
    const auto back = parseArgs(list, env, guess);
    if (!back) broken("args does not read back");
    opts expected = *o;
    expected.secret = secretEnv;
    if (!(*back == expected)) broken("args reads back to other options");
    const auto config = o->config();
    if (!config.Realm.empty()) broken("config sets a realm");
    return 0;
}
