#include "base/per_thread.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace starloom::base::detail {

std::uint32_t newThreadSlot(SlotDestroy destroy) {
  // x86-64 has one calling convention, so the plain function pointer is a valid callback.
  DWORD slot = FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(destroy));
  if (slot == FLS_OUT_OF_INDEXES) {
    // A process has over a hundred slots and this program takes a handful: running out is a
    // fault of the program, not a condition to carry on through.
    std::fputs("starloom: no fiber-local slot left\n", stderr);
    std::abort();
  }
  return slot;
}

void* threadSlot(std::uint32_t slot) { return FlsGetValue(slot); }

void setThreadSlot(std::uint32_t slot, void* value) { FlsSetValue(slot, value); }

}  // namespace starloom::base::detail
