// A guard against running out of stack in the recursive interpreter.
//
// Each procedure execution compares its frame address with the lowest address
// it may use on this thread (stacks grow down on the platforms we support).
// The limit is found once per thread and cached; an execution reads it once
// and carries it along, so the check per procedure is one compare.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vaskel::detail {

// Room kept free below the limit: enough to unwind, to run the failure path
// and, on a foreign thread, to return to its caller.
inline constexpr std::size_t kStackReserve = 256 * 1024;

// The lowest frame address an execution may reach on the calling thread, or 0
// when the thread's stack cannot be determined (then there is no guard).
std::uintptr_t stack_limit() noexcept;

[[noreturn]] void throw_stack_exhausted();

}  // namespace vaskel::detail
