#include "support/file_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <httplib.h>

namespace starloom::testsupport {

namespace {

constexpr size_t Block = 64 * 1024;

const std::string& patternTable() {
  static const std::string table = [] {
    std::string t(PatternPeriod + Block, '\0');
    for (std::uint64_t i = 0; i < t.size(); ++i) t[i] = patternByte(i);
    return t;
  }();
  return table;
}

}  // namespace

FileServer::FileServer() {
  srv_.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Reply r;
    {
      std::lock_guard lock(mu_);
      hits_.push_back({req.path, req.get_header_value("Authorization"), req.get_header_value("User-Agent"),
                       req.get_header_value("Accept"), req.get_header_value("Range"), req.get_header_value("If-Range"),
                       std::chrono::steady_clock::now()});
      cv_.notify_all();
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      Route& route = it->second;
      r = route.replies[std::min(route.next, route.replies.size() - 1)];
      ++route.next;
    }
    if (!r.location.empty()) {
      res.set_redirect(r.location, r.status / 100 == 3 ? r.status : 302);
      return;
    }
    // Ranges are answered here, by the reply's own rules, never by the library.
    std::uint64_t start = 0;
    const bool askedRange = !req.ranges.empty();
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = r.status;
    if (!r.etag.empty()) res.set_header("ETag", r.etag);
    if (!r.lastModified.empty()) res.set_header("Last-Modified", r.lastModified);
    if (r.status != 200 || (r.body.empty() && r.generated == 0 && !r.chunked)) {
      res.set_content(r.body, "text/plain");
      return;
    }
    auto body = std::make_shared<std::string>(std::move(r.body));
    std::uint64_t size = r.generated > 0 ? r.generated : body->size();
    std::uint64_t end = size;  // one past the last byte sent
    if (r.ranges && !r.chunked) res.set_header("Accept-Ranges", "bytes");
    if (askedRange && r.ranges && !r.chunked) {
      std::string ifRange = req.get_header_value("If-Range");
      bool sameVersion = ifRange.empty() || ifRange == r.etag || (!r.lastModified.empty() && ifRange == r.lastModified);
      std::string range = req.get_header_value("Range");
      unsigned long long from = 0, last = 0;
      int got = std::sscanf(range.c_str(), "bytes=%llu-%llu", &from, &last);
      if (sameVersion && got >= 1) {
        if (from >= size || (got == 2 && last < from)) {
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(size));
          return;
        }
        start = from;
        if (got == 2) end = std::min<std::uint64_t>(last + 1, size);
        res.status = 206;
        res.set_header("Content-Range",
                       "bytes " + std::to_string(from) + "-" + std::to_string(end - 1) + "/" + std::to_string(size));
      }
    }
    // Bytes [offset, offset+n) of the body; false ends the connection (cut short or stopping).
    const auto began = std::chrono::steady_clock::now();
    auto send = [this, body, end, r, start, began, path = req.path](std::uint64_t offset, httplib::DataSink& sink) {
      const std::uint64_t sentHere = offset - start;  // cuts and holds count this reply's bytes
      if (sentHere >= r.cutAfter) return false;
      if (sentHere >= r.holdAfter) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_ || stopping_; });
        if (stopping_) return false;
      }
      if (r.pace.count() > 0) {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, r.pace, [&] { return stopping_; })) return false;
      }
      std::uint64_t n = std::min<std::uint64_t>(Block, end - offset);
      if (r.cutAfter != Reply::All) n = std::min<std::uint64_t>(n, r.cutAfter - sentHere);
      if (r.holdAfter != Reply::All && sentHere < r.holdAfter) n = std::min<std::uint64_t>(n, r.holdAfter - sentHere);
      const char* data = r.generated > 0 ? patternTable().data() + offset % PatternPeriod : body->data() + offset;
      {
        std::unique_lock lock(mu_);
        // The connection's own cap, then a turn on the shared link.
        auto due = began;
        if (r.rate > 0) due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(double(sentHere) / double(r.rate)));
        if (linkRate_ > 0) {
          auto slot = std::max({due, linkFree_, std::chrono::steady_clock::now()});
          linkFree_ = slot + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(double(n) / double(linkRate_)));
          due = slot;
        }
        if (cv_.wait_until(lock, due, [&] { return stopping_; })) return false;
        sent_[path] += n;
      }
      return sink.write(data, n);
    };
    if (r.chunked) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [send, size](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= size) {
                                           sink.done();
                                           return true;
                                         }
                                         return send(offset, sink);
                                       });
    } else {
      res.set_content_provider(end - start, "application/octet-stream", [send, start](size_t offset, size_t, httplib::DataSink& sink) {
        return send(start + offset, sink);
      });
    }
  });
  srv_.start();
}

FileServer::~FileServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  srv_.stop();
}

std::string FileServer::url(std::string_view path) const { return srv_.url(path); }

void FileServer::script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  routes_[path] = Route{std::move(replies), 0};
}

void FileServer::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<Hit> FileServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<Hit> out;
  for (const auto& h : hits_) {
    if (h.path == path) out.push_back(h);
  }
  return out;
}

void FileServer::setLinkRate(std::uint64_t bytesPerSecond) {
  std::lock_guard lock(mu_);
  linkRate_ = bytesPerSecond;
}

std::uint64_t FileServer::sent(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = sent_.find(path);
  return it == sent_.end() ? 0 : it->second;
}

bool FileServer::waitHits(const std::string& path, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(hits_.begin(), hits_.end(), [&](const Hit& h) { return h.path == path; })) >= n;
  });
}

}  // namespace starloom::testsupport
