#include <windows.h>
#include <bcrypt.h>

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

Sha256Digest sha256(std::string_view data) {
  Sha256Digest d{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  BCRYPT_ALG_HANDLE alg = sha256Provider();
  // Without a provider the digest stays zero, which no caller can mistake for a match of
  // real content; every Windows version the program runs on has SHA-256.
  if (!alg || !BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) return d;
  BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), 0);
  BCryptFinishHash(hash, d.data(), static_cast<ULONG>(d.size()), 0);
  BCryptDestroyHash(hash);
  return d;
}

bool randomBytes(unsigned char* buf, size_t n) {
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, buf, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace starloom::base
