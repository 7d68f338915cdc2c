// The tracked repositories as the user handles them: what the list shows and its counts, read
// marks and their undo, muting, forgetting a remembered file choice. Layer map in README.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace starloom::config {
class Settings;
}
namespace starloom::manager {
class Manager;
}

namespace starloom::service {

// A repository's seen marks as they were before "mark all read"; putting them back undoes it.
struct SeenMarks {
  std::string repo, seenTag, seenReadmeSha, ignoredTag;
};

// Counted over the repositories shown.
struct Counts {
  std::int64_t all = 0, update = 0, noRelease = 0, readme = 0, error = 0, archived = 0;
};

// The list the page shows, whole or as what changed after a version it holds.
struct StateView {
  std::uint64_t version = 0;  // the store's version this view is of
  // Only what changed after since: changed (parallel to visible) and removed are the answer.
  // Set only when at most about half of the list changed, else the whole list is cheaper.
  bool delta = false;
  std::uint64_t since = 0;
  std::vector<store::RepoPtr> visible;  // list order
  std::vector<bool> changed;
  std::vector<std::string> removed;  // full names, including those hidden now
  Counts counts;
  std::int64_t owned = 0;   // the user's own repositories, shown or not
  std::int64_t hidden = 0;  // hidden by the "hide my own" setting
  bool hideOwned = false;   // that setting, as this view applied it
};

class Repos {
 public:
  // m may be null: then only ForgetChoice and the undo of read marks work. All outlive this.
  Repos(store::Store& st, manager::Manager* m, const config::Settings& settings);

  // nullopt while the records are still coming in from the file after start-up (waits for
  // them a little first).
  std::optional<StateView> View(std::optional<std::uint64_t> since) const;

  // False when the repository is not tracked.
  bool MarkRead(std::string_view repo);
  bool Mute(std::string_view repo, bool muted);
  bool ForgetChoice(std::string_view repo);
  // Every repository with news marked read; the marks as they were, for Unread.
  std::vector<SeenMarks> MarkAllRead();
  // Puts marks back; repositories no longer tracked are skipped. How many were put back.
  std::int64_t Unread(const std::vector<SeenMarks>& marks);

  static constexpr std::chrono::seconds loadLimit{20};

 private:
  store::Store& st_;
  manager::Manager* m_;
  const config::Settings& settings_;
};

}  // namespace starloom::service
