// The load generator's command line: what one run does, and the checks that
// keep every run bounded.
#pragma once

#include <string>

#include "common/address.hpp"

namespace zjo::bench {

struct Options {
    std::string test = "traffic";  // traffic | allocrate | hold
    std::string transport = "udp";
    std::string target = "turn";   // turn | raw (the raw forwarder)
    std::string mode = "channel";  // channel | send
    std::string server = "198.18.0.1:3478";
    std::string clientIp = "198.18.0.2";
    std::string peerIp = "198.18.0.10";  // first peer; further peers take the next addresses
    int peerPort = 9000;
    int peerThreads = 2;
    int threads = 4;
    int allocations = 1;
    int size = 100;           // application payload bytes
    double rate = 0;          // round trips per second over all clients; 0 floods
    int window = 64;          // flood: packets in flight over all clients, at least one per client
    double warmup = 0.5;
    double duration = 3;
    int concurrency = 32;     // handshakes in flight per thread
    double holdSeconds = 60;  // hold ends at end of input or after this long
    std::string secret = "bench secret";
    std::string user = "bench";
    bool closed = false;

    bool tcp() const { return transport == "tcp"; }
    bool raw() const { return target == "raw"; }
    bool flood() const { return rate <= 0; }
};

// Reads the command line; help, a wrong option or a value out of bounds ends
// the process with the usage text or a message.
Options parseOptions(int argc, char** argv);

// Ends the process with "loadgen: <what>" and status 1.
[[noreturn]] void die(const std::string& what);

// "IP:PORT" and an IPv4 address, or the end of the process.
TransportAddress parseEndpoint(const std::string& text);
IpAddress parseV4(const std::string& text);

}  // namespace zjo::bench
