/*
 * Builds each log line outside the lock, then hands it to the installed sink or standard error
 * under one mutex, so lines from different threads do not interleave.
 */
#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vantrel::base {

namespace {
// Never destroyed, so logging still works while static objects are torn down.
std::mutex& LogMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::function<void(std::string_view)>& Sink() {
  static auto* sink = new std::function<void(std::string_view)>();
  return *sink;
}
}  // namespace

std::tm LocalNow() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  return tm;
}

std::string LogPrefix() {
  std::tm tm = LocalNow();
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void SetLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lk(LogMutex());
  Sink() = std::move(sink);
}

void LogLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line = LogPrefix();
  line.append(text);
  line.push_back('\n');
  // The sink runs with this mutex held, so it must not call LogLine or SetLogSink itself.
  std::lock_guard lk(LogMutex());
  if (Sink()) {
    Sink()(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace vantrel::base
