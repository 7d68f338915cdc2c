// Where a benchmark writes its large files: SLM_BENCH_DIR, else /dev/shm (so that the disk is
// not what is measured), else the temporary folder.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace starloom::bench {

inline std::filesystem::path scratchDir() {
  if (const char* d = std::getenv("SLM_BENCH_DIR"); d && *d) return d;
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

}  // namespace starloom::bench
