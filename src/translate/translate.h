// Chat-completions translation of release notes and README texts into Simplified Chinese,
// and the model list of an OpenAI-compatible service. Knows nothing of the settings file or
// the local API: it is handed an outbound client, a base address, a key and a model id.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ttl_cache.h"
#include "config/config.h"

namespace starloom::net {
class HttpClient;
}

namespace starloom::translate {

inline constexpr const char* DefaultBaseURL = config::DefaultBaseURL;

inline constexpr size_t MaxInputChars = 12000;   // code points; longer input is cut
inline constexpr size_t ChunkChars = 1600;       // code points per request
inline constexpr size_t MaxReplyBytes = 1 << 20;
inline constexpr std::chrono::hours CacheTTL{2};
inline constexpr size_t CacheCapacity = 300;

// A reply outside 2xx, or a 2xx reply carrying the service's own error object.
struct APIError {
  int Status = 0;
  std::string Body;  // trimmed reply body, or the service's error message

  // "翻译服务返回状态 %d: %s" with the body cut to 300 bytes, or without the body when empty.
  std::string text() const;
};

extern const base::Error ErrNoKey;      // "请先在设置中填写翻译 API Key"
extern const base::Error ErrNoModel;    // no model given: nothing is sent
extern const base::Error ErrEmptyText;  // "待翻译内容为空"

struct Translation {
  std::string text;
  bool cached = false;  // served from the cache, no request sent
};

// Safe for concurrent use; immutable after New except for its cache.
class Client {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<Client> New(std::shared_ptr<net::HttpClient> hc, std::string_view baseURL,
                                     std::string_view key, std::string_view model);

  const std::string& Model() const { return model_; }
  const std::string& BaseURL() const { return baseURL_; }
  std::string chatURL() const { return baseURL_ + "/chat/completions"; }
  std::string modelsURL() const { return baseURL_ + "/models"; }

  // Cuts, consults the cache, then translates chunk by chunk; ctx bounds every request.
  base::Result<Translation> Translate(const base::Ctx& ctx, std::string_view text);
  // Model ids offered by the service, trimmed, de-duplicated and sorted by bytes.
  base::Result<std::vector<std::string>> ListModels(const base::Ctx& ctx);

  // Replaces the clock the cache ages entries by; call before the client is shared.
  void setClock(std::function<Clock::time_point()> now) { cache_.setClock(std::move(now)); }

 private:
  Client() = default;

  base::Result<std::string> translateOne(const base::Ctx& ctx, const std::string& chunk);
  std::shared_ptr<net::HttpClient> hc_;        // constant after New
  std::string baseURL_;                        // constant after New; normalised, never empty
  std::string key_;                            // constant after New; trimmed, "" = no key
  std::string model_;                          // constant after New
  base::TtlCache<std::string> cache_{CacheTTL, CacheCapacity};
};

// Endings users paste with the base; one of them (any letter case) is dropped.
inline constexpr std::array<std::string_view, 2> PastedSuffixes = {"/chat/completions", "/models"};

// The base without trailing "/" and without one pasted suffix; DefaultBaseURL when nothing is
// left.
std::string normalizeBase(std::string_view s);

// Paragraph-aligned chunks of at most max code points; "\n\n" between paragraphs counts 2.
std::vector<std::string> splitChunks(std::string_view text, size_t max);

// First 16 bytes of SHA-256(model, 0x00, text) in lower-case hex.
std::string cacheKey(std::string_view model, std::string_view text);

}  // namespace starloom::translate
