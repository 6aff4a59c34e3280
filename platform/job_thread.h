// A thread that runs its owner's jobs one at a time, beside the owner.
//
// The owner posts a job (Post) and goes on; Wait blocks until the job is
// done and gives its status. One job at a time: Post waits for the one
// before. Nothing escapes the thread: a job that runs out of memory gives
// an Internal status naming `what`. Start fails (false) where no thread can
// be had; the owner then does the work itself. The destructor waits for the
// job and stops the thread. For one owner thread.
#ifndef HVQ_PLATFORM_JOB_THREAD_H_
#define HVQ_PLATFORM_JOB_THREAD_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/status.h"

namespace hvq {

class JobThread {
 public:
  explicit JobThread(std::string what) : what_(std::move(what)) {}
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  bool Start();
  bool started() const { return thread_.joinable(); }
  // Hands `job` to the thread (after waiting for the job before).
  void Post(std::function<Status()> job);
  // Waits until no job runs; the status of the last job posted (Ok when
  // there was none).
  Status Wait();

 private:
  void Run();

  const std::string what_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<Status()> job_;  // guarded by mu_
  bool busy_ = false;            // guarded by mu_
  bool stopping_ = false;        // guarded by mu_
  Status status_;                // guarded by mu_
};

}  // namespace hvq

#endif  // HVQ_PLATFORM_JOB_THREAD_H_
