// The launch page: a small owner-only file in the configuration folder whose only job is to
// send the browser on to the page address with the session token in the fragment. The window
// (and the default-browser fall-back) opens this file, so the token never appears in a
// command line or an environment, which other local users can read; the fragment never
// leaves the browser, and the page drops it from its address once read.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace starloom::app {

inline constexpr const char* LaunchFileName = "launch.html";

// "http://127.0.0.1:17653/#t=<token>".
std::string launchTarget(const std::string& base, const std::string& token);
// The page that replaces itself with target at once.
std::string launchPageHTML(const std::string& target);
// Puts a fresh launch page for target at file (replacing any earlier one) and returns the
// file's address for the browser.
base::Result<std::string> writeLaunchPage(const std::filesystem::path& file, const std::string& target);

// ---- platform parts ----

// Takes group and other rights off an existing folder (0700). Windows: nothing to do, the
// user's application-data folder is private through its inherited access list.
base::Result<void> restrictToOwner(const std::filesystem::path& dir);
// Writes data to a temporary file beside path, created exclusively and owner-only, syncs it
// and renames it over path; the temporary file is removed on any failure.
base::Result<void> writePrivateFile(const std::filesystem::path& path, std::string_view data);

}  // namespace starloom::app
