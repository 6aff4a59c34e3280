#include "platform/job_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace hvq {
namespace {

// Jobs run one at a time, in the order posted, and Wait gives the status
// of the last one: a failure, a job out of memory, a success after them.
TEST(JobThreadTest, RunsJobsInTurnAndGivesEachStatus) {
  JobThread t("testing");
  EXPECT_TRUE(t.Wait().ok());  // nothing posted yet
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.Start());  // already running
  struct Case {
    const char* name;
    std::function<Status()> job;
    StatusCode code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"ok", [] { return Status::Ok(); }, StatusCode::kOk, ""},
      {"fails", [] { return Status::IoError("disk gone"); },
       StatusCode::kIoError, "disk gone"},
      {"out of memory", []() -> Status { throw std::bad_alloc(); },
       StatusCode::kInternal, "out of memory testing"},
      {"ok after failures", [] { return Status::Ok(); }, StatusCode::kOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.Post(c.job);
    const Status st = t.Wait();
    EXPECT_EQ(st.code(), c.code);
    EXPECT_NE(st.ToString().find(c.message), std::string::npos)
        << st.ToString();
    EXPECT_EQ(t.Wait().code(), c.code);  // waiting again changes nothing
  }
  std::atomic<int> running{0}, most{0};
  std::vector<int> order;
  for (int i = 0; i < 200; ++i) {
    t.Post([&, i] {
      const int now = ++running;
      if (now > most) most = now;
      // Long enough that the next Post comes while it runs.
      std::atomic<uint64_t> sum{0};
      for (uint64_t k = 0; k < 20000; ++k) sum += k;
      order.push_back(i);
      --running;
      return Status::Ok();
    });
  }
  ASSERT_TRUE(t.Wait().ok());
  EXPECT_EQ(most.load(), 1);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

// The destructor lets a running job finish before the thread stops.
TEST(JobThreadTest, DestructionWaitsForTheJob) {
  std::atomic<bool> done{false};
  {
    JobThread t("testing");
    ASSERT_TRUE(t.Start());
    t.Post([&] {
      // Long enough that the destructor comes while it runs.
      std::atomic<uint64_t> sum{0};
      for (uint64_t i = 0; i < 3000000; ++i) sum += i;
      done = true;
      return Status::Ok();
    });
  }
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace hvq
