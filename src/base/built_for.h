// One shared object built from the parts of a configuration that matter to it, built again
// only when those parts change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace starloom::base {

template <class Key, class T>
class BuiltFor {
 public:
  // The object for key, from build when the key differs from the last one; generation is a
  // cheap first look: the same generation means the same key.
  template <class Build>
  std::shared_ptr<T> get(std::uint64_t generation, const Key& key, Build&& build) {
    std::lock_guard lock(mu_);
    if (value_ && generation == generation_) return value_;
    if (!value_ || !(key == key_)) {
      value_ = std::forward<Build>(build)();
      key_ = key;
    }
    generation_ = generation;
    return value_;
  }

 private:
  std::mutex mu_;
  std::uint64_t generation_ = 0;  // guarded by mu_
  Key key_{};                     // guarded by mu_
  std::shared_ptr<T> value_;      // guarded by mu_
};

}  // namespace starloom::base
