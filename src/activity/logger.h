#pragma once
// The operator-facing activity log: the newest 1000 entries in memory, plus live subscribers.
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/queue.h"
#include "platform/text.h"

namespace zs::activity {

struct LogEntry {
  SysTime Timestamp;
  std::string Level;  // "INFO", "WARNING", "ERROR"
  std::string Message;
  std::string Table;  // empty for general entries

  OrderedJson toJSON() const;
};

using Subscriber = BoundedQueue<LogEntry>;

class Logger {
 public:
  explicit Logger(size_t maxSize = 1000);

  void Info(std::string msg) { write("INFO", std::move(msg), {}); }
  void Warn(std::string msg) { write("WARNING", std::move(msg), {}); }
  void Error(std::string msg) { write("ERROR", std::move(msg), {}); }
  void TableInfo(std::string table, std::string msg) { write("INFO", std::move(msg), std::move(table)); }
  void TableError(std::string table, std::string msg) { write("ERROR", std::move(msg), std::move(table)); }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) { Info(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) { Warn(fmt::format(f, std::forward<A>(a)...)); }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) { Error(fmt::format(f, std::forward<A>(a)...)); }

  // Newest first; limit <= 0 or beyond the retained count returns everything.
  std::vector<LogEntry> GetEntries(int limit) const;
  // Every new entry is offered to `q` without waiting. The returned operation removes it again.
  std::function<void()> Subscribe(std::shared_ptr<Subscriber> q);
  void Clear();

 private:
  void write(const char* level, std::string msg, std::string table);

  // A ring of maxSize entries: appends never move the others.
  std::vector<LogEntry> ring_;
  size_t head_ = 0;  // index of the oldest entry
  size_t count_ = 0;
  size_t maxSize_;
  mutable std::shared_mutex mutex_;

  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  mutable std::shared_mutex subMutex_;
};

Logger& GetLogger();

}  // namespace zs::activity
