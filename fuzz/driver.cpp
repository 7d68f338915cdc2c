// A deterministic mutation fuzzer for targets written against the libFuzzer entry point.
// The toolchain here (g++) has no libFuzzer, so this driver replays the seed corpus, then
// mutates seeds with a fixed-seed generator for a bounded time, under ASan/UBSan. An input
// that crashes is written to the crash folder so it can be kept as a regression seed.
//
//   fuzz_<name> <corpus-dir> [seconds] [crash-dir]
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

namespace {

std::string current;  // the input being run, written out when the process dies
std::string crashPath;

void dumpCurrent() {
  if (crashPath.empty()) return;
  FILE* f = std::fopen(crashPath.c_str(), "wb");
  if (!f) return;
  std::fwrite(current.data(), 1, current.size(), f);
  std::fclose(f);
  std::fprintf(stderr, "\ncrashing input written to %s (%zu bytes)\n", crashPath.c_str(), current.size());
}

void onSignal(int sig) {
  dumpCurrent();
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Tokens that reach deeper into text formats than random bytes do.
const std::vector<std::string> dictionary = {
    "{", "}", "[", "]", "\"", ":", ",", "null", "true", "false", "0", "-1", "1e999",
    "18446744073709551616", "\\u0000", "\\ud800", "\"\"", "://", "http://", "https://",
    "socks5://", "[::1]", "%00", "%2e%2e/", "../", "\xef\xbf\xbd", "\xff", "\r\n", "\x00",
    "x64", "arm64", "windows", "linux", "darwin", ".exe", ".tar.gz", ".AppImage", "@", "#",
};

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  std::string mutate(std::string s, const std::vector<std::string>& corpus) {
    int rounds = 1 + static_cast<int>(pick(4));
    for (int r = 0; r < rounds; ++r) {
      switch (pick(8)) {
        case 0:  // flip a bit
          if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
          break;
        case 1:  // replace a byte
          if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
          break;
        case 2:  // insert a byte
          s.insert(s.begin() + static_cast<long>(pick(s.size() + 1)), static_cast<char>(pick(256)));
          break;
        case 3:  // delete a range
          if (!s.empty()) {
            size_t at = pick(s.size());
            s.erase(at, 1 + pick(std::min<size_t>(16, s.size() - at)));
          }
          break;
        case 4:  // duplicate a range
          if (!s.empty() && s.size() < 1 << 20) {
            size_t at = pick(s.size());
            size_t n = 1 + pick(std::min<size_t>(64, s.size() - at));
            s.insert(pick(s.size() + 1), s.substr(at, n));
          }
          break;
        case 5:  // insert a dictionary token
          s.insert(pick(s.size() + 1), dictionary[pick(dictionary.size())]);
          break;
        case 6:  // splice with another seed
          if (!corpus.empty()) {
            const std::string& o = corpus[pick(corpus.size())];
            size_t cut = pick(s.size() + 1);
            size_t from = pick(o.size() + 1);
            s = s.substr(0, cut) + o.substr(from);
          }
          break;
        case 7:  // truncate
          s.resize(pick(s.size() + 1));
          break;
      }
    }
    return s;
  }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
  std::mt19937_64 rng_;
};

void run(const std::string& input) {
  current = input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(current.data()), current.size());
}

}  // namespace

// A failed UBSan check ends the process without the death callback; aborting instead lets the
// signal handler keep the input.
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1:print_stacktrace=1"; }

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir> [seconds] [crash-dir]\n", argv[0]);
    return 2;
  }
  fs::path corpusDir = argv[1];
  double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  fs::path crashDir = argc > 3 ? fs::path(argv[3]) : fs::path(".");
  crashPath = (crashDir / ("crash-" + fs::path(argv[0]).filename().string())).string();

  __sanitizer_set_death_callback(dumpCurrent);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) signal(sig, onSignal);
  std::set_terminate([] {
    dumpCurrent();
    std::abort();
  });

  std::vector<std::string> corpus;
  std::error_code ec;
  if (fs::is_directory(corpusDir, ec)) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(corpusDir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) corpus.push_back(readAll(f));
  }
  if (corpus.empty()) corpus.push_back("");

  // Every seed first: kept crashers are regression tests.
  for (const auto& s : corpus) run(s);

  Mutator m(0x5eed);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 256; ++i, ++runs) run(m.mutate(corpus[runs % corpus.size()], corpus));
  }
  std::printf("%s: %zu seeds, %llu mutated runs, no crash\n", fs::path(argv[0]).filename().c_str(),
              corpus.size(), static_cast<unsigned long long>(runs));
  return 0;
}
