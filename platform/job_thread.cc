// One job at a time on a thread of its own; see job_thread.h.
#include "platform/job_thread.h"

#include <new>
#include <system_error>
#include <utility>

namespace hvq {

// A thread that never started has nothing to stop. Waiting for !busy_ before setting stopping_
// lets a posted job finish first; Run then sees stopping_ with no job and returns.
JobThread::~JobThread() {
  if (!thread_.joinable()) return;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !busy_; });
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool JobThread::Start() {
  if (thread_.joinable()) return true;
  try {
    // Thread creation throws system_error when no thread can be had; returning false lets the
    // owner do the work itself.
    thread_ = std::thread(&JobThread::Run, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void JobThread::Post(std::function<Status()> job) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Waits for the previous job to finish; status_ is reset so that Wait reports only this job.
    cv_.wait(lock, [this] { return !busy_; });
    job_ = std::move(job);
    status_ = Status::Ok();
    busy_ = true;
  }
  cv_.notify_all();
}

Status JobThread::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !busy_; });
  return status_;
}

void JobThread::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return busy_ || stopping_; });
    // Run returns only when it is stopping with no job pending.
    if (!busy_) return;
    std::function<Status()> job = std::move(job_);
    // The lock is released while the job runs, so Post and Wait can take it and block on cv_
    // meanwhile.
    lock.unlock();
    Status st;
    try {
      st = job();
    } catch (const std::bad_alloc&) {
      // A bad_alloc becomes Internal naming what_, for example "out of memory testing".
      st = Status::Internal("out of memory " + what_);
    }
    lock.lock();
    status_ = std::move(st);
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace hvq
