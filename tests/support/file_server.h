// A small file server on a loopback port for download tests: scripted replies per path
// (status, declared or chunked length, cut-short bodies, held bodies, redirects, byte ranges
// with ETag/Last-Modified and If-Range as HTTP defines them), large generated bodies, and a
// record of every request and of the body bytes sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_server.h"

namespace starloom::testsupport {

struct Reply {
  static constexpr size_t All = static_cast<size_t>(-1);

  int status = 200;
  std::string body;
  bool chunked = false;       // no declared length
  size_t cutAfter = All;      // declares the full length, sends this many bytes, drops the connection
  size_t holdAfter = All;     // sends this many bytes, then waits for release() before the rest
  std::string location;       // a redirect to here (status 302 unless status is a 3xx)
  std::uint64_t generated = 0;  // when > 0: a body of this many pattern bytes (see patternByte)
  std::chrono::milliseconds pace{0};  // pause before each block of up to 64 KiB
  // Answers "Range: bytes=N-" with 206 and the rest, unless an If-Range names another
  // version (then the whole body with 200). cutAfter and holdAfter count this reply's bytes.
  bool ranges = false;
  std::string etag;          // sent as ETag when not empty
  std::string lastModified;  // sent as Last-Modified when not empty
  std::uint64_t rate = 0;    // when > 0: bytes per second on this connection at most
};

struct Hit {
  std::string path;
  std::string authorization;
  std::string userAgent;
  std::string accept;
  std::string range;
  std::string ifRange;
  std::chrono::steady_clock::time_point at;
};

// The byte at offset i of a generated body; it repeats every PatternPeriod bytes so that the
// server can copy it in blocks.
inline constexpr std::uint64_t PatternPeriod = 1 << 20;
inline char patternByte(std::uint64_t i) {
  std::uint64_t k = i % PatternPeriod;
  return static_cast<char>('a' + (k * 7 + k / 251) % 26);
}

class FileServer {
 public:
  FileServer();
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  int port() const { return srv_.port(); }
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path) const;

  // Replies for path in turn; the last one repeats.
  void script(const std::string& path, std::vector<Reply> replies);
  void serve(const std::string& path, Reply reply) { script(path, {std::move(reply)}); }
  // Lets held bodies go on.
  void release();
  // Bytes per second all bodies together may send at most; 0 = no limit.
  void setLinkRate(std::uint64_t bytesPerSecond);

  std::vector<Hit> hits(const std::string& path) const;
  // Body bytes sent for path, over all requests.
  std::uint64_t sent(const std::string& path) const;
  // Waits until path has been requested n times; false after the timeout.
  bool waitHits(const std::string& path, size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Route {
    std::vector<Reply> replies;
    size_t next = 0;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Route> routes_;  // guarded by mu_
  std::vector<Hit> hits_;                // guarded by mu_
  std::map<std::string, std::uint64_t> sent_;  // guarded by mu_
  bool released_ = false;                // guarded by mu_
  std::uint64_t linkRate_ = 0;           // guarded by mu_
  std::chrono::steady_clock::time_point linkFree_{};  // guarded by mu_; when the link takes more
  bool stopping_ = false;                // guarded by mu_
  LoopbackServer srv_;                   // last: stopped first
};

}  // namespace starloom::testsupport
