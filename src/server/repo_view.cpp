#include "server/repo_view.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "github/assets.h"
#include "github/choice.h"
#include "server/asset_views.h"
#include "server/server.h"

namespace starloom::server {

void appendRepoView(std::string& out, const store::RepoState& r) {
  out.push_back('{');
  store::appendJSONFields(out, r, base::JSONText::ASCII);
  // The store's rules, so that the page keeps no copy of them.
  out.append(",\"mode\":");
  base::appendJSONString(out, r.Mode(), base::JSONText::ASCII);
  out.append(",\"updateAt\":");
  base::appendJSONString(out, r.UpdateAt(), base::JSONText::ASCII);
  out.append(",\"downloads\":[");
  if (r.Mode() == store::ModeRelease && !r.Assets.empty()) {
    std::vector<model::ReleaseFile> assets = r.Assets;
    const model::ReleaseFile* remembered = github::RememberedAsset(assets, r.LatestTag, r.RememberedAsset);
    bool first = true;
    for (const auto& p : github::BestPerPlatform(assets, remembered)) {
      if (!first) out.push_back(',');
      first = false;
      appendDownloadView(out, p);
    }
  }
  out.append("]}");
}

std::vector<RepoViewCache::Text> RepoViewCache::views(std::span<const store::RepoPtr> recs) {
  std::vector<Text> texts(recs.size());
  std::vector<size_t> misses;
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    gen = ++generation_;
    for (size_t i = 0; i < recs.size(); ++i) {
      auto it = entries_.find(recs[i].get());
      if (it == entries_.end()) {
        misses.push_back(i);
      } else {
        it->second.used = gen;
        texts[i] = it->second.text;
      }
    }
  }
  // Views are built outside the lock; two requests missing the same record both build it.
  for (size_t i : misses) {
    auto text = std::make_shared<std::string>();
    text->reserve(1024 + recs[i]->Assets.size() * 512);  // one allocation for a typical record
    appendRepoView(*text, *recs[i]);
    texts[i] = std::move(text);
  }
  std::lock_guard lock(mu_);
  for (size_t i : misses) entries_[recs[i].get()] = {recs[i], texts[i], gen};
  // Records replaced since earlier requests are dropped once the cache has grown past the
  // list it serves; a concurrent request only loses reuse, never its answer.
  if (entries_.size() > recs.size() + 64) {
    std::erase_if(entries_, [gen](const auto& kv) { return kv.second.used < gen; });
  }
  return texts;
}

JoinedViews::JoinedViews(std::string head, std::vector<RepoViewCache::Text> views, std::string tail)
    : head_(std::move(head)), tail_(std::move(tail)), views_(std::move(views)) {
  starts_.reserve(views_.size() + 2);
  starts_.push_back(0);
  size_ = head_.size();
  for (size_t i = 0; i < views_.size(); ++i) {
    starts_.push_back(size_);
    size_ += views_[i]->size() + (i > 0);
  }
  starts_.push_back(size_);
  size_ += tail_.size();
}

std::string_view JoinedViews::piece(size_t i, bool& comma) const {
  comma = false;
  if (i == 0) return head_;
  if (i == views_.size() + 1) return tail_;
  comma = i > 1;
  return *views_[i - 1];
}

size_t JoinedViews::read(size_t offset, char* dst, size_t n) const {
  if (offset >= size_) return 0;
  size_t i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()) - 1;
  size_t done = 0;
  size_t at = offset - starts_[i];  // position within piece i, the comma counted
  for (; i < starts_.size() && done < n; ++i, at = 0) {
    bool comma;
    std::string_view p = piece(i, comma);
    if (comma) {
      if (at == 0) {
        dst[done++] = ',';
        if (done == n) break;
      } else {
        --at;
      }
    }
    size_t take = std::min(p.size() - std::min(at, p.size()), n - done);
    std::memcpy(dst + done, p.data() + at, take);
    done += take;
  }
  return done;
}

std::string JoinedViews::str() const {
  std::string out(size_, '\0');
  read(0, out.data(), size_);
  return out;
}

size_t RepoViewCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace starloom::server
