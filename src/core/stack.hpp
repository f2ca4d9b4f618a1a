// A guard against running out of stack in the recursive interpreter.
//
// Each procedure execution compares its frame address with the lowest address
// it may use on this thread (stacks grow down on the platforms we support).
// The limit is found once per thread and cached; an execution reads it once
// and carries it along, so the check per procedure is one compare.
//
// Whether a demand is too deep must not depend on the thread that prices it
// (a caller's thread, a worker, with stacks of any size). So an execution
// that runs out of its thread's stack is run again on a thread of its own
// with a deep stack, the same for every caller (on_deep_stack): a demand
// prices the same everywhere, or fails the same everywhere when even that
// stack cannot hold it. Workers may then keep small stacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/internal_failure.hpp"

namespace vaskel::detail {

// Room kept free below the limit: enough to unwind, to run the failure path
// and, on a foreign thread, to return to its caller.
inline constexpr std::size_t kStackReserve = 256 * 1024;

// The lowest frame address an execution may reach on the calling thread, or 0
// when the thread's stack cannot be determined (then there is no guard).
std::uintptr_t stack_limit() noexcept;

// What throw_stack_exhausted throws: an InternalFailure, which an execution
// answers by moving to a deep stack first.
struct StackExhausted : InternalFailure {
  using InternalFailure::InternalFailure;
};

[[noreturn]] void throw_stack_exhausted();

// The stack of the thread deep executions move to: a quarter of the address
// space the process may still map, at most.
inline constexpr std::size_t kDeepStackBytes = std::size_t{256} << 20;

// The bytes of address space the process may still map under RLIMIT_AS
// (SIZE_MAX without a limit).
std::size_t address_space_left() noexcept;

// Runs fn(arg) on a new thread with the deep stack and waits for it,
// rethrowing what it threw. While it waits, the calling thread's canceller
// (core/cancel.hpp) is asked every few milliseconds, and the deep thread
// stops when it says so. Called on the deep thread itself (or when no such
// thread can be made), throws the stack-exhausted failure.
void on_deep_stack(void (*fn)(void*), void* arg);
template <class F>
void on_deep_stack(F& f) {
  on_deep_stack([](void* a) { (*static_cast<F*>(a))(); }, &f);
}

}  // namespace vaskel::detail
