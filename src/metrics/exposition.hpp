// Figures as the Prometheus text format (version 0.0.4) shows them, and a
// short history of two of them for the status page's chart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zjo::metrics {

struct Sample {
    std::string labels;  // `direction="to_peer"`, already escaped; empty for none
    double value = 0;
};

enum class Kind : std::uint8_t { Counter, Gauge };

struct Family {
    std::string name;  // counters end in _total
    std::string help;
    Kind kind = Kind::Gauge;
    std::vector<Sample> samples;
};

// Gathers every figure now; called from the listener's thread.
using Collect = std::function<std::vector<Family>()>;

// A label's value with backslash, double quote and line break escaped.
std::string labelValue(std::string_view v);

std::string render(const std::vector<Family>& families);

// The value of one sample, 0 when absent.
double valueOf(const std::vector<Family>& families, std::string_view name, std::string_view labels = {});

// The relayed payload bytes each way, summed since the start, at one time.
struct HistoryPoint {
    double at, toPeer, toClient;
};

// Relayed bytes each way, taken every `interval` seconds, the last `size` points.
// Unlocked: the listener's thread is the only one that records and reads it.
class History {
public:
    History(std::size_t size, int intervalSeconds) : size_(size), interval_(intervalSeconds) {}
    void record(double unixSeconds, double toPeer, double toClient);
    // {"now":t,"interval":10,"points":[[time,toPeer,toClient],...]}, oldest
    // first, ending with the figures of now.
    std::string json(double nowUnixSeconds, double toPeerNow, double toClientNow) const;
    // The points taken, oldest first.
    std::vector<HistoryPoint> points() const;
    int interval() const { return interval_; }

private:
    using Point = HistoryPoint;
    const std::size_t size_;
    const int interval_;
    std::deque<Point> points_;
};

}  // namespace zjo::metrics
