// The program's single log: every line goes to app.log (CRLF endings) and to a ring of the
// last 400 lines handed out by the API. An absent Logger (Absent()) does nothing at all.
#pragma once

#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"

namespace starloom::logx {

inline constexpr size_t RingSize = 400;
inline constexpr std::uintmax_t RotateBytes = 5242880;

class Logger {
 public:
  // Creates the folder (0700), rotates a file of RotateBytes or more to path + ".1",
  // and opens the file for appending (0600).
  static base::Result<std::shared_ptr<Logger>> Open(const std::filesystem::path& path);
  // The logger used when the file cannot be opened: every call is a no-op.
  static std::shared_ptr<Logger> Absent();

  ~Logger();

  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... args) {
    if (!absent_) write("INFO", fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... args) {
    if (!absent_) write("ERROR", fmt::format(f, std::forward<A>(args)...));
  }

  std::vector<std::string> Lines() const;
  const std::filesystem::path& Path() const { return path_; }
  void Close();

  // The INFO function handed to other subsystems.
  base::LogFn infoFn();

  // Texts that never reach the file or the ring (the token, the AI key, a proxy password),
  // asked for on every line so that changed settings count at once; each appears as "***".
  // source must not log.
  void SetSecrets(std::function<std::vector<std::string>()> source);

 private:
  Logger() = default;
  void write(std::string_view level, std::string_view msg);

  bool absent_ = false;            // constant after creation
  std::filesystem::path path_;     // constant after creation
  mutable std::mutex mu_;
  int fd_ = -1;                    // guarded by mu_; -1 after Close
  std::deque<std::string> ring_;   // guarded by mu_; oldest first
  mutable std::mutex secretsMu_;   // never held with mu_
  std::function<std::vector<std::string>()> secrets_;  // guarded by secretsMu_
};

// msg as one log line: every secret (of four bytes or more) replaced by "***", and control
// characters escaped (\r, \n, \t, \xNN), so that outside text cannot start a line of its own.
std::string sanitizeLine(std::string_view msg, const std::vector<std::string>& secrets);

}  // namespace starloom::logx
