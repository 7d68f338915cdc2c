// Starting a child on Linux the one way this program does: no inherited descriptors, quiet
// standard streams unless output is captured, default signal handling and mask, and a process
// group of its own (so a terminal's interrupt or a timeout reaches only that child and what it
// started).
#pragma once

#include <sys/types.h>

namespace starloom::base {

// posix_spawn of argv[0]; stdoutFd is dup'ed onto the child's standard output, -1 for
// /dev/null. Returns 0 or the error number.
int spawnIsolated(pid_t* pid, char* const argv[], char* const envp[], int stdoutFd);

}  // namespace starloom::base
