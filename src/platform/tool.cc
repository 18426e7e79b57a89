/*
 * Starts a child process, closes its input and lets three threads watch it: two read its output
 * streams, one waits for its end. They report through `ended` and `open`, which the mutex guards,
 * and the caller sleeps on the condition variable until both say finished or the limit passes. A
 * child still running at the limit is killed.
 */
#include "platform/tool.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/process.h"

namespace vantrel::platform {

namespace {

void drain(base::Stream& s, std::string& into) {
  std::uint8_t buf[16384];
  for (;;) {
    auto n = s.Read(buf);
    if (!n || *n == 0) return;
    // Once the limit is reached `room` is 0 and nothing is appended, but reading goes on: a full
    // pipe would block the tool. With 10 bytes of room and 16384 read, 10 are kept.
    size_t room = kToolOutputLimit > into.size() ? kToolOutputLimit - into.size() : 0;
    into.append(reinterpret_cast<const char*>(buf), std::min(room, *n));
  }
}

}  // namespace

const base::Error ErrToolTimeout = base::Error::Sentinel("tool time-out");

base::Result<ToolRun> runTool(const std::string& exe, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) {
  auto started = Child::Start(exe, args);
  if (!started) return std::unexpected(started.error());
  auto& child = *started;
  (void)child->In()->Close();

  ToolRun run;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  int open = 2;  // output streams not yet at their end
  auto reader = [&](base::StreamPtr s, std::string& into) {
    drain(*s, into);
    std::lock_guard lk(mu);
    --open;
    cv.notify_all();
  };
  std::jthread outReader(reader, child->Out(), std::ref(run.out));
  std::jthread errReader(reader, child->Err(), std::ref(run.err));
  std::jthread waiter([&] {
    (void)child->Wait();
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  });
  bool inTime, isEnded;
  {
    std::unique_lock lk(mu);
    // Closed streams alone don't prove the process has ended, so both are required.
    inTime = cv.wait_for(lk, limit, [&] { return ended && open == 0; });
    isEnded = ended;
  }
  if (!inTime) {
    // Ended, but something it started still holds its output open; or not
    // ended at all. Either way the reads end here.
    if (!isEnded) child->Kill();
    (void)child->Out()->Close();
    (void)child->Err()->Close();
    outReader.join();
    errReader.join();
    waiter.join();
    if (!isEnded) {
      // The cast truncates: 2900 ms reads as 2 s, and 300 ms gives 0, shown as 1.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      return std::unexpected(
          base::Error(fmt::format("{}: no terminó en {} s", std::filesystem::path(exe).filename().string(),
                                  secs > 0 ? secs : 1))
              .As(ErrToolTimeout));
    }
  }
  outReader.join();
  errReader.join();
  waiter.join();
  run.code = child->ExitCode();
  return run;
}

}  // namespace vantrel::platform
