#pragma once
#include <string>

namespace quarn {

// Current UTC time to the second: 2025-01-31T09:05:00+00:00
std::string now_iso();
// Current UTC time to the microsecond: 2025-01-31T09:05:00.123456+00:00
std::string now_iso_micro();

}  // namespace quarn
