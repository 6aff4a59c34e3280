#include "platform/batch_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace hvq {
namespace {

struct Numbers {
  std::vector<int> values;
};

// Every number a producer pushes reaches the consumer once, in order,
// whatever the number of batches in the pool; Close ends the stream.
TEST(BatchQueueTest, ConsumerGetsEveryBatchInOrder) {
  struct Case {
    size_t pool;
    int per_batch;
    int total;
  };
  for (const Case& c :
       std::vector<Case>{{1, 1, 50}, {2, 7, 1000}, {4, 64, 10000}}) {
    SCOPED_TRACE(c.pool);
    BatchQueue<Numbers> q(c.pool);
    std::thread producer([&] {
      std::unique_ptr<Numbers> b = q.TakeFree();
      for (int i = 0; i < c.total; ++i) {
        b->values.push_back(i);
        if (static_cast<int>(b->values.size()) == c.per_batch) {
          q.Push(std::move(b));
          b = q.TakeFree();
        }
      }
      if (!b->values.empty()) q.Push(std::move(b));
      q.Close();
    });
    std::vector<int> got;
    while (std::unique_ptr<Numbers> b = q.Pop()) {
      got.insert(got.end(), b->values.begin(), b->values.end());
      b->values.clear();
      q.Recycle(std::move(b));
    }
    producer.join();
    ASSERT_EQ(got.size(), static_cast<size_t>(c.total));
    for (int i = 0; i < c.total; ++i) ASSERT_EQ(got[i], i);
  }
}

// Cancel wakes the other side: a producer waiting for a free batch, a
// consumer waiting for a full one.
TEST(BatchQueueTest, CancelWakesTheOtherSide) {
  {
    BatchQueue<Numbers> q(1);
    std::unique_ptr<Numbers> held = q.TakeFree();  // the pool is empty now
    std::unique_ptr<Numbers> second;
    std::thread producer([&] { second = q.TakeFree(); });
    q.Cancel();
    producer.join();
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(q.Pop(), nullptr);
  }
  {
    BatchQueue<Numbers> q(2);
    std::unique_ptr<Numbers> popped = std::make_unique<Numbers>();
    std::thread consumer([&] { popped = q.Pop(); });
    q.Cancel();
    consumer.join();
    EXPECT_EQ(popped, nullptr);
    EXPECT_EQ(q.TakeFree(), nullptr);
  }
}

}  // namespace
}  // namespace hvq
