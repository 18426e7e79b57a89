// A set of background tasks owned by one object. Each task comes with a
// stop operation that makes it return soon (closing the stream it serves,
// cancelling its context). Finished tasks are joined when a new one starts;
// StopAll (and destruction) calls every stop and waits for every task, so no
// task outlives its owner and none is ever detached.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vantrel::base {

class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts fn on a task of its own. Fails (without running fn) when the
  // system cannot make a thread or StopAll has begun.
  Status Start(std::function<void()> fn, std::function<void()> stop);
  // Calls the stop of every running task, then waits for all of them. Must
  // not be called from one of the set's own tasks.
  void StopAll();
  // Tasks started and not yet joined.
  size_t Size();

 private:
  struct Task {
    std::jthread th;
    std::function<void()> stop;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the tasks that have finished; returns them so that they are
  // destroyed (joined) outside the lock.
  std::vector<Task> takeFinishedLocked();

  std::mutex mu_;
  bool stopping_ = false;
  std::vector<Task> tasks_;
};

}  // namespace vantrel::base
