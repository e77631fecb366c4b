/*
 * Implements cancellable contexts with deadlines, arranged as a tree of shared State nodes. A
 * derived context holds its parent strongly and is listed weakly among the parent's children.
 * cancel marks a node and all its live descendants and wakes their waiters. Deadlines are
 * inherited, can only be tightened, and are checked against the clock only when done, err or
 * waitFor asks. Timers never fire them.
 */
#include "platform/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace zs {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;

  // Own cancel flag or an ancestor's; deadlines are checked lazily against the clock.
  bool doneAt(Clock::time_point now, ErrCode* why) {
    // Locks one state at a time while walking up the ancestors, so any cancelled ancestor makes
    // this context done.
    for (State* s = this; s; s = s->parent.get()) {
      std::lock_guard lk(s->mu);
      if (s->canceled) { if (why) *why = ErrCode::Canceled; return true; }
    }
    // Checking only the node's own deadline is enough, because withCancel copied the parent's
    // deadline and withDeadline only makes it earlier.
    if (deadline && now >= *deadline) { if (why) *why = ErrCode::DeadlineExceeded; return true; }
    return false;
  }
};

Error canceledError() { return Error("context canceled", ErrCode::Canceled); }
Error deadlineError() { return Error("context deadline exceeded", ErrCode::DeadlineExceeded); }

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  s->deadline = parent.s_->deadline;
  {
    std::lock_guard lk(parent.s_->mu);
    auto& ch = parent.s_->children;
    // Expired children are pruned on each registration, so the list does not grow with short-lived
    // contexts.
    std::erase_if(ch, [](const std::weak_ptr<State>& w) { return w.expired(); });
    ch.push_back(s);
  }
  // A parent cancelled before the push never reaches this child through cancelTree.
  ErrCode why;
  if (parent.s_->doneAt(Clock::now(), &why) && why == ErrCode::Canceled) {
    std::lock_guard lk(s->mu);
    s->canceled = true;
  }
  return Context(s);
}

Context Context::withDeadline(const Context& parent, Clock::time_point d) {
  Context c = withCancel(parent);
  // A later deadline than the inherited one is ignored: a parent deadline 5 s away and a request
  // for 10 s leave 5 s.
  if (!c.s_->deadline || d < *c.s_->deadline) c.s_->deadline = d;
  return c;
}

Context Context::withTimeout(const Context& parent, Clock::duration d) {
  return withDeadline(parent, Clock::now() + d);
}

static void cancelTree(const std::shared_ptr<Context::State>& s) {
  std::vector<std::weak_ptr<Context::State>> kids;
  {
    std::lock_guard lk(s->mu);
    // An already cancelled node stops the recursion, so repeated or overlapping cancels do no
    // extra work.
    if (s->canceled) return;
    s->canceled = true;
    // The child list is copied and the lock released before recursing, so no parent lock is held
    // while a child is locked.
    kids = s->children;
  }
  s->cv.notify_all();
  for (auto& w : kids)
    if (auto k = w.lock()) cancelTree(k);
}

void Context::cancel() const { cancelTree(s_); }

bool Context::done() const { return s_->doneAt(Clock::now(), nullptr); }

std::optional<Error> Context::err() const {
  ErrCode why;
  if (!s_->doneAt(Clock::now(), &why)) return std::nullopt;
  return why == ErrCode::Canceled ? canceledError() : deadlineError();
}

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

bool Context::waitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  // The wait never extends past the context's own deadline.
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  std::unique_lock lk(s_->mu);
  // Cancellation of an ancestor reaches this state through cancelTree, so waiting on our own cv suffices.
  s_->cv.wait_until(lk, until, [&] { return s_->canceled; });
  lk.unlock();
  // True when the context was cancelled or its deadline passed; false when d ran out first.
  return done();
}

void Context::wait() const {
  // Waits in 24-hour slices until the context is done.
  while (!waitFor(std::chrono::hours(24))) {}
}

Status Context::sleep(Clock::duration d) const {
  // An interrupted sleep returns the cancel or deadline error; a full sleep returns success.
  if (waitFor(d)) return *err();
  return {};
}

}  // namespace zs
