#include "base/crypto.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"

namespace starloom::base {

Sha256Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string digestHex(const Sha256Digest& d) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

namespace {
constexpr std::string_view sha256Prefix = "sha256:";
}  // namespace

std::string normalizeDigest(std::string_view digest) {
  if (digest.size() != sha256Prefix.size() + 64 || !digest.starts_with(sha256Prefix)) return "";
  std::string out(digest);
  for (size_t i = sha256Prefix.size(); i < out.size(); ++i) {
    char c = out[i];
    if (c >= 'A' && c <= 'F') out[i] = static_cast<char>(c + 32);
    else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
  }
  return out;
}

std::string_view digestHex(std::string_view digest) {
  return digest.size() > sha256Prefix.size() ? digest.substr(sha256Prefix.size()) : std::string_view{};
}

struct BackgroundSha256::State {
  Sha256 hash;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu: the block to hash (nullopt when the thread is idle) and the end.
  std::optional<std::string_view> block;
  bool stop = false;
  std::thread worker;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return block || stop; });
      if (!block) return;
      std::string_view data = *block;
      lock.unlock();
      hash.update(data);
      lock.lock();
      block.reset();
      cv.notify_all();
    }
  }
  void waitIdle(std::unique_lock<std::mutex>& lock) {
    cv.wait(lock, [&] { return !block; });
  }
};

BackgroundSha256::BackgroundSha256() : s_(std::make_unique<State>()) {
  s_->worker = std::thread([s = s_.get()] { s->run(); });
}

BackgroundSha256::~BackgroundSha256() {
  {
    std::unique_lock lock(s_->mu);
    s_->waitIdle(lock);
    s_->stop = true;
  }
  s_->cv.notify_all();
  s_->worker.join();
}

void BackgroundSha256::update(std::string_view data) {
  if (data.empty()) return;
  std::unique_lock lock(s_->mu);
  s_->waitIdle(lock);
  s_->block = data;
  s_->cv.notify_all();
}

Sha256Digest BackgroundSha256::finish() {
  std::unique_lock lock(s_->mu);
  s_->waitIdle(lock);
  return s_->hash.finish();
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Keeps the compiler from turning the loop into an early-exit compare.
  volatile unsigned char result = diff;
  return result == 0;
}

}  // namespace starloom::base
