// Serialised programs: a compact, versioned binary form of a whole pricing
// program, and of the matrix builders' contents.
//
// The VM keeps only the compiled form of what it accepts, so a program keeps
// beside it a log: each accepted procedure encoded as one record, appended
// when the VM accepts it. Saving a program is writing a header and the log;
// loading decodes record after record and hands each procedure to the same
// VM::add_procedure as building from Python, so every check the VM makes
// applies to loaded programs too.
//
// Layout (integers are unsigned LEB128 varints unless said otherwise):
//
//   header   "VSKL", version (1 byte), kind (1 byte: 0 program, 1 matrix,
//            2 matrix row), payload length (8 bytes, little endian),
//            CRC-32C of the payload (4 bytes, little endian)
//   program  entry point, number of records, records; from version 2 on,
//            then the names: their number (at least one), then for each
//            the procedure index and the name, in the order the procedures
//            were added (a string table of their own, as a record's)
//   record   procedure index, kind (1 byte, 0 to 13 in the order of
//            Procedure::Alternative), then the kind's payload
//
// Every record has its own string table: a string is written as 0 followed
// by its length and bytes (which adds it to the table) or as n >= 1, the
// n-th string of the table. A formula is its source text, parsed again when
// loaded. Numbers that are k / 10^s for a small s (prices, mostly) take a
// varint, others 8 bytes; dates that fall on midnight are a count of days.
//
// The loader trusts nothing. Every count is checked against the bytes left
// before anything is reserved; strings must be UTF-8; each record must encode
// back to exactly its own bytes (so the format has one encoding per program,
// and what loads saves back to the same bytes); and what references to the
// string table materialise (a one-byte reference to a long formula costs a
// whole tree) is bounded by kExpansionFactor times the bytes read so far plus
// kExpansionAllowance. The writer keeps to the same bound, writing a string
// again in full where a reference would exceed it, so whatever it writes loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/default_init.hpp"
#include "core/procedures.hpp"
#include "core/vm.hpp"
#include "support/values.hpp"

namespace vaskel::serial {

using Types = ext::VaskelPyTypes;
using SerialProcedure = Procedure<Types>;
using SerialVM = VM<Types>;
using SerialMatrixRow = MatrixRow<Types>;
using SerialMatrixCondition = MatrixCondition<Types>;

// Version 1 is every matrix, matrix row and program without names; version 2
// a program that names procedures. Each is written in the oldest version
// that holds it, so that programs without names load in older versions too.
inline constexpr std::uint8_t kFormatVersion = 1;
inline constexpr std::uint8_t kNamesFormatVersion = 2;
inline constexpr std::uint8_t kNewestFormatVersion = kNamesFormatVersion;
inline constexpr std::size_t kHeaderSize = 18;
inline constexpr std::uint64_t kExpansionFactor = 128;
inline constexpr std::uint64_t kExpansionAllowance = std::uint64_t{16} << 20;

enum class BlobKind : std::uint8_t { Program = 0, Matrix = 1, MatrixRow = 2 };

// Blocks of kSystemBlock bytes and more straight from the system, handed
// back to it when freed. A large matrix's record is written on a thread of
// its own, and the heap of such a thread keeps what it frees for its next
// allocation (which may never come): the writer's buffers and tables would
// stay resident.
inline constexpr std::size_t kSystemBlock = std::size_t{1} << 18;
void* system_allocate(std::size_t bytes);
void system_free(void* p, std::size_t bytes) noexcept;

template <class T>
struct SystemAllocator : DefaultInitConstruct {  // a writer sizes its buffer ahead of what it writes
  using value_type = T;
  SystemAllocator() = default;
  template <class U>
  SystemAllocator(const SystemAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(system_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { system_free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const SystemAllocator<U>&) const noexcept {
    return true;
  }
};

using RecordBytes = std::vector<char, SystemAllocator<char>>;

// The procedures a program accepted, each encoded as one record, in the
// order they were added; `expansion` is what the records' references to
// their string tables materialise when loaded (see above).
struct ProgramLog {
  std::string records;
  std::uint64_t count = 0;
  std::uint64_t expansion = 0;
};

// One encoded record, not yet in a log.
struct EncodedRecord {
  RecordBytes bytes;
  std::uint64_t expansion = 0;  // the log's, once this record is appended
};

// The record of `procedure` under `index`, to follow the records of `log`.
// May throw std::bad_alloc.
EncodedRecord encode_procedure(const ProgramLog& log, ProcedureIndex index, const SerialProcedure& procedure);

// The same record for a matrix procedure of these rows, read in place: the
// bytes encode_procedure gives for the procedure holding a copy of them.
EncodedRecord encode_matrix_procedure(const ProgramLog& log, ProcedureIndex index, const MatrixTable<Types>& rows);

// Appends a record made by encode_procedure(log, ...). Reserve room first
// (log.records.reserve) to make this not throw.
inline void append_record(ProgramLog& log, EncodedRecord&& record) {
  log.records.append(record.bytes.data(), record.bytes.size());
  log.count += 1;
  log.expansion = record.expansion;
}

// The names of a program's procedures: (index, name), in the order the
// procedures were added (VM::procedure_names).
using ProcedureNames = std::vector<std::pair<ProcedureIndex, std::string>>;

// Calls visit(index, procedure) for each procedure of `log`, in the order
// added, decoded again from its record: what a program's analyses read (the
// VM keeps only the compiled form).
void for_each_logged_procedure(const ProgramLog& log,
                               const std::function<void(ProcedureIndex, const SerialProcedure&)>& visit);

// The whole program: header, entry point, log and names.
std::string program_to_bytes(const ProgramLog& log, ProcedureIndex entry, const ProcedureNames& names = {});

// A program loaded from `data` through vm.add_procedure, with its log and
// entry point; or the reason it cannot be, as a sentence for a ValueError.
struct LoadedProgram {
  SerialVM vm;
  ProgramLog log;
  ProcedureIndex entry = 0;
};
std::variant<LoadedProgram, std::string> program_from_bytes(std::span<const std::uint8_t> data);

// The rows of a matrix builder, alone.
std::string matrix_to_bytes(const std::vector<SerialMatrixRow>& rows);
std::string matrix_to_bytes(const MatrixTable<Types>& rows);
std::variant<std::vector<SerialMatrixRow>, std::string> matrix_from_bytes(std::span<const std::uint8_t> data);

// The three lists of a matrix row builder.
struct RowParts {
  std::vector<SerialMatrixCondition> conditions;
  std::vector<std::pair<std::string, double>> variables;
  std::vector<std::pair<std::string, double>> defaults;
};
std::string matrix_row_to_bytes(const RowParts& row);
std::variant<RowParts, std::string> matrix_row_from_bytes(std::span<const std::uint8_t> data);

// CRC-32C (Castagnoli), as in iSCSI and ext4.
std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t crc = 0) noexcept;

}  // namespace vaskel::serial
