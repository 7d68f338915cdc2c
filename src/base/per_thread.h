// One object per thread, made on first use in that thread and destroyed when the thread ends.
//
// Why not a plain `thread_local` with a destructor: in the Windows build (MinGW-w64, emulated
// TLS) a thread's TLS block is freed and its thread_local destructors are run by two thread-exit
// hooks in no fixed order, so a destructor can run on freed memory; it crashed worker threads
// at exit under Wine now and then. There the object lives behind a fiber-local slot whose
// callback destroys it; elsewhere it is a plain thread_local. A thread_local that is trivially
// destructible (a bool, a raw pointer) is safe everywhere and needs none of this.
#pragma once

#include <cstdint>

namespace starloom::base {

namespace detail {
using SlotDestroy = void (*)(void*);
// Windows only: a fiber-local slot whose callback runs destroy on the value at thread exit.
std::uint32_t newThreadSlot(SlotDestroy destroy);
void* threadSlot(std::uint32_t slot);
void setThreadSlot(std::uint32_t slot, void* value);
}  // namespace detail

// One T per thread and per type: give each use its own type.
template <class T>
T& perThread() {
#ifdef _WIN32
  static const std::uint32_t slot = detail::newThreadSlot([](void* p) { delete static_cast<T*>(p); });
  if (void* p = detail::threadSlot(slot)) return *static_cast<T*>(p);
  T* made = new T();
  detail::setThreadSlot(slot, made);
  return *made;
#else
  thread_local T value;
  return value;
#endif
}

}  // namespace starloom::base
