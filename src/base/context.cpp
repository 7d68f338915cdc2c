#include "base/context.h"

#include <vector>

namespace starloom::base {

Ctx Context::background() { return Ctx(new Context()); }

Ctx Context::withCancel(const Ctx& parent) {
  Ctx c(new Context());
  c->parent_ = parent;
  if (parent) {
    c->deadline_ = parent->deadline_;
    std::weak_ptr<Context> weak = c;
    c->parentHook_ = parent->onCancel([weak] {
      if (auto child = weak.lock()) child->cancel();
    });
  }
  return c;
}

Ctx Context::withDeadline(const Ctx& parent, Clock::time_point deadline) {
  Ctx c = withCancel(parent);
  if (!c->deadline_ || deadline < *c->deadline_) c->deadline_ = deadline;
  return c;
}

Ctx Context::withTimeout(const Ctx& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

Context::~Context() {
  if (parent_ && parentHook_ != 0) parent_->removeCallback(parentHook_);
}

void Context::cancel() {
  std::map<CallbackId, std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (canceled_) return;
    canceled_ = true;
    fns.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : fns) fn();
}

std::optional<Error> Context::err() const {
  {
    std::lock_guard lock(mu_);
    if (canceled_) return Canceled;
  }
  if (deadline_ && Clock::now() >= *deadline_) return DeadlineExceeded;
  return std::nullopt;
}

std::optional<Context::Clock::duration> Context::remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

Context::CallbackId Context::onCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!canceled_) {
      CallbackId id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeCallback(CallbackId id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

bool Context::waitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return canceled_; });
  lock.unlock();
  return done();
}

}  // namespace starloom::base
