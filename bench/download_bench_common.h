// What the download benchmarks share: where their large files go and the digest of the body the
// test file server generates.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "support/file_server.h"

namespace starloom::bench {

// SLM_BENCH_DIR, else /dev/shm (so that the disk is not what is measured), else the temporary
// folder.
inline std::filesystem::path scratchDir() {
  if (const char* d = std::getenv("SLM_BENCH_DIR"); d && *d) return d;
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// The published form, "sha256:<hex>", of the digest of a generated body of size bytes (a whole
// number of pattern periods).
inline std::string generatedBodyDigest(std::uint64_t size) {
  base::Sha256 h;
  std::string block(testsupport::PatternPeriod, '\0');
  for (std::uint64_t i = 0; i < block.size(); ++i) block[i] = testsupport::patternByte(i);
  for (std::uint64_t done = 0; done < size; done += block.size()) h.update(block);
  return "sha256:" + base::digestHex(h.finish());
}

}  // namespace starloom::bench
