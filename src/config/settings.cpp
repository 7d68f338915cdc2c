#include "config/settings.h"

namespace starloom::config {

Settings::Settings(Config initial, std::filesystem::path file) : file_(std::move(file)) {
  cur_.config = std::make_shared<const Config>(std::move(initial));
}

Snapshot Settings::Current() const {
  std::shared_lock lock(mu_);
  return cur_;
}

base::Result<Snapshot> Settings::Update(const std::function<base::Result<void>(Config&)>& fn) {
  std::lock_guard turn(updateMu_);
  Snapshot cur = Current();
  Config next = *cur;
  if (auto r = fn(next); !r) return base::fail(r.error());
  next.normalize();
  if (auto r = next.Validate(); !r) return base::fail(r.error());
  if (!file_.empty()) {
    if (auto r = SaveTo(next, file_); !r) return base::fail(r.error());
  }
  Snapshot published{std::make_shared<const Config>(std::move(next)), cur.generation + 1};
  std::unique_lock lock(mu_);
  cur_ = published;
  return published;
}

}  // namespace starloom::config
