// The process-wide logger. Every line begins with the local date and time
// ("2026/12/20 05:28:57 ") and ends with a line feed. Lines go to standard
// error until SetLogSink names another place.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vantrel::base {

// Where finished lines (with their time and line feed) go. An empty function
// restores standard error.
void SetLogSink(std::function<void(std::string_view line)> sink);
// Writes one line; a trailing line feed in `text` is not doubled.
void LogLine(std::string_view text);

template <typename... A>
void Logf(fmt::format_string<A...> f, A&&... args) {
  LogLine(fmt::vformat(fmt::string_view(f), fmt::make_format_args(args...)));
}

// The current local time, broken down.
std::tm LocalNow();

// "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string LogPrefix();

}  // namespace vantrel::base
