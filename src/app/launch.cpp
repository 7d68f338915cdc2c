#include "app/launch.h"

#include <nlohmann/json.hpp>

#include "window/window.h"

namespace starloom::app {

namespace {

// A JavaScript string literal that cannot end the script element it sits in.
std::string scriptString(std::string_view s) {
  std::string lit = nlohmann::json(std::string(s)).dump();
  std::string out;
  for (char c : lit) {
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

}  // namespace

std::string launchTarget(const std::string& base, const std::string& token) { return base + "/#t=" + token; }

std::string launchPageHTML(const std::string& target) {
  // location.replace keeps this file out of the window's history, so Back never returns to it.
  // A file:// page is not under the served page's Content-Security-Policy.
  return "<!doctype html>\n"
         "<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<title>Starloom</title>\n"
         "<script>location.replace(" +
         scriptString(target) +
         ");</script>\n"
         "</head><body></body></html>\n";
}

base::Result<std::string> writeLaunchPage(const std::filesystem::path& file, const std::string& target) {
  if (auto r = writePrivateFile(file, launchPageHTML(target)); !r) return base::fail(r.error());
  return window::fileURI(file);
}

}  // namespace starloom::app
