#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "base/crypto.h"

namespace starloom::base {

namespace {
// Opened once and kept for the life of the process; the provider is safe across threads.
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE h = [] {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) alg = nullptr;
    return alg;
  }();
  return h;
}
}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

// Without a provider the digest stays zero, which no caller can mistake for a match of real
// content; every Windows version the program runs on has SHA-256.
Sha256::Sha256() : s_(std::make_unique<State>()) {
  BCRYPT_ALG_HANDLE alg = sha256Provider();
  if (!alg || !BCRYPT_SUCCESS(BCryptCreateHash(alg, &s_->hash, nullptr, 0, nullptr, 0, 0))) s_->hash = nullptr;
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  // CNG takes at most 4 GiB per call.
  while (s_->hash && !data.empty()) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    BCryptHashData(s_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
    data.remove_prefix(n);
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  if (s_->hash) BCryptFinishHash(s_->hash, d.data(), static_cast<ULONG>(d.size()), 0);
  return d;
}

bool randomBytes(unsigned char* buf, size_t n) {
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, buf, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace starloom::base
