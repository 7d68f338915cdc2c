// SHA-256 and the system's secure random source: OpenSSL on Linux, CNG on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace starloom::base {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view data);
// False when the random source fails; buf is then not to be used.
bool randomBytes(unsigned char* buf, size_t n);
// Compares without an early exit, so the time taken does not tell how much matched.
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace starloom::base
