// SHA-256 and the system's secure random source: OpenSSL on Linux, CNG on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace starloom::base {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view data);
// Lower-case hex of a digest.
std::string digestHex(const Sha256Digest& d);

// SHA-256 over data that arrives in pieces (a download as it is written).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view data);
  // The digest of everything given so far; the hasher is spent afterwards.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// False when the random source fails; buf is then not to be used.
bool randomBytes(unsigned char* buf, size_t n);
// Compares without an early exit, so the time taken does not tell how much matched.
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace starloom::base
