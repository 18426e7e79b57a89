/*
 * Builds a duplex in-memory stream from two bounded byte queues that both ends share under one
 * mutex and one condition variable. An end writes into its own queue and reads from the other's,
 * waiting when there is no data or no room. Every change that could let a waiter go on, whether
 * data, room or a close, wakes all waiters, which then recheck their conditions.
 */
#include "base/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace vantrel::base {

namespace {

// One direction of the pipe.
struct Channel {
  std::deque<std::uint8_t> buf;
  bool write_closed = false;  // the writer finished (CloseWrite or Close)
  bool read_closed = false;   // the reader closed its end
};

struct Shared {
  explicit Shared(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable cv;
  size_t capacity;
  Channel dir[2];        // dir[i]: written by end i, read by end 1-i
  bool closed[2] = {};   // end i was closed
};

class PipeEnd final : public Stream {
 public:
  PipeEnd(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}
  ~PipeEnd() override { (void)Close(); }

  Result<size_t> Read(MutableByteSpan out) override {
    if (out.empty()) return 0;
    std::unique_lock lk(s_->mu);
    Channel& in = s_->dir[1 - side_];
    for (;;) {
      // Checked again after every wait, since Close on this end must end a blocked Read.
      if (s_->closed[side_]) return Fail(ErrClosed);
      if (!in.buf.empty()) {
        size_t n = std::min(out.size(), in.buf.size());
        std::copy_n(in.buf.begin(), n, out.begin());
        in.buf.erase(in.buf.begin(), in.buf.begin() + static_cast<std::ptrdiff_t>(n));
        s_->cv.notify_all();
        return n;
      }
      // Reached only with an empty buffer, so bytes written before the close are delivered first.
      if (in.write_closed) return Fail(ErrEOF);
      s_->cv.wait(lk);
    }
  }

  Result<size_t> Write(ByteSpan data) override {
    std::unique_lock lk(s_->mu);
    Channel& outc = s_->dir[side_];
    size_t done = 0;
    while (done < data.size()) {
      // If a close comes part way, the error carries no count of the bytes already queued.
      if (s_->closed[side_]) return Fail(ErrClosed);
      if (outc.write_closed) return Fail(ErrClosedPipe);
      if (outc.read_closed) return Fail(ErrClosedPipe);
      size_t room = s_->capacity > outc.buf.size() ? s_->capacity - outc.buf.size() : 0;
      if (room == 0) {
        s_->cv.wait(lk);
        continue;
      }
      size_t n = std::min(room, data.size() - done);
      outc.buf.insert(outc.buf.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                      data.begin() + static_cast<std::ptrdiff_t>(done + n));
      done += n;
      s_->cv.notify_all();
    }
    return done;
  }

  Status Close() override {
    std::lock_guard lk(s_->mu);
    if (s_->closed[side_]) return Fail(ErrClosed);
    s_->closed[side_] = true;
    s_->dir[side_].write_closed = true;
    s_->dir[1 - side_].read_closed = true;
    // Unread incoming bytes are dropped; the peer's blocked Write wakes and sees read_closed.
    s_->dir[1 - side_].buf.clear();
    s_->cv.notify_all();
    return {};
  }

  bool HasCloseWrite() const override { return true; }

  Status CloseWrite() override {
    std::lock_guard lk(s_->mu);
    if (s_->closed[side_]) return Fail(ErrClosed);
    s_->dir[side_].write_closed = true;
    s_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
  int side_;
};

}  // namespace

std::pair<StreamPtr, StreamPtr> Pipe(size_t capacity) {
  // A capacity of 0 would leave a writer waiting for room forever, so it becomes 1.
  auto s = std::make_shared<Shared>(capacity == 0 ? 1 : capacity);
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

}  // namespace vantrel::base
