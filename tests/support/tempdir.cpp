#include "support/tempdir.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include "base/winstr.h"
#endif

namespace starloom::testing {

TempDir::TempDir() {
#ifdef _WIN32
  std::random_device rd;
  for (int i = 0; i < 100 && path_.empty(); ++i) {
    auto p = std::filesystem::temp_directory_path() / ("slm-test-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) path_ = p;
  }
  if (path_.empty()) throw std::runtime_error("cannot create a temporary folder");
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / "slm-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {
void setEnv(const std::string& name, const char* value) {
#ifdef _WIN32
  // Also changes the process environment that started programs inherit; "" removes.
  ::_wputenv_s(base::widen(name).c_str(), value ? base::widen(value).c_str() : L"");
#else
  if (value) ::setenv(name.c_str(), value, 1);
  else ::unsetenv(name.c_str());
#endif
}
}  // namespace

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = v;
  }
  setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, had_ ? old_.c_str() : nullptr); }

std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace starloom::testing
