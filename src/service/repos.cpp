#include "service/repos.h"

#include <algorithm>

#include "config/settings.h"
#include "manager/manager.h"

namespace starloom::service {

Repos::Repos(store::Store& st, manager::Manager* m, const config::Settings& settings)
    : st_(st), m_(m), settings_(settings) {}

std::optional<StateView> Repos::View(std::optional<std::uint64_t> since) const {
  if (!st_.WaitLoaded(loadLimit)) return std::nullopt;
  store::Listing listing = st_.List(since);
  auto& snap = listing.repos;
  StateView v;
  v.hideOwned = settings_.Current()->HideOwned;
  v.version = listing.version;
  v.since = since.value_or(0);
  for (auto& r : snap) v.owned += r->Owned;
  v.removed = std::move(listing.removed);
  if (v.hideOwned && v.owned > 0) {
    v.visible.reserve(snap.size() - v.owned);
    for (size_t i = 0; i < snap.size(); ++i) {
      auto& r = snap[i];
      if (r->Owned) {
        // Hidden now: a page that still shows it drops it.
        if (listing.delta && listing.changed[i]) v.removed.push_back(r->FullName);
        continue;
      }
      v.visible.push_back(r);
      if (listing.delta) v.changed.push_back(listing.changed[i]);
    }
    v.hidden = static_cast<std::int64_t>(snap.size() - v.visible.size());
  } else {
    v.visible = std::move(snap);
    v.changed = std::move(listing.changed);
  }

  Counts& c = v.counts;
  c.all = static_cast<std::int64_t>(v.visible.size());
  for (auto& r : v.visible) {
    c.update += r->HasUpdate;
    c.noRelease += r->NoRelease;
    c.readme += r->Mode() == store::ModeReadme;
    c.error += !r->LastError.empty();
    c.archived += r->Archived;
  }

  size_t changes = static_cast<size_t>(std::count(v.changed.begin(), v.changed.end(), true));
  v.delta = listing.delta && changes * 2 <= v.visible.size() + 1;
  return v;
}

bool Repos::MarkRead(std::string_view repo) { return m_ && m_->MarkSeen(repo); }

bool Repos::Mute(std::string_view repo, bool muted) { return m_ && m_->SetMuted(repo, muted); }

bool Repos::ForgetChoice(std::string_view repo) {
  return st_.Mutate(repo, [](store::RepoState& r) { r.RememberedAsset.clear(); });
}

std::vector<SeenMarks> Repos::MarkAllRead() {
  std::vector<SeenMarks> before;
  for (const store::RepoPtr& r : st_.SnapshotShared()) {
    if (!r->HasUpdate) continue;
    SeenMarks m{r->FullName, r->SeenTag, r->SeenReadmeSHA, r->IgnoredTag};
    if (st_.MarkSeen(r->FullName)) before.push_back(std::move(m));
  }
  return before;
}

std::int64_t Repos::Unread(const std::vector<SeenMarks>& marks) {
  std::int64_t restored = 0;
  for (const SeenMarks& m : marks) {
    restored += st_.Mutate(m.repo, [&m](store::RepoState& r) {
      r.SeenTag = m.seenTag;
      r.SeenReadmeSHA = m.seenReadmeSha;
      r.IgnoredTag = m.ignoredTag;
    });
  }
  return restored;
}

}  // namespace starloom::service
