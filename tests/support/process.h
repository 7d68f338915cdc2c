// Runs the real executable (or any program) as a child process for integration tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace starloom::testing {

class Process {
 public:
  // Starts argv[0] with the current environment plus env (a value of "" unsets the name).
  // Standard output and error go to files in outDir.
  Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& outDir);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status (128 + signal for a killed process), or nothing after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  std::string stdoutText() const;
  std::string stderrText() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// The program under test, started with APPDATA=<dir> and the given extra environment.
struct AppRun {
  std::filesystem::path appdata;                 // the APPDATA folder
  std::filesystem::path configDir() const { return appdata / "Starloom"; }
  std::filesystem::path logPath() const { return configDir() / "app.log"; }
};

}  // namespace starloom::testing
