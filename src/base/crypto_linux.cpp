#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/crypto.h"

namespace starloom::base {

// EVP picks the CPU's SHA instructions where present.
struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : s_(std::make_unique<State>()) { EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(s_->ctx, data.data(), data.size()); }

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(s_->ctx, d.data(), &n);
  return d;
}

bool randomBytes(unsigned char* buf, size_t n) { return RAND_bytes(buf, static_cast<int>(n)) == 1; }

}  // namespace starloom::base
