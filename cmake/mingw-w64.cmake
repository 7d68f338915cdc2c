# Cross build for Windows x86-64 with Debian's MinGW-w64 (posix threads); the unit tests run
# under Wine. The third-party prefix (scripts/win-deps) is the only place libraries and
# headers are looked up: the host's /usr/include and /usr/lib are never seen.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SLM_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${SLM_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SLM_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${SLM_MINGW}-windres)
set(CMAKE_OBJDUMP ${SLM_MINGW}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${SLM_MINGW} ${SLM_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(SLM_WINE NAMES wine wine64)
set(CMAKE_CROSSCOMPILING_EMULATOR ${SLM_WINE})
