#include "support/app_runner.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace starloom::testing {

namespace fs = std::filesystem;

AppHome::AppHome() {
  const fs::path dir = appdata();
  std::ofstream(stubPath()) << "#!/bin/sh\n"
                            << "d='" << dir.string() << "'\n"
                            << "{ echo '---'; for a in \"$@\"; do echo \"$a\"; done; } >> \"$d/browser-args\"\n"
                            << "{ echo '---'; env; } >> \"$d/browser-env\"\n"
                            << "echo $$ >> \"$d/browser-pids\"\n"
                            << "[ -f \"$d/browser-exit\" ] && exit 0\n"
                            << "exec sleep 600\n";
  fs::permissions(stubPath(), fs::perms::owner_all);
}

AppHome::~AppHome() {
  for (pid_t pid : browserPids()) ::kill(pid, SIGKILL);
}

void AppHome::stubExitsAtOnce(bool on) {
  if (on) std::ofstream(appdata() / "browser-exit") << "1\n";
  else fs::remove(appdata() / "browser-exit");
}

std::vector<std::vector<std::string>> AppHome::browserCalls() const {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(readText(appdata() / "browser-args"));
  std::string line;
  while (std::getline(in, line)) {
    if (line == "---") calls.emplace_back();
    else if (!calls.empty()) calls.back().push_back(line);
  }
  return calls;
}

std::string AppHome::browserEnvironments() const { return readText(appdata() / "browser-env"); }

std::string AppHome::launchToken() const { return tokenIn(readText(launchPage())); }

std::vector<pid_t> AppHome::browserPids() const {
  std::vector<pid_t> pids;
  std::istringstream in(readText(appdata() / "browser-pids"));
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

bool AppHome::waitBrowserCalls(size_t n, std::chrono::milliseconds limit) const {
  // A call counts once its process id is written, that is after all its arguments.
  return eventually([&] { return browserPids().size() >= n; }, limit);
}

RunningApp::RunningApp(AppHome& home, std::map<std::string, std::string> env, std::vector<std::string> args)
    : home_(home) {
  std::map<std::string, std::string> all = {
      {"APPDATA", home.appdata().string()}, {"HOME", home.appdata().string()},
      {"BROWSER", home.stubPath().string()}, {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},               {"SLM_API_BASE", ""},
  };
  for (auto& [k, v] : env) all[k] = v;
  args.insert(args.begin(), SLM_BINARY);
  proc_ = std::make_unique<Process>(std::move(args), all, home.appdata());
}

std::string RunningApp::baseAddress() const {
  static const std::string marker = "本地服务已启动: ";
  std::string log = home_.log();
  auto pos = log.rfind(marker);
  if (pos == std::string::npos) return "";
  auto end = log.find_first_of("\r\n", pos);
  return log.substr(pos + marker.size(), end - pos - marker.size());
}

int RunningApp::port() const {
  std::string base = baseAddress();
  auto colon = base.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(base.c_str() + colon + 1);
}

std::string RunningApp::token() const { return home_.launchToken(); }

std::string tokenIn(const std::string& text) {
  static const std::regex token("[#?]t=([0-9a-f]+)");
  std::smatch m;
  return std::regex_search(text, m, token) ? m[1].str() : "";
}

bool RunningApp::waitLog(const std::string& needle, std::chrono::milliseconds limit) const {
  return eventually([&] { return home_.log().find(needle) != std::string::npos; }, limit);
}

}  // namespace starloom::testing
