// Windows text helpers: UTF-8 to and from the system's UTF-16, and the text of the calling
// thread's last error. Windows only.
#pragma once

#include <string>
#include <string_view>

namespace starloom::base {

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);
// FormatMessage's text for GetLastError(), or "error <code>".
std::string lastErrorText();

}  // namespace starloom::base
