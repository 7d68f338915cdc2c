// Running a helper program to completion: an argument vector (never a shell), extra
// environment entries, standard output collected, a time limit after which the program
// (and on POSIX its whole process group) is killed. No console window on Windows.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace starloom::base {

struct ProcessOutput {
  std::string out;        // standard output, at most 1 MiB
  int status = -1;        // exit status; -1 when ended by a signal or killed
  bool timedOut = false;  // the limit ran out and the program was killed
};

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// argv[0] is the program's path. Extra entries replace inherited ones of the same name.
// An error only when the program could not be started.
Result<ProcessOutput> runCaptured(const std::vector<std::string>& argv, const EnvEntries& extraEnv,
                                  std::chrono::milliseconds limit);

// The first regular, executable file called name in the folders of PATH.
std::optional<std::filesystem::path> findExecutable(std::string_view name);

// The command line CreateProcess expects for argv, quoted so that the usual argument
// parser of the started program gets argv back unchanged.
std::string windowsCommandLine(const std::vector<std::string>& argv);

// Lowers the calling thread's scheduling priority, for work that must not hold up the rest of
// the program (a failure leaves the priority as it was).
void lowerThisThreadPriority();

}  // namespace starloom::base
