// One instance per user: a start probes the fixed port range for a running instance (its
// /api/ping identity), wakes it and leaves, or listens on the first free port. Also the
// per-run session token.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"
#include "server/http_server.h"

namespace starloom::app {

// Returned by listenOrWake when a running instance was found and woken.
extern const base::Error errAlreadyRunning;

struct PortRange {
  int first = 17653;
  int last = 17664;
};

// The session token: 16 bytes from the system's secure random source as 32 lowercase hex
// digits. Never falls back to anything predictable: when no secure source works it fails.
base::Result<std::string> randomToken();
// The same with the sources given (each fills the buffer, true on success).
using RandomSource = std::function<bool(unsigned char* buf, size_t len)>;
base::Result<std::string> randomTokenFrom(const RandomSource& primary, const RandomSource& fallback);

// Returned by claimFolder when another process holds the folder and no instance answers.
extern const base::Error errFolderBusy;

inline constexpr const char* LockFileName = "instance.lock";

// The configuration folder belongs to one running program, whatever the network does: its
// lock file is held for the life of the process. When another process holds it, that one is
// the instance (perhaps still starting): the port range is probed until it answers and is
// woken (errAlreadyRunning), or, after limit, errFolderBusy. Other errors are the lock file's.
base::Result<void> claimFolder(const std::filesystem::path& dir, PortRange range = {},
                               std::chrono::milliseconds limit = std::chrono::seconds(15));

// A listening socket on 127.0.0.1 (the first free port of the range, else any free port), or
// errAlreadyRunning after waking the instance found, or the last listening error.
base::Result<server::socket_t> listenOrWake(PortRange range = {});

// True when the program answers /api/ping at "127.0.0.1:<port>" within limit (never through a
// proxy); the status code does not matter, only {"app": "Starloom"}.
bool probeExisting(const std::string& addr, std::chrono::milliseconds limit = std::chrono::milliseconds(400));
// POST /api/wake with an empty JSON body; every failure is ignored.
void wakeExisting(const std::string& addr, std::chrono::milliseconds limit = std::chrono::seconds(2));

// "http://127.0.0.1:17653" and "http://127.0.0.1:17653/?t=<token>".
std::string baseAddress(const std::string& socketAddr);
std::string pageAddress(const std::string& base, const std::string& token);

}  // namespace starloom::app
