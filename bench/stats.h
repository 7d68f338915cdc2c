// Small statistics shared by the benchmarks.
#pragma once

#include <algorithm>
#include <vector>

namespace starloom::bench {

// The upper median; 0 for no values.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace starloom::bench
