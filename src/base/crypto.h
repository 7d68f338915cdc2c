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

// A published digest in the one form trusted ("sha256:" and 64 hex digits), lower-cased; ""
// for anything else.
std::string normalizeDigest(std::string_view digest);
// The 64 hex digits of a normalised digest ("" for "").
std::string_view digestHex(std::string_view digest);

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

// SHA-256 on a thread of its own, so that hashing a download overlaps receiving and writing
// it (on one thread the hash alone costs as much as the transfer on loopback). update() waits
// until the block before is hashed and returns while this one is: its bytes must stay
// unchanged until the next update() or finish(), so callers alternate two buffers.
class BackgroundSha256 {
 public:
  BackgroundSha256();
  ~BackgroundSha256();  // waits for the block in hand
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;
  void update(std::string_view data);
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
