/*
 * Turns a failure message into a thrown exception.
 */
#include "core/internal_failure.hpp"

namespace vaskel::detail {

// The exception copies `what`, which must not be null.
void throw_internal_failure(const char* what) { throw InternalFailure(what); }

}  // namespace vaskel::detail
