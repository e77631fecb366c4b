#pragma once
// Cancellation and deadlines passed to every blocking operation; children end with their parent.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/error.h"

namespace zs {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static Context background();
  static Context withCancel(const Context& parent);
  static Context withTimeout(const Context& parent, Clock::duration d);
  static Context withDeadline(const Context& parent, Clock::time_point deadline);

  // Cancels this context and every context derived from it; later calls do nothing.
  void cancel() const;
  bool done() const;
  // "context canceled" / "context deadline exceeded" once done; nullopt before.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // Blocks up to `d`; true when the context ended first.
  bool waitFor(Clock::duration d) const;
  // Blocks until the context ends (forever for background without deadline).
  void wait() const;
  // Sleeps `d` unless the context ends first; the error says why the sleep was cut.
  Status sleep(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

Error canceledError();
Error deadlineError();

}  // namespace zs
