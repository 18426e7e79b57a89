/*
 * Keeps one jthread per task with its stop function and a done flag that the thread sets after fn
 * returns. Start harvests tasks whose flag is set; StopAll takes the whole list, stops what still
 * runs and joins everything.
 */
#include "base/tasks.h"

#include <system_error>

namespace vantrel::base {

TaskSet::~TaskSet() { StopAll(); }

std::vector<TaskSet::Task> TaskSet::takeFinishedLocked() {
  std::vector<Task> finished;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  return finished;
}

Status TaskSet::Start(std::function<void()> fn, std::function<void()> stop) {
  // Declared before the lock guard so that it is destroyed, and its threads joined, after the
  // unlock.
  std::vector<Task> finished;
  std::lock_guard lk(mu_);
  if (stopping_) return Failf("tasks: stopping");
  finished = takeFinishedLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread th([fn = std::move(fn), done] {
      fn();
      done->store(true);
    });
    tasks_.push_back(Task{std::move(th), std::move(stop), std::move(done)});
  } catch (const std::system_error& e) {
    return Failf("tasks: cannot start a task: {}", e.what());
  }
  // `finished` is joined (destroyed) after the lock is released: they have
  // returned from fn already, so joining them is quick.
  return {};
}

void TaskSet::StopAll() {
  std::vector<Task> all;
  {
    std::lock_guard lk(mu_);
    // Start refuses new tasks from here until all are joined; after that the set can be used
    // again.
    stopping_ = true;
    all.swap(tasks_);
  }
  for (auto& t : all) {
    // The task may finish between this check and the call, so stop must tolerate an ended task.
    if (t.stop && !t.done->load()) t.stop();
  }
  all.clear();  // joins
  std::lock_guard lk(mu_);
  stopping_ = false;
}

size_t TaskSet::Size() {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

}  // namespace vantrel::base
