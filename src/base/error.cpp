#include "base/error.h"

namespace starloom::base {

namespace {
const char canceledTag = 0;
const char deadlineTag = 0;
}  // namespace

const Error Canceled = makeSentinel("context canceled", &canceledTag);
const Error DeadlineExceeded = makeSentinel("context deadline exceeded", &deadlineTag);

Error wrap(std::string prefix, Error cause) {
  Error e;
  e.text = std::move(prefix) + ": " + cause.text;
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error makeSentinel(std::string text, const void* tag) {
  Error e{std::move(text)};
  e.kind = tag;
  return e;
}

bool is(const Error& e, const Error& sentinel) {
  if (sentinel.kind == nullptr) return false;
  for (const Error* cur = &e; cur != nullptr; cur = cur->cause.get()) {
    if (cur->kind == sentinel.kind) return true;
  }
  return false;
}

}  // namespace starloom::base
