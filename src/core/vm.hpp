// The virtual machine: the procedure table of one pricing program, and the
// pricing of a demand against it.
//
// add_procedure (exclusive access) checks a procedure against the table and
// compiles it; execute (shared access, any number of threads at once) runs
// the compiled program from an entry procedure. core/compiler.hpp holds the
// compiled form, core/interpreter.hpp the interpreter.
//
// Results refer to text owned by the VM (names in annotations), so a result's
// annotation may be asked for only while the VM that produced it lives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/demand.hpp"
#include "core/internal_failure.hpp"
#include "core/procedures.hpp"
#include "core/result.hpp"
#include "core/trace.hpp"
#include "core/types.hpp"
#include "core/interpreter.hpp"

namespace vaskel {

struct VMError {
  enum class Kind : std::uint8_t { DuplicatedProcedure, MissingProcedure };
  Kind kind;
  ProcedureIndex index;
  friend bool operator==(const VMError&, const VMError&) = default;
};

// An entry procedure looked up once, for pricing many demands from it.
struct EntryPoint {
  std::uint32_t position;
};

// The calling thread's stack limit (see core/stack.hpp), looked up once for
// many executions. Use it only on the thread that made it.
class ThreadStack {
 public:
  ThreadStack() noexcept : limit_(detail::stack_limit()) {}
  std::uintptr_t limit() const noexcept { return limit_; }

 private:
  std::uintptr_t limit_;
};

template <VaskelTypes T>
class VM {
 public:
  VM() = default;
  // A hint: reserves room for up to `capacity` procedures, within reason.
  explicit VM(std::size_t capacity) {
    const std::size_t n = std::min<std::size_t>(capacity, kMaxReserve);
    program_.nodes.reserve(n);
    positions_.reserve(n);
  }
  // Copies are deep and independent of the original.
  VM(const VM&) = default;
  VM& operator=(const VM&) = default;
  VM(VM&&) = default;
  VM& operator=(VM&&) = default;

  bool has_procedure(ProcedureIndex index) const { return positions_.contains(index); }
  bool has_all_procedures(std::span<const ProcedureIndex> indexes) const {
    return std::all_of(indexes.begin(), indexes.end(), [&](ProcedureIndex i) { return has_procedure(i); });
  }
  std::size_t size() const noexcept { return program_.nodes.size(); }

  // The matrix procedure at `index`: its number of rows (nullopt when it is
  // no matrix), and its row i as the caller described it: conditions, then
  // variables, then defaults, each in cell order, and the result.
  std::optional<std::uint32_t> matrix_row_count(ProcedureIndex index) const {
    const auto ep = entry_point(index);
    if (!ep || program_.nodes[ep->position].op != detail::Op::Matrix) return std::nullopt;
    return program_.matrix_row_count(ep->position);
  }
  // `i` must be below matrix_row_count(index).
  MatrixRow<T> matrix_row(ProcedureIndex index, std::uint32_t i) const {
    return program_.matrix_row(entry_point(index)->position, i);
  }

  // Matrices added from now on with at least `rows` rows get an index; the
  // others are scanned row by row. Either way the answers are the same.
  void set_matrix_index_min_rows(std::uint32_t rows) noexcept { program_.matrix_index_min_rows = rows; }

  // nullopt on success. Refuses first a procedure naming an index not in the
  // table (MissingProcedure of the first one), then a taken index
  // (DuplicatedProcedure). On failure the table is unchanged.
  std::optional<VMError> add_procedure(ProcedureIndex index, Procedure<T> procedure) {
    return add_procedure(index, std::move(procedure), [] {});
  }
  // The same, calling `finish()` once the procedure is compiled, before it
  // joins the table: when finish throws, the table is left unchanged.
  template <class Finish>
  std::optional<VMError> add_procedure(ProcedureIndex index, Procedure<T> procedure, Finish&& finish);
  // A matrix procedure of the rows of `table`, compiled from them where they
  // are (the VM keeps no copy of them); otherwise as add_procedure.
  template <class Finish>
  std::optional<VMError> add_matrix_procedure(ProcedureIndex index, const MatrixTable<T>& table, Finish&& finish);

  std::optional<EntryPoint> entry_point(ProcedureIndex index) const {
    if (index < small_positions_.size()) {
      const std::uint32_t pos = small_positions_[index];
      if (pos == kAbsent) return std::nullopt;
      return EntryPoint{pos};
    }
    const auto it = positions_.find(index);
    if (it == positions_.end()) return std::nullopt;
    return EntryPoint{it->second};
  }

  // Prices one demand. Safe to call from many threads at once on one VM.
  // An entry not in the table yields Undefined "An error occurred". Throws
  // InternalFailure when the execution cannot finish (see internal_failure.hpp).
  template <class D>
    requires PriceDemand<D, T>
  ProcessResult execute(const D& demand, ProcedureIndex entry) const {
    const auto ep = entry_point(entry);
    if (!ep) return ProcessResult::annotated_undefined(Annotation::AnErrorOccurred);
    return execute(demand, *ep);
  }

  // `entry` must come from entry_point of this VM.
  template <class D>
    requires PriceDemand<D, T>
  ProcessResult execute(const D& demand, EntryPoint entry) const {
    return execute(demand, entry, ThreadStack{});
  }

  // The same, on the thread that made `stack`.
  template <class D>
    requires PriceDemand<D, T>
  ProcessResult execute(const D& demand, EntryPoint entry, const ThreadStack& stack) const {
    return execute_within(demand, entry, stack.limit());
  }

  // execute on the deep stack (core/stack.hpp), for a caller whose
  // execution threw detail::StackExhausted: the answer, or the failure, is
  // then the same whatever thread the caller is on. The callers catch it
  // where they catch failures already, so that the hot path has no handler
  // of its own.
  template <class D>
    requires PriceDemand<D, T>
  [[gnu::noinline, gnu::cold]] ProcessResult execute_deep(const D& demand, EntryPoint entry) const {
    ProcessResult r = ProcessResult::undefined();
    auto again = [&] { r = execute_within(demand, entry, detail::stack_limit()); };
    detail::on_deep_stack(again);
    return r;
  }

  // Prices one demand as execute does (the same result, bit for bit) and
  // keeps a trace of the steps, at most `cap` of them; the others are only
  // counted. Undefined "An error occurred" with no step for an entry not in
  // the table.
  template <class D>
    requires PriceDemand<D, T>
  std::pair<ProcessResult, Trace> explain(const D& demand, ProcedureIndex entry, std::size_t cap) const {
    const auto ep = entry_point(entry);
    if (!ep) return {ProcessResult::annotated_undefined(Annotation::AnErrorOccurred), Trace{}};
    auto explain_within = [&]() -> std::pair<ProcessResult, Trace> {
      detail::Process<T, D, Recorder<T>> process(program_, demand, detail::stack_limit(),
                                                 Recorder<T>(program_, notes_, cap));
      const ProcessResult r = process.run(ep->position, detail::Frame{nullptr, 0});
      if (detail::ResultAccess::is_signal(r)) [[unlikely]]
        detail::throw_internal_failure("A backtracking signal reached the top of the execution");
      return {r, std::move(process.tracer()).take()};
    };
    try {
      return explain_within();
    } catch (const detail::StackExhausted&) {
      std::pair<ProcessResult, Trace> out{ProcessResult::undefined(), Trace{}};
      auto again = [&] { out = explain_within(); };
      detail::on_deep_stack(again);  // as execute does
      return out;
    }
  }

  // Prices one demand as execute does (the same result, bit for bit) and
  // answers with it the last matrix row chosen on the path that produced it
  // (see ChosenRowTracer): null when none, else a row of compiled().rows.
  template <class D>
    requires PriceDemand<D, T>
  std::pair<ProcessResult, const detail::Row*> execute_chosen(const D& demand, EntryPoint entry,
                                                              const ThreadStack& stack) const {
    auto within = [&](std::uintptr_t limit) -> std::pair<ProcessResult, const detail::Row*> {
      detail::Process<T, D, ChosenRowTracer> process(program_, demand, limit);
      const ProcessResult r = process.run(entry.position, detail::Frame{nullptr, 0});
      if (detail::ResultAccess::is_signal(r)) [[unlikely]]
        detail::throw_internal_failure("A backtracking signal reached the top of the execution");
      return {r, process.tracer().chosen_row};
    };
    try {
      return within(stack.limit());
    } catch (const detail::StackExhausted&) {
      std::pair<ProcessResult, const detail::Row*> out{ProcessResult::undefined(), nullptr};
      auto again = [&] { out = within(detail::stack_limit()); };
      detail::on_deep_stack(again);  // as execute_deep does
      return out;
    }
  }

  // The keys of every attribute the program may read (its tests, look-ups
  // and formulas), sorted and unique: no other attribute of a demand can
  // change its price.
  std::vector<typename T::AttrKey> attributes_read() const
    requires std::totally_ordered<typename T::AttrKey>
  {
    std::vector<typename T::AttrKey> keys(program_.operands.keys.begin(), program_.operands.keys.end());
    for (const auto& ref : program_.attributes) keys.push_back(ref.key);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
  }

  // Names the procedure at `index` for explanations, replacing any name it
  // had; false (and nothing changes) when the table has no such procedure.
  // Names change no price.
  bool name_procedure(ProcedureIndex index, std::string name) {
    const auto ep = entry_point(index);
    if (!ep) return false;
    notes_.names.insert_or_assign(ep->position, std::move(name));
    return true;
  }
  // The names given, with their procedures' indexes, in the order the
  // procedures were added (one order for a program, whatever the order of
  // naming: what saves a program writes them so).
  std::vector<std::pair<ProcedureIndex, std::string>> procedure_names() const {
    std::vector<std::pair<std::uint32_t, const std::string*>> by_node;
    by_node.reserve(notes_.names.size());
    for (const auto& [node, name] : notes_.names) by_node.emplace_back(node, &name);
    std::sort(by_node.begin(), by_node.end());
    std::vector<std::pair<ProcedureIndex, std::string>> out;
    out.reserve(by_node.size());
    for (const auto& [node, name] : by_node) out.emplace_back(notes_.nodes[node].index, *name);
    return out;
  }

  // For reading a trace: the compiled program and what explaining knows of it.
  const detail::CompiledProgram<T>& compiled() const noexcept { return program_; }
  const ExplainNotes& notes() const noexcept { return notes_; }

 private:
  template <class D>
  ProcessResult execute_within(const D& demand, EntryPoint entry, std::uintptr_t limit) const {
    detail::Process<T, D, NoTracer> process(program_, demand, limit);
    const ProcessResult r = process.run(entry.position, detail::Frame{nullptr, 0});
    // Every signal is caught by the backtracking procedure that made the
    // level above 0 possible; one reaching this point is an engine fault.
    if (detail::ResultAccess::is_signal(r)) [[unlikely]]
      detail::throw_internal_failure("A backtracking signal reached the top of the execution");
    return r;
  }

  static constexpr std::size_t kMaxReserve = std::size_t{1} << 16;
  // Indexes below this are also kept in a plain array: looking an entry up
  // costs no hashing (programs are mostly numbered from small integers).
  static constexpr ProcedureIndex kSmallIndexes = 4096;
  static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

  // Enters the procedure that compile() notes and compiles (answering its
  // position) under `index`, unless the index is taken; see add_procedure.
  template <class Compile, class Finish>
  std::optional<VMError> insert(ProcedureIndex index, Compile&& compile, Finish&& finish);
  std::uint32_t position(ProcedureIndex i) const { return positions_.find(i)->second; }

  detail::CompiledProgram<T> program_;
  std::unordered_map<ProcedureIndex, std::uint32_t> positions_;
  std::vector<std::uint32_t> small_positions_;  // kAbsent where no procedure is
  ExplainNotes notes_;  // by node position, beside program_; last: pricing never reads it
};

// nullopt when every index the procedure names is in the table, else
// MissingProcedure of the first one missing, in the procedure's own order.
template <VaskelTypes T>
std::optional<VMError> vm_has_subprocedures(const Procedure<T>& procedure, const VM<T>& vm) {
  std::optional<VMError> missing;
  for_each_subprocedure(procedure, [&](ProcedureIndex i) {
    if (vm.has_procedure(i)) return true;
    missing = VMError{VMError::Kind::MissingProcedure, i};
    return false;
  });
  return missing;
}

template <VaskelTypes T>
template <class Finish>
std::optional<VMError> VM<T>::add_procedure(ProcedureIndex index, Procedure<T> procedure, Finish&& finish) {
  if (auto missing = vm_has_subprocedures(procedure, *this)) return missing;
  const auto at = [this](ProcedureIndex i) { return position(i); };
  return insert(
      index,
      [&] {
        notes_.add(index, procedure, at);
        return program_.add(std::move(procedure), at);
      },
      finish);
}

template <VaskelTypes T>
template <class Finish>
std::optional<VMError> VM<T>::add_matrix_procedure(ProcedureIndex index, const MatrixTable<T>& table,
                                                   Finish&& finish) {
  return insert(
      index,
      [&] {
        // A matrix's notes are those of any matrix: its index alone.
        notes_.add(index, Procedure<T>::Matrix(MatrixTable<T>()), [](ProcedureIndex) { return 0u; });
        return program_.add_matrix(table);
      },
      finish);
}

template <VaskelTypes T>
template <class Compile, class Finish>
std::optional<VMError> VM<T>::insert(ProcedureIndex index, Compile&& compile, Finish&& finish) {
  if (has_procedure(index)) return VMError{VMError::Kind::DuplicatedProcedure, index};
  const auto mark = program_.mark();
  const auto notes_mark = notes_.mark();
  try {
    const std::uint32_t pos = compile();
    finish();
    if (index < kSmallIndexes) {
      if (index >= small_positions_.size()) small_positions_.resize(index + 1, kAbsent);
      small_positions_[index] = pos;
    }
    try {
      positions_.emplace(index, pos);
    } catch (...) {
      if (index < kSmallIndexes) small_positions_[index] = kAbsent;
      throw;
    }
  } catch (...) {
    program_.rollback(mark);
    notes_.rollback(notes_mark);
    throw;
  }
  return std::nullopt;
}

}  // namespace vaskel
