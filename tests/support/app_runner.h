// The real executable with a temporary APPDATA and a BROWSER stub script that records every
// start (its arguments, environment and process id) and then sleeps like a browser window, or exits at once
// like a browser handing its window to one already running. Several runs may share one
// APPDATA (a second start of the same user).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace starloom::testing {

// Owns the APPDATA folder and the browser stub; shared by the runs of one test.
class AppHome {
 public:
  AppHome();
  ~AppHome();  // ends every stub still sleeping

  const std::filesystem::path& appdata() const { return tmp_.path(); }
  std::filesystem::path configDir() const { return appdata() / "Starloom"; }
  std::filesystem::path logPath() const { return configDir() / "app.log"; }
  std::filesystem::path stubPath() const { return appdata() / "browser-stub"; }
  std::string log() const { return readText(logPath()); }

  // From now on the stub exits at once (true) or sleeps (false, the default).
  void stubExitsAtOnce(bool on);
  // The argument lists of every stub start so far, oldest first.
  std::vector<std::vector<std::string>> browserCalls() const;
  // The environments of every stub start so far ("---" before each), as env printed them.
  std::string browserEnvironments() const;
  // The launch page the window opens, and the session token in it ("" when there is none).
  std::filesystem::path launchPage() const { return configDir() / "launch.html"; }
  std::string launchToken() const;
  std::vector<pid_t> browserPids() const;
  bool waitBrowserCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  TempDir tmp_;
};

// The session token in a text holding a page address ("...#t=<token>" or "...?t=<token>"), or "".
std::string tokenIn(const std::string& text);

class RunningApp {
 public:
  // Starts the program with APPDATA and HOME in home, BROWSER set to the stub, no DISPLAY;
  // env adds or, with "", removes variables; args follow the program's name.
  explicit RunningApp(AppHome& home, std::map<std::string, std::string> env = {}, std::vector<std::string> args = {});

  Process& process() { return *proc_; }
  // The base address from the log line "本地服务已启动: ..." (empty until it appears).
  std::string baseAddress() const;
  // The listening port of baseAddress(), or 0 before it is logged.
  int port() const;
  // The session token from the launch page.
  std::string token() const;
  bool waitLog(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) { return proc_->wait(limit); }

 private:
  AppHome& home_;
  std::unique_ptr<Process> proc_;
};

}  // namespace starloom::testing
