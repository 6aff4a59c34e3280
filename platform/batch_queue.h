// Batches handed from one thread to another and back, for a producer and a
// consumer working side by side with bounded memory.
//
// The queue owns a fixed number of batches. The producer takes a free one
// (TakeFree, waiting while all are in flight), fills it and pushes it
// (Push); the consumer pops the oldest filled one (Pop, waiting while none
// is ready), uses it and gives it back (Recycle). Close() says no more
// batches will be pushed: Pop then returns null once the queue is empty.
// Cancel(), from either side, stops both: waiting and later calls of
// TakeFree and Pop return null. A batch is handed over as it is; clearing
// it is the user's business.
#ifndef HVQ_PLATFORM_BATCH_QUEUE_H_
#define HVQ_PLATFORM_BATCH_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace hvq {

template <typename Batch>
class BatchQueue {
 public:
  explicit BatchQueue(size_t batches) {
    for (size_t i = 0; i < batches; ++i) {
      free_.push_back(std::make_unique<Batch>());
    }
  }
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Producer: a batch to fill; null once cancelled.
  std::unique_ptr<Batch> TakeFree() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return cancelled_ || !free_.empty(); });
    if (cancelled_) return nullptr;
    std::unique_ptr<Batch> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  // Producer: hands a filled batch to the consumer.
  void Push(std::unique_ptr<Batch> b) {
    std::lock_guard<std::mutex> lock(mu_);
    full_.push_back(std::move(b));
    cv_.notify_all();
  }
  // Producer: nothing more will be pushed.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Consumer: the oldest filled batch; null once closed and empty, or
  // cancelled.
  std::unique_ptr<Batch> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return cancelled_ || closed_ || !full_.empty(); });
    if (cancelled_ || full_.empty()) return nullptr;
    std::unique_ptr<Batch> b = std::move(full_.front());
    full_.pop_front();
    return b;
  }
  // Consumer: gives a used batch back to the producer.
  void Recycle(std::unique_ptr<Batch> b) {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(b));
    cv_.notify_all();
  }
  // Either side: stops both.
  void Cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Batch>> full_;  // oldest first
  std::vector<std::unique_ptr<Batch>> free_;
  bool closed_ = false;
  bool cancelled_ = false;
};

}  // namespace hvq

#endif  // HVQ_PLATFORM_BATCH_QUEUE_H_
