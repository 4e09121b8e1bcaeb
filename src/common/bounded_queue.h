#pragma once
// A small thread-safe FIFO of frames with a fixed capacity, for handing frames from the GUI thread
// to a writer thread without ever blocking the GUI thread. An entry is a frame or the end marker,
// which tells the writer to finish.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <opencv2/core.hpp>

namespace velm {

struct QueueItem {
  cv::Mat frame;
  bool end = false;  // the end marker carries no frame
  static QueueItem end_marker() { return QueueItem{cv::Mat(), true}; }
};

class BoundedFrameQueue final {
 public:
  explicit BoundedFrameQueue(std::size_t capacity = 3) : capacity_(capacity) {}
  BoundedFrameQueue(const BoundedFrameQueue&) = delete;
  BoundedFrameQueue& operator=(const BoundedFrameQueue&) = delete;

  // Appends without waiting; false (and nothing stored) when the queue is full.
  bool try_put(QueueItem item) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }
  bool try_put_frame(const cv::Mat& frame) { return try_put(QueueItem{frame, false}); }
  bool try_put_end() { return try_put(QueueItem::end_marker()); }

  // Takes the oldest entry without waiting.
  std::optional<QueueItem> try_get() {
    std::lock_guard<std::mutex> lock(m_);
    return pop_locked();
  }
  // Takes the oldest entry, waiting up to `timeout_ms` for one.
  std::optional<QueueItem> get_for(int timeout_ms) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !items_.empty(); });
    return pop_locked();
  }
  // Removes every entry; returns how many were removed.
  std::size_t drain() {
    std::lock_guard<std::mutex> lock(m_);
    const std::size_t n = items_.size();
    items_.clear();
    return n;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(m_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<QueueItem> pop_locked() {
    if (items_.empty()) return std::nullopt;
    QueueItem item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<QueueItem> items_;
};

}  // namespace velm
