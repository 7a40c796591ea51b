/*
 * Builds chains of errors and searches them: Wrap stores the cause behind a shared pointer, and Is
 * follows those pointers, comparing identities by address.
 */
#include "base/error.h"

namespace base {

Error Wrap(Error cause, std::string_view prefix) {
  Error e;
  // The cause's text is read before the move below takes it away.
  e.message_ = std::string(prefix) + ": " + cause.message_;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error WrapAs(Error cause, std::string_view prefix, const ErrorId& id) {
  Error e = Wrap(std::move(cause), prefix);
  e.id_ = &id;
  return e;
}

bool Is(const Error& err, const ErrorId& id) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Id() == &id) return true;
  }
  return false;
}

}  // namespace base
