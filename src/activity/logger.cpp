/*
 * Keeps the newest log entries in a fixed-size ring and fans each new entry out to subscriber
 * queues. write stores under mutex_, then offers the entry to every subscriber under subMutex_
 * held shared; GetEntries copies newest first; Subscribe returns a callback that removes the queue
 * only once however often it is called.
 */
#include "activity/logger.h"

#include <algorithm>
#include <mutex>

namespace zs::activity {

OrderedJson LogEntry::toJSON() const {
  OrderedJson j;
  j["timestamp"] = formatRFC3339Nano(Timestamp);
  j["level"] = Level;
  j["message"] = Message;
  if (!Table.empty()) j["table"] = Table;
  return j;
}

Logger::Logger(size_t maxSize) : maxSize_(maxSize) { ring_.resize(maxSize_); }

void Logger::write(const char* level, std::string msg, std::string table) {
  LogEntry e{std::chrono::system_clock::now(), level, std::move(msg), std::move(table)};
  {
    std::unique_lock lk(mutex_);
    // The slot just past the newest; once the ring is full, the oldest at head_ is overwritten and
    // head_ moves on. With size 3, head 0 and count 3, slot 0 is replaced and head becomes 1.
    size_t slot = (head_ + count_) % maxSize_;
    ring_[slot] = e;
    if (count_ < maxSize_) count_++;
    else head_ = (head_ + 1) % maxSize_;
  }
  std::shared_lock lk(subMutex_);
  for (auto& q : subscribers_) q->tryPush(e);
}

std::vector<LogEntry> Logger::GetEntries(int limit) const {
  std::shared_lock lk(mutex_);
  size_t n = count_;
  if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  std::vector<LogEntry> out;
  out.reserve(n);
  for (size_t k = 0; k < n; k++) out.push_back(ring_[(head_ + count_ - 1 - k) % maxSize_]);
  return out;
}

std::function<void()> Logger::Subscribe(std::shared_ptr<Subscriber> q) {
  {
    std::unique_lock lk(subMutex_);
    subscribers_.push_back(q);
  }
  auto once = std::make_shared<std::once_flag>();
  Subscriber* raw = q.get();
  return [this, once, raw] {
    std::call_once(*once, [&] {
      std::unique_lock lk(subMutex_);
      std::erase_if(subscribers_, [&](const std::shared_ptr<Subscriber>& s) { return s.get() == raw; });
    });
  };
}

void Logger::Clear() {
  std::unique_lock lk(mutex_);
  head_ = count_ = 0;
}

Logger& GetLogger() {
  static Logger logger(1000);
  return logger;
}

}  // namespace zs::activity
