// What a program reads (Program.inputs), what can be said of it without a
// demand (Program.check), and the check of a table's columns against what
// it reads (Program.execute_table's `check`).
//
// The analysis is the engine's (core/program_inputs.hpp), run over the
// procedures the program's log keeps; a program keeps its inputs once
// computed, until a procedure is added, so that a table's check costs a
// look-up and a pass over its columns, never over its rows.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/program_inputs.hpp"
#include "support/values.hpp"
#include "ext/binding.hpp"

namespace vaskel::ext {

struct ProgramRecord;
class TableReader;

// A program's inputs, computed once for a given number of procedures. A
// copy of a program shares them (its log is the same).
class InputsCache {
 public:
  InputsCache() = default;
  InputsCache(const InputsCache& other) { *this = other; }
  InputsCache& operator=(const InputsCache& other) {
    if (this == &other) return *this;
    std::shared_ptr<const ProgramInputs> inputs;
    std::uint64_t count;
    {
      const std::lock_guard lock(other.mu_);
      inputs = other.inputs_;
      count = other.count_;
    }
    const std::lock_guard lock(mu_);
    inputs_ = std::move(inputs);
    count_ = count;
    return *this;
  }

  // Whether the inputs kept are those of a program of `count` procedures
  // (an empty program's are known: nothing).
  bool current(std::uint64_t count) const {
    const std::lock_guard lock(mu_);
    return count_ == count && (inputs_ || count == 0);
  }

  // A procedure joined a program of `count` procedures, whose inputs are
  // kept: they gain `added`. Otherwise (or without memory) they are made
  // again when next asked for.
  void advance(std::uint64_t count, ProgramInputs&& added) noexcept {
    const std::lock_guard lock(mu_);
    if (count_ != count || (!inputs_ && count != 0)) return;
    try {
      // Changed in place when no call holds them (none can take them meanwhile: that takes the lock).
      std::shared_ptr<ProgramInputs> next = inputs_.use_count() == 1
                                                ? std::const_pointer_cast<ProgramInputs>(inputs_)
                                                : std::make_shared<ProgramInputs>(inputs_ ? *inputs_ : ProgramInputs{});
      for (const auto& [name, kinds] : added.attributes) next->attributes[name] |= kinds;
      next->variables.merge(added.variables);
      next->fields |= added.fields;
      inputs_ = std::move(next);
      count_ = count + 1;
    } catch (...) {
      inputs_.reset();
      count_ = ~std::uint64_t{0};
    }
  }

  // The inputs of a program of `count` procedures, made by make() when not kept.
  template <class Make>
  std::shared_ptr<const ProgramInputs> get(std::uint64_t count, Make&& make) const {
    const std::lock_guard lock(mu_);
    if (!inputs_ || count_ != count) {
      inputs_ = std::make_shared<const ProgramInputs>(make());
      count_ = count;
    }
    return inputs_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const ProgramInputs> inputs_;
  mutable std::uint64_t count_ = 0;
};

// What a procedure adds to a program's inputs, before the program takes it
// (see InputsCache::advance).
ProgramInputs inputs_of(ProcedureIndex index, const Procedure<VaskelPyTypes>& procedure);
ProgramInputs inputs_of_matrix(ProcedureIndex index, const MatrixTable<VaskelPyTypes>& rows);

// The inputs of the program (the caller holds it).
std::shared_ptr<const ProgramInputs> program_inputs(const ProgramRecord& program);

// Program.inputs() and Program.check(): new references, or nullptr with an
// exception set.
PyObject* program_inputs_method(PyObject* self, PyObject*) noexcept;
PyObject* program_check_method(PyObject* self, PyObject*) noexcept;

// execute_table's `check`: "warn" (the default), "raise" or "ignore".
enum class InputCheck : std::uint8_t { Warn, Raise, Ignore };
bool to_input_check(PyObject* o, InputCheck& out) noexcept;

// What is wrong with a table's columns for these inputs, one sentence each
// (an attribute read that no column provides; a column whose values can
// never equal what the program compares its attribute with).
std::vector<std::string> table_problems(const ProgramInputs& inputs, const TableReader& reader);
// That `rows` rows have no number for a quantity (NaN or null) in `column`
// ("" for a constant).
std::string quantity_problem(const std::string& column, std::int64_t rows);
// Warns (vaskel.InputWarning) of each problem, or raises ValueError for
// them: false with the exception set.
bool report_problems(const std::vector<std::string>& problems, InputCheck check) noexcept;

// The classes vaskel exports for these: ProgramInputs, ProgramFinding,
// InputWarning, added to `classes` under their names.
bool add_input_classes(PyObject* classes) noexcept;

}  // namespace vaskel::ext
