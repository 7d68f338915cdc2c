// The repository list of the state reply, written as JSON text directly. A record's view
// depends on nothing but the record, and the store hands out immutable records that keep
// their identity while unchanged, so the text of each view is kept and reused until the
// record is replaced: a state request then costs little more than copying bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/store.h"

namespace starloom::server {

// One element of "repos": every field of the record, "mode" and "updateAt" (the record's
// track mode and update time by the store's rules), then "downloads" (the best file per
// platform of the latest release; empty unless the mode is "release" and there are files).
// Written pure ASCII: Chromium decodes an all-ASCII body into a one-byte string on a fast
// path, while one other character anywhere in the megabytes of a long list makes it decode
// the whole body several times slower (0.5 s more for 36 MB).
void appendRepoView(std::string& out, const store::RepoState& r);

class RepoViewCache {
 public:
  using Text = std::shared_ptr<const std::string>;
  // The view of each record, in order; shared texts that are never changed.
  std::vector<Text> views(std::span<const store::RepoPtr> recs);
  size_t size() const;

 private:
  struct Entry {
    store::RepoPtr rec;  // held so that the address is never reused while the entry lives
    std::shared_ptr<const std::string> text;
    std::uint64_t used = 0;
  };
  mutable std::mutex mu_;
  std::unordered_map<const store::RepoState*, Entry> entries_;  // guarded by mu_
  std::uint64_t generation_ = 0;                                // guarded by mu_
};

// head, the views separated by commas, and tail, read as one text without joining them: a
// reply of many megabytes is sent straight from the kept views.
class JoinedViews {
 public:
  JoinedViews(std::string head, std::vector<RepoViewCache::Text> views, std::string tail);
  size_t size() const { return size_; }
  // Copies up to n bytes starting at offset into dst; returns how many were copied.
  size_t read(size_t offset, char* dst, size_t n) const;
  std::string str() const;

 private:
  // Piece 0 is head, piece i (1..views) is "," (except for the first view) and view i-1,
  // the last piece is tail.
  std::string_view piece(size_t i, bool& comma) const;

  std::string head_, tail_;
  std::vector<RepoViewCache::Text> views_;
  std::vector<size_t> starts_;  // offset of each piece
  size_t size_ = 0;
};

}  // namespace starloom::server
