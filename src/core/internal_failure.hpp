// The one way an execution ends without a result: a violated internal
// invariant (more than 255 nested backtracking levels, a backtracking signal
// reaching the top) or a program nested too deeply for the thread's stack.
// It ends only the execution that raised it; the VM is unchanged.
#pragma once

#include <stdexcept>

namespace vaskel {

struct InternalFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace detail {

// Throws InternalFailure(what). Out of line, so that the rare failure path
// adds one call, not an exception's construction, to the hot code that checks.
[[noreturn]] void throw_internal_failure(const char* what);

}  // namespace detail

}  // namespace vaskel
