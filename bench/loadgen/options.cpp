/*
 * Turns the command line into a checked Options value, or ends the program. parseOptions()
 * overwrites the defaults option by option and then calls check(), which rejects values out of
 * range and derives the closed loop's settings and the final thread count. The address parsers
 * serve code that needs the text fields as IPv4 addresses, and they too end the program through
 * die() on bad input, so callers need no error path.
 */
#include "bench/loadgen/options.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bench/loadgen/turn_client.hpp"

namespace zjo::bench {

namespace {

// Goes to standard output for --help and to standard error for a usage mistake. An option added to
// the chain in parseOptions() must be added here by hand.
const char kUsage[] =
    "usage: zjo-loadgen [options]\n"
    "  --test traffic|allocrate|hold  traffic: set up the allocations, then send for --duration after --warmup;\n"
    "                                 allocrate: only 401 -> Allocate -> success for each allocation;\n"
    "                                 hold: set up, print a ready line, hold until input ends (--hold-seconds)\n"
    "  --transport udp|tcp   --target turn|raw (raw: the forwarder)   --mode channel|send\n"
    "  --server IP:PORT (198.18.0.1:3478)   --client-ip IP (198.18.0.2)\n"
    "  --peer-ip IP (198.18.0.10; one address per peer thread from there)   --peer-port N (9000)\n"
    "  --threads N (client threads)   --peer-threads N   --allocations N   --size BYTES (16-1400)\n"
    "  --rate PER_S (fixed rate over all clients; 0 floods)   --window N (flood: in flight over all clients)\n"
    "  --closed (one packet in flight per client)   --warmup S   --duration S   --concurrency N\n"
    "  --secret S   --user NAME\n"
    "One JSON line per run on standard output; traffic runs also print measure-start and measure-end events.\n";

// The values a run accepts, and what the closed loop and the thread count
// follow from.
void check(Options& o) {
    if (o.test != "traffic" && o.test != "allocrate" && o.test != "hold") die("unknown test " + o.test);
    if (o.transport != "udp" && o.transport != "tcp") die("unknown transport " + o.transport);
    if (o.target != "turn" && o.target != "raw") die("unknown target " + o.target);
    if (o.mode != "channel" && o.mode != "send") die("unknown mode " + o.mode);
    if (o.raw() && o.tcp()) die("the raw forwarder is UDP only");
    // The lower bound is the stamp's size, so a payload has room for a whole stamp.
    if (o.size < static_cast<int>(kStampSize) || o.size > 1400) die("size must be 16 to 1400 bytes");
    if (o.allocations < 1 || o.threads < 1 || o.peerThreads < 1 || o.peerThreads > 200 || o.concurrency < 1)
        die("counts must be positive");
    if (o.duration <= 0 || o.duration > 120 || o.warmup < 0 || o.warmup > 30 || o.holdSeconds > 600)
        die("times are bounded: duration up to 120 s, warmup up to 30 s, hold up to 600 s");
    // One packet per client becomes a flood whose window equals the number of clients: 50
    // allocations give a window of 50. This replaces any --rate or --window given, wherever they
    // stood on the command line.
    if (o.closed) o.rate = 0, o.window = o.allocations;
    // Leaves no thread without a client: 8 threads for 3 allocations become 3.
    o.threads = std::min(o.threads, o.allocations);
}

}  // namespace

// Exits with status 1, while a missing value or an unknown option exits with 2.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "loadgen: %s\n", what.c_str());
    std::exit(1);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    // The whole text must be a number: an empty string fails because nothing was read, and 12x
    // because text is left over. Options that are whole numbers cut off the fraction afterwards,
    // so 2.9 counts as 2.
    auto num = [](std::string_view name, const char* v) {
        char* end = nullptr;
        const double d = std::strtod(v, &end);
        if (end == v || *end != 0) die("bad value for " + std::string(name) + ": " + v);
        return d;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        // Options without a value must be handled before the check below, or --closed as the last
        // argument would be refused for lacking one.
        if (a == "--closed") {
            // Closed loop: one packet in flight per client.
            o.closed = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fputs(kUsage, stderr);
            std::exit(2);
        }
        // Steps past the value, so the loop's own increment lands on the next option. The option
        // name is then at i - 1, which the unknown-option message uses.
        const char* v = argv[++i];
        if (a == "--test") o.test = v;
        else if (a == "--transport") o.transport = v;
        else if (a == "--target") o.target = v;
        else if (a == "--mode") o.mode = v;
        else if (a == "--server") o.server = v;
        else if (a == "--client-ip") o.clientIp = v;
        else if (a == "--peer-ip") o.peerIp = v;
        else if (a == "--peer-port") o.peerPort = static_cast<int>(num(a, v));
        else if (a == "--peer-threads") o.peerThreads = static_cast<int>(num(a, v));
        else if (a == "--threads") o.threads = static_cast<int>(num(a, v));
        else if (a == "--allocations") o.allocations = static_cast<int>(num(a, v));
        else if (a == "--size") o.size = static_cast<int>(num(a, v));
        else if (a == "--rate") o.rate = num(a, v);
        else if (a == "--window") o.window = static_cast<int>(num(a, v));
        else if (a == "--warmup") o.warmup = num(a, v);
        else if (a == "--duration") o.duration = num(a, v);
        else if (a == "--concurrency") o.concurrency = static_cast<int>(num(a, v));
        else if (a == "--hold-seconds") o.holdSeconds = num(a, v);
        else if (a == "--secret") o.secret = v;
        else if (a == "--user") o.user = v;
        else {
            std::fprintf(stderr, "loadgen: unknown option %s\n%s", argv[i - 1], kUsage);
            std::exit(2);
        }
    }
    // Runs after the loop because its rules compare options with each other, which may come in any
    // order.
    check(o);
    return o;
}

TransportAddress parseEndpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) die("not ip:port: " + text);
    const auto ip = parseIp(text.substr(0, colon));
    const int port = std::atoi(text.c_str() + colon + 1);
    if (!ip || !ip->is4() || port <= 0 || port > 65535) die("not an IPv4 ip:port: " + text);
    return {*ip, static_cast<std::uint16_t>(port)};
}

IpAddress parseV4(const std::string& text) {
    const auto ip = parseIp(text);
    if (!ip || !ip->is4()) die("not an IPv4 address: " + text);
    return *ip;
}

}  // namespace zjo::bench
