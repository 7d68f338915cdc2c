// A small map of answers, each used while no older than its time to live. A full map is
// emptied whole before the next entry goes in; an expired entry goes when it is next asked for.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace starloom::base {

template <class V>
class TtlCache {
 public:
  using Clock = std::chrono::steady_clock;

  TtlCache(Clock::duration ttl, size_t capacity) : ttl_(ttl), capacity_(capacity) {}

  std::optional<V> get(const std::string& key) {
    auto now = now_();
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    if (now - it->second.at > ttl_) {
      map_.erase(it);
      return std::nullopt;
    }
    return it->second.value;
  }

  void put(const std::string& key, V value) {
    auto now = now_();
    std::lock_guard lock(mu_);
    if (map_.size() >= capacity_) map_.clear();
    map_.insert_or_assign(key, Entry{std::move(value), now});
  }

  void clear() {
    decltype(map_) old;  // freed outside the lock
    std::lock_guard lock(mu_);
    old.swap(map_);
  }

  // Replaces the clock entries are aged by; call before the cache is shared.
  void setClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct Entry {
    V value;
    Clock::time_point at;
  };
  const Clock::duration ttl_;
  const size_t capacity_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };  // set before sharing
  std::mutex mu_;
  std::unordered_map<std::string, Entry> map_;  // guarded by mu_
};

}  // namespace starloom::base
