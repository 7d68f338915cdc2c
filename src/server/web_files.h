// Front-end files carried inside the executable (generated from web/ at build time).
#pragma once

#include <string_view>
#include <vector>

namespace starloom::server {

struct WebFile {
  std::string_view name;  // file name, e.g. "app.js"
  std::string_view data;
};

const std::vector<WebFile>& webFiles();

}  // namespace starloom::server
