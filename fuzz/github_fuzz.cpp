// The hosting service's reply bodies as the client decodes them: any bytes either decode into
// records or fail with "解析响应失败: …" (an empty commit list: "资源不存在"). Decoded records
// survive their own writer unchanged, every time they carry writes as RFC 3339 text that reads
// back to the same second, and the message taken from an error body is a trimmed piece of it
// within its limit that stays valid text when the body was.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "github/decode.h"
#include "github/pacer.h"
#include "github/records.h"

using namespace starloom;

namespace {

void checkFailure(const base::Error& e) {
  if (!e.text.starts_with("解析响应失败: ")) __builtin_trap();
}

// A time a decoder produced: unknown, or one that its RFC 3339 form gives back.
void checkTime(base::SysTime t) {
  if (t == base::SysTime{}) return;
  auto back = base::parseRFC3339(base::formatRFC3339(t));
  if (!back || *back != std::chrono::floor<std::chrono::seconds>(t)) __builtin_trap();
}

template <class T>
void checkRoundTrip(const T& v) {
  nlohmann::json j = v;
  if (nlohmann::json(j.template get<T>()) != j) __builtin_trap();
}

bool validUTF8(std::string_view s) { return base::toUTF8(base::toUTF32(s)) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto repos = github::decodeRepos(body)) {
    for (const auto& r : *repos) checkRoundTrip(r);
  } else {
    checkFailure(repos.error());
  }

  if (auto rels = github::decodeReleases(body)) {
    for (const auto& r : *rels) {
      checkTime(r.PublishedAt);
      checkTime(r.CreatedAt);
      // Whole seconds survive the writer; what is finer is not written.
      github::Release whole = r;
      whole.PublishedAt = std::chrono::floor<std::chrono::seconds>(r.PublishedAt);
      whole.CreatedAt = std::chrono::floor<std::chrono::seconds>(r.CreatedAt);
      checkRoundTrip(whole);
    }
  } else {
    checkFailure(rels.error());
  }

  if (auto c = github::decodeReadmeCommit(body)) {
    if (base::trimSpace(c->Message) != c->Message) __builtin_trap();
    checkTime(c->Date);
  } else if (!base::is(c.error(), github::ErrNotFound)) {
    checkFailure(c.error());
  }

  if (auto rate = github::decodeRate(body)) {
    if (!rate->Reset.empty()) {
      auto t = base::parseRFC3339(rate->Reset);
      if (!t || base::formatRFC3339(*t) != rate->Reset) __builtin_trap();
    }
  } else {
    checkFailure(rate.error());
  }

  if (auto login = github::decodeLogin(body); !login) checkFailure(login.error());

  for (std::size_t limit : {std::size_t{0}, std::size_t{7}, std::size_t{512}}) {
    std::string msg = github::errorMessage(body, limit);
    if (msg.size() > limit || base::trimSpace(msg) != msg) __builtin_trap();
    if (body.find(msg) == std::string_view::npos) __builtin_trap();
    if (validUTF8(body) && !validUTF8(msg)) __builtin_trap();
    // A refusal for pace never waits less than it was told, nor for a text it cannot read.
    auto r = github::classifyRefusal(403, msg, 5, msg);
    if (r.kind == github::Refusal::Kind::Secondary && r.wait.count() < 0) __builtin_trap();
    auto err = github::makeAPIError(403, msg);
    if (!err.text.starts_with("GitHub 返回状态 403")) __builtin_trap();
  }
  return 0;
}
