// The one owner of the user's settings while the program runs: every part reads an immutable
// snapshot, and every change goes through Update (validate, save, publish) in one place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/error.h"
#include "config/config.h"

namespace starloom::config {

struct Snapshot {
  std::shared_ptr<const Config> config;  // never null
  std::uint64_t generation = 0;          // one more with every published change

  const Config& operator*() const { return *config; }
  const Config* operator->() const { return config.get(); }
};

class Settings {
 public:
  // Changes are saved to file; an empty path keeps them in memory only.
  Settings(Config initial, std::filesystem::path file);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  Snapshot Current() const;
  // fn edits a copy of the current record; the copy is normalised, validated, saved and then
  // published as the next snapshot. When fn, the check or the save fails nothing changes.
  base::Result<Snapshot> Update(const std::function<base::Result<void>(Config&)>& fn);

 private:
  const std::filesystem::path file_;
  std::mutex updateMu_;           // one change at a time, from reading the record to publishing
  mutable std::shared_mutex mu_;  // never held while saving
  Snapshot cur_;                  // guarded by mu_
};

}  // namespace starloom::config
