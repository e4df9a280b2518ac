/*
 * Turns figures into the text a scraper reads, and keeps a bounded history of two of them as JSON
 * for a chart. render and History::json both print through number(), so a value reads the same in
 * either. render escapes nothing: label values must have gone through labelValue before they reach
 * a Sample.
 */
#include "metrics/exposition.hpp"

#include <cmath>
#include <cstdio>

namespace zjo::metrics {
namespace {

// Integers as integers; anything else with nine significant digits.
std::string number(double v) {
    // The spelling printf gives NaN differs between platforms and with its sign.
    if (std::isnan(v)) return "NaN";
    char buf[32];
    // 9.0e15 lies just under 2^53, up to which a double holds every whole number exactly.
    // 1234567890 prints in full here, where %.9g would give 1.23456789e+09.
    if (v == std::floor(v) && std::fabs(v) < 9.0e15) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
    } else {
        std::snprintf(buf, sizeof buf, "%.9g", v);
    }
    return buf;
}

}  // namespace

std::string labelValue(std::string_view v) {
    std::string out;
    for (const char c : v) {
        // Each input character is looked at once, so a backslash added here is not escaped again.
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string render(const std::vector<Family>& families) {
    std::string out;
    // Appended piece by piece: no temporaries per line.
    for (const auto& f : families) {
        out.append("# HELP ").append(f.name).append(" ").append(f.help).append("\n");
        out.append("# TYPE ").append(f.name).append(f.kind == Kind::Counter ? " counter\n" : " gauge\n");
        for (const auto& s : f.samples) {
            out.append(f.name);
            if (!s.labels.empty()) out.append("{").append(s.labels).append("}");
            out.append(" ").append(number(s.value)).append("\n");
        }
    }
    return out;
}

double valueOf(const std::vector<Family>& families, std::string_view name, std::string_view labels) {
    for (const auto& f : families) {
        if (f.name != name) continue;
        // Labels are compared as one string, so their order and quoting must match the sample's
        // exactly.
        for (const auto& s : f.samples)
            if (s.labels == labels) return s.value;
    }
    return 0;
}

void History::record(double unixSeconds, double toPeer, double toClient) {
    points_.push_back(Point{unixSeconds, toPeer, toClient});
    while (points_.size() > size_) points_.pop_front();
}

std::vector<HistoryPoint> History::points() const {
    return {points_.begin(), points_.end()};
}

std::string History::json(double nowUnixSeconds, double toPeerNow, double toClientNow) const {
    const auto point = [](std::string& out, double at, double toPeer, double toClient) {
        out.append("[").append(number(std::floor(at))).append(",").append(number(toPeer)).append(",");
        out.append(number(toClient)).append("]");
    };
    std::string out = "{\"now\":";
    out.append(number(std::floor(nowUnixSeconds))).append(",\"interval\":").append(std::to_string(interval_));
    out.append(",\"points\":[");
    for (const auto& p : points_) {
        point(out, p.at, p.toPeer, p.toClient);
        // A comma can follow every stored point because the current figures always close the list;
        // an empty history still gives one point.
        out.append(",");
    }
    point(out, nowUnixSeconds, toPeerNow, toClientNow);
    return out.append("]}");
}

}  // namespace zjo::metrics
