/*
 * Formats the current system-clock time as ISO 8601 in UTC, to the second or to the microsecond,
 * through one shared helper.
 */
#include "util/clock.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace quarn {

namespace {
std::string format(bool micro) {
    auto now = std::chrono::system_clock::now();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // One microsecond count feeds both parts, so the seconds and the fraction agree:
    // 1700000000000042 µs gives 1700000000 seconds for gmtime_r and the fraction 000042.
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    if (micro) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<long long>(us % 1000000));
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    return buf;
}
}  // namespace

std::string now_iso() { return format(false); }
std::string now_iso_micro() { return format(true); }

}  // namespace quarn
