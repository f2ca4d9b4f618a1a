// The Program class: a pricing program built from Python procedure by
// procedure, priced one demand at a time or a whole batch in parallel.
//
// create_program_type() (declared in ext/classes.hpp) builds the class.
#pragma once

#include <cstddef>

#include "core/serialize.hpp"
#include "core/vm.hpp"
#include "ext/binding.hpp"
#include "ext/inputs.hpp"
#include "support/values.hpp"

namespace vaskel::ext {

using ProgramVM = VM<VaskelPyTypes>;

// What a Program instance holds. The entry point is the index of the
// procedure added last with success (0 before any), never checked against
// the table: a program whose entry is not in the table prices everything as
// undefined. The log holds every procedure the VM accepted, encoded (see
// core/serialize.hpp): the VM keeps only their compiled form.
struct ProgramRecord {
  ProgramVM vm;
  ProcedureIndex procedure_index = 0;
  serial::ProgramLog log;
  InputsCache inputs;  // what the procedures read, once asked for (ext/inputs.hpp)

  ProgramRecord() = default;
  // The capacity is a hint: the VM reserves at most a sane amount.
  explicit ProgramRecord(std::size_t capacity) : vm(capacity) {}
  explicit ProgramRecord(serial::LoadedProgram&& loaded)
      : vm(std::move(loaded.vm)), procedure_index(loaded.entry), log(std::move(loaded.log)) {}
};

}  // namespace vaskel::ext
