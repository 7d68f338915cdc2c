#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/crypto.h"

namespace starloom::base {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

bool randomBytes(unsigned char* buf, size_t n) { return RAND_bytes(buf, static_cast<int>(n)) == 1; }

}  // namespace starloom::base
