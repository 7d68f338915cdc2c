// RFC 3339 time: written in UTC with whole seconds and "Z"; read with offsets and fractions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace starloom::base {

using SysTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z"; the zero time point (epoch default) is still formatted.
std::string formatRFC3339(SysTime t);
// "" for a time that is unknown (the default-constructed time point).
std::string formatRFC3339OrEmpty(SysTime t);
Result<SysTime> parseRFC3339(std::string_view s);

// Local wall-clock pieces, for log lines and user-facing times.
std::string formatLocal(SysTime t, const char* strftimeFormat);

}  // namespace starloom::base
