// Names the build fixes (CMakeLists.txt, compiled from a generated file): the application id
// names the window class as well as the desktop entry and icons that are installed with it.
#pragma once

namespace starloom::build {

extern const char* const AppID;
extern const char* const Version;
// "Starloom/<major>.<minor>", sent with every outbound request.
extern const char* const UserAgent;

}  // namespace starloom::build
