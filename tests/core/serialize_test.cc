// Serialised programs: round trips of every kind of procedure, the number
// and date encodings, and the loader's refusals of damaged or hostile data.
#include "core/serialize.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "serialize_support.hpp"

namespace vaskel::serial {
namespace {

using testing::bytes_of;
using testing::sample_demands;
using testing::sample_program;
using testing::same_prices;
using testing::SimpleDemand;

// An empty string means that the data loaded, so the tests check for a refusal by comparing with
// "".
std::string error_of(const std::string& data) {
  auto loaded = program_from_bytes(bytes_of(data));
  if (auto* e = std::get_if<std::string>(&loaded)) return *e;
  return "";
}

// A program blob around a payload written by hand, with a valid checksum.
std::string wrap(const std::string& payload, std::uint8_t version = kFormatVersion, std::uint8_t kind = 0) {
  // The header is 18 bytes: four of magic, one of version, one of kind, eight of payload length
  // and four of checksum. With all of these consistent, a refusal has to come from the version,
  // the kind or the payload itself.
  std::string out = "VSKL";
  out.push_back(static_cast<char>(version));
  out.push_back(static_cast<char>(kind));
  // Widened to 64 bits so that the shifts, which go up to 56, are defined. Length and checksum are
  // both written lowest byte first.
  const std::uint64_t n = payload.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
  // The checksum covers the payload only, so version and kind can be varied without changing it.
  const std::uint32_t crc = crc32c(bytes_of(payload));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(crc >> (8 * i)));
  return out + payload;
}

TEST(SerializeTest, EveryKindRoundTrips) {
  const testing::BuiltProgram p = sample_program();
  // The sample holds a procedure of every kind the kind table lists.
  for (std::size_t k = 0; k < p.kinds.size(); ++k)
    EXPECT_TRUE(p.kinds[k]) << "no " << detail::kProcedureKinds[k].name << " in the sample";
  const std::string bytes = program_to_bytes(p.log, p.entry);
  auto loaded = program_from_bytes(bytes_of(bytes));
  // The streamed std::get<std::string> is evaluated only when the assertion fails, which is
  // exactly when the variant holds the error text. Evaluated on success, it would throw.
  ASSERT_TRUE(std::holds_alternative<LoadedProgram>(loaded)) << std::get<std::string>(loaded);
  const LoadedProgram& q = std::get<LoadedProgram>(loaded);
  EXPECT_EQ(q.entry, p.entry);
  EXPECT_EQ(q.vm.size(), p.vm.size());
  // Writing the loaded log again has to give the same bytes, which also catches losses that no
  // price would show, such as a changed annotation.
  EXPECT_EQ(program_to_bytes(q.log, q.entry), bytes);
  EXPECT_TRUE(same_prices(p.vm, q.vm, p.log, sample_demands()));
}

// Names make a version 2 program, in the order the procedures were added
// whatever the order of naming; without names the bytes are version 1's.
TEST(SerializeTest, NamesRoundTripInVersionTwo) {
  testing::BuiltProgram p = sample_program();
  // No procedure is named yet, so passing the VM's empty names must change nothing, not even the
  // version.
  const std::string unnamed = program_to_bytes(p.log, p.entry, p.vm.procedure_names());
  EXPECT_EQ(unnamed, program_to_bytes(p.log, p.entry));
  // Byte 4 is the version, right after the four bytes of magic.
  EXPECT_EQ(unnamed[4], kFormatVersion);
  ASSERT_TRUE(p.vm.name_procedure(p.entry, "entry"));
  // Naming an index that the VM does not hold returns false and must leave no trace in the names
  // compared below.
  ASSERT_FALSE(p.vm.name_procedure(987654321, "nowhere"));
  // A second name for the same procedure replaces the first, so the expected list holds "the
  // entry" alone.
  ASSERT_TRUE(p.vm.name_procedure(p.entry, "the entry"));
  const std::string bytes = program_to_bytes(p.log, p.entry, p.vm.procedure_names());
  EXPECT_EQ(bytes[4], kNamesFormatVersion);
  auto loaded = program_from_bytes(bytes_of(bytes));
  ASSERT_TRUE(std::holds_alternative<LoadedProgram>(loaded)) << std::get<std::string>(loaded);
  const LoadedProgram& q = std::get<LoadedProgram>(loaded);
  const ProcedureNames want{{p.entry, "the entry"}};
  EXPECT_EQ(q.vm.procedure_names(), want);
  EXPECT_EQ(program_to_bytes(q.log, q.entry, q.vm.procedure_names()), bytes);
  EXPECT_TRUE(same_prices(p.vm, q.vm, p.log, sample_demands()));
  // Version 2 without its names, and names after an unnamed program's end.
  std::string payload = unnamed.substr(kHeaderSize);
  // The payload stops where version 2 still expects the names, so it has to be refused.
  EXPECT_NE(error_of(wrap(payload, kNamesFormatVersion)), "");
  // A single zero byte stands where the names belong. A program without names has to be written as
  // version 1, so this second spelling of it is refused.
  EXPECT_EQ(error_of(wrap(payload + std::string("\x00", 1), kNamesFormatVersion)),
            "its names are not in the form this version of vaskel writes");
  // wrap() marks this as version 1, which ends at the last procedure, so the same place in the
  // payload now holds surplus bytes. The explicit length is needed to keep the zero byte in the
  // string.
  EXPECT_EQ(error_of(wrap(payload + std::string("\x01\x00", 2))), "it has bytes after its last procedure");
}

TEST(SerializeTest, EmptyProgram) {
  const std::string bytes = program_to_bytes(ProgramLog{}, 0);
  // The payload is the entry index and then the count of procedures, both 0 and one byte each.
  EXPECT_EQ(bytes.size(), kHeaderSize + 2);
  auto loaded = program_from_bytes(bytes_of(bytes));
  ASSERT_TRUE(std::holds_alternative<LoadedProgram>(loaded));
  EXPECT_EQ(std::get<LoadedProgram>(loaded).vm.size(), 0u);
}

TEST(SerializeTest, NumbersAndDatesRoundTripBitForBit) {
  // Values on both sides of the short form. 1.0 and 123.45 are whole numbers of units or
  // hundredths; -0.0 is not, because the integer 0 would come back as +0.0. The last NaN carries
  // its own sign and payload bits, which must survive too.
  const double numbers[] = {0.0,
                            -0.0,
                            1.0,
                            -1.0,
                            0.1,
                            123.45,
                            -99.99,
                            2.35 * 3,
                            1e300,
                            -1e-300,
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            std::bit_cast<double>(std::uint64_t{0xFFF8'0000'0000'1234}),
                            9007199254740992.0,
                            9007199254740993.0 * 4};
  // The first and last representable years, a leap day, and a moment just before 1970 whose single
  // microsecond must not be lost.
  const ext::BareDateTime dates[] = {
      ext::BareDateTime::from_fields({1, 1, 1, 0, 0, 0, 0}),
      ext::BareDateTime::from_fields({9999, 12, 31, 23, 59, 59, 999'999}),
      ext::BareDateTime::from_fields({2024, 2, 29, 0, 0, 0, 0}),
      ext::BareDateTime::from_fields({1969, 12, 31, 23, 59, 59, 1}),
  };
  for (const double x : numbers) {
    for (const ext::BareDateTime d : dates) {
      ProgramLog log;
      SerialVM vm;
      // Puts x and d into predicates, where they are encoded as bounds, while procedure 0 carries
      // x as a price. Only procedure 0 goes to the local VM; procedure 1 is written to the log
      // alone, and the loader has to accept it.
      const auto p = SerialProcedure::MatchBranch(
          {{Predicate<Types>::Quantity(x, std::nullopt), 0}, {Predicate<Types>::Validity(d, d), 0}});
      ASSERT_EQ(vm.add_procedure(0, SerialProcedure::ReturnConstant(x)), std::nullopt);
      // The argument is evaluated before append_record runs, so the record is encoded against the
      // log without itself.
      append_record(log, encode_procedure(log, 0, SerialProcedure::ReturnConstant(x)));
      append_record(log, encode_procedure(log, 1, p));
      const std::string bytes = program_to_bytes(log, 1);
      auto loaded = program_from_bytes(bytes_of(bytes));
      ASSERT_TRUE(std::holds_alternative<LoadedProgram>(loaded)) << x << ": " << std::get<std::string>(loaded);
      // Comparing bytes instead of values makes the check hold for NaN bounds as well.
      EXPECT_EQ(program_to_bytes(std::get<LoadedProgram>(loaded).log, 1), bytes);
      // Runs procedure 0, not the entry, because the constant returns x untouched by any matching.
      const ProcessResult r = std::get<LoadedProgram>(loaded).vm.execute(SimpleDemand{}, ProcedureIndex{0});
      ASSERT_TRUE(r.is_value());
      EXPECT_EQ(std::bit_cast<std::uint64_t>(r.number()), std::bit_cast<std::uint64_t>(x)) << x;
    }
  }
  // Prices and midnights are short: a constant 123.45 and a day-range record.
  ProgramLog log;
  // One byte each for index and kind, then the number: 123.45 is 12345 hundredths, which becomes
  // 98763 after sign folding and tagging, and that takes three groups of seven bits.
  EXPECT_EQ(encode_procedure(log, 1, SerialProcedure::ReturnConstant(123.45)).bytes.size(), 1u + 1u + 3u);
  // 0.1 + 0.2 is 0.30000000000000004, which no whole number of hundredths gives back, so it takes
  // a zero byte and eight raw ones. Nothing is appended to the log, so index 1 can be used again.
  EXPECT_EQ(encode_procedure(log, 1, SerialProcedure::ReturnConstant(0.1 + 0.2)).bytes.size(), 1u + 1u + 9u);
}

// The form of a number, written the plain way: the first s in 0..2 for which
// nearbyint(x * 10^s) / 10^s gives back x bit for bit, else the raw bits.
std::string number_model(double x) {
  std::string out;
  // Seven bits a byte, lowest first, with the top bit set on every byte but the last.
  const auto varint = [&out](std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7F) | 0x80);
    out += static_cast<char>(v);
  };
  const double scales[] = {1.0, 10.0, 100.0};
  // Trying the smallest scale first gives each number a single form: 5.0 is written as 5 units,
  // never as 50 tenths.
  for (std::uint64_t s = 0; s < 3; ++s) {
    const double t = x * scales[s];
    // Written as a negated less-than so that NaN is skipped along with the large values. It also
    // keeps the cast to int64_t below within range.
    if (!(std::fabs(t) < 9007199254740992.0)) continue;
    const auto k = static_cast<std::int64_t>(std::nearbyint(t));
    // Compares bits, so -0.0 fails here and falls through to the raw form.
    if (std::bit_cast<std::uint64_t>(static_cast<double>(k) / scales[s]) == std::bit_cast<std::uint64_t>(x)) {
      // Folds the sign into the lowest bit, so that small negatives stay short: 0, -1, 1, -2
      // become 0, 1, 2, 3. As |k| is at most 2^53, the shifts cannot overflow.
      varint(((static_cast<std::uint64_t>(k) << 1) ^ static_cast<std::uint64_t>(k >> 63)) << 2 | (s + 1));
      return out;
    }
  }
  out += '\0';
  const auto bits = std::bit_cast<std::uint64_t>(x);
  for (int i = 0; i < 8; ++i) out += static_cast<char>(bits >> (8 * i));
  return out;
}

TEST(SerializeTest, NumbersTakeTheFormOfThePlainModel) {
  // Edge cases listed by hand, among them 2^53, where whole numbers stop being short, and 2^53 /
  // 100, the same limit for hundredths.
  std::vector<double> xs = {0.0, -0.0, 0.5, -0.05, 0.005, 1e-300, 5e-324, 1e18, -1e18, 4503599627370496.5,
                            9007199254740992.0, 90071992547409.92, 5629499534213.12, 562949953421.3125,
                            std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                            0.1 + 0.2, 40.2864, 123.45 * 0.9};
  // Prices with up to four decimals, their neighbours, and their negatives,
  // over many magnitudes: the short forms and the raw ones side by side.
  std::uint64_t seed = 7;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps, so the sequence is well defined and the same on every run.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 24 bits give an integer below 16,777,216, and i % 5 moves the decimal point by zero
    // to four places.
    const double cents = static_cast<double>(seed >> 40) / std::pow(10.0, static_cast<double>(i % 5));
    // Scales by 10^-10 to 10^19, stepping once every five values, so that each number of decimals
    // meets each magnitude.
    const double x = cents * std::pow(10.0, static_cast<double>((i / 5) % 30) - 10);
    // The neighbours differ from x by one unit in the last place. An encoder that accepted a
    // nearly equal decimal would be caught on them.
    for (const double y : {x, std::nextafter(x, 0.0), std::nextafter(x, 1e300)}) {
      xs.push_back(y);
      xs.push_back(-y);
    }
  }
  // Stays empty throughout, so each value is encoded on its own and may use index 1 again.
  const ProgramLog log;
  for (const double x : xs) {
    const RecordBytes bytes = encode_procedure(log, 1, SerialProcedure::ReturnConstant(x)).bytes;
    ASSERT_EQ(std::string(bytes.data() + 2, bytes.size() - 2), number_model(x)) << x;  // after index and kind
  }
}

TEST(SerializeTest, EveryTruncationAndBitFlipIsRefused) {
  const testing::BuiltProgram p = sample_program();
  const std::string bytes = program_to_bytes(p.log, p.entry);
  // Runs from the empty string to one byte short of the whole, so cuts inside the header are
  // covered as well as cuts in the payload.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_NE(error_of(bytes.substr(0, n)), "") << n;
  }
  // Flips in the payload break its checksum; flips in the header have to be caught by the checks
  // on its fields. Versions 1 and 2 differ in two bits, so no single flip turns one into the
  // other.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = bytes;
      flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
      EXPECT_NE(error_of(flipped), "") << i << ":" << bit;
    }
  }
  EXPECT_NE(error_of(bytes + "x"), "");
}

TEST(SerializeTest, HostilePayloadsAreRefusedWithAReason) {
  // Entry 0, then a nine-byte count of 2^57 - 1. It fits 64 bits, so it has to be refused for
  // exceeding the data and not as a malformed integer.
  const std::string huge_count("\x00\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10);
  struct Case {
    const char* name;
    std::string data;
    const char* expected;
  };
  // A constant procedure at index 1, as a record.
  const std::string constant = std::string("\x01\x00\x06", 3);  // index 1, kind 0, number 1
  // Each payload starts with the entry index and the count, and each record with its index and
  // kind. For example, 02 01 02 0c 05 is entry 2, one record, index 2, kind 12, sub-procedure 5,
  // which does not exist. Literals with zero bytes need their explicit length, or they would be
  // cut at the first one; a new case must count its bytes.
  const Case cases[] = {
      {"empty", "", "does not start as serialised vaskel data"},
      {"wrong magic", "XSKL" + std::string(20, '\0'), "does not start as serialised vaskel data"},
      {"header cut", "VSKL\x01", "truncated"},
      {"newer version", wrap(std::string("\x00\x00", 2), 9), "format version 9, newer than"},
      {"version 0", wrap(std::string("\x00\x00", 2), 0), "unknown format version 0"},
      {"a matrix, not a program", wrap(std::string("\x00", 1), kFormatVersion, 1), "holds a matrix, not a program"},
      {"huge count", wrap(huge_count), "count of procedures exceeds"},
      {"integer beyond 64 bits", wrap(std::string("\x00", 1) + std::string(9, '\xff') + "\x02"), "does not fit 64 bits"},
      {"count beyond the data", wrap(std::string("\x00\xff\xff\x03", 4)), "count of procedures exceeds"},
      {"unknown kind", wrap(std::string("\x01\x01\x01\x63", 4)), "unknown kind 99"},
      {"entry point not last", wrap(std::string("\x02\x01", 2) + constant), "entry point 2 is not"},
      {"missing sub-procedure", wrap(std::string("\x02\x01\x02\x0c\x05", 5)), "missing procedure index 5"},
      {"index used twice", wrap(std::string("\x01\x02", 2) + constant + constant), "index 1 is used twice"},
      {"non-minimal varint", wrap(std::string("\x01\x01\x81\x00\x00\x06", 6)), "not in the form"},
      {"raw number that has a short form", wrap(std::string("\x01\x01\x01\x00\x00", 5) + std::string("\0\0\0\0\0\0\xf0\x3f", 8)),
       "not in the form"},
      {"string past the end", wrap(std::string("\x01\x01\x01\x02\x00\x7f", 6)), "runs past the end"},
      {"string reference to nothing", wrap(std::string("\x01\x01\x01\x02\x01", 5)), "refers to no earlier string"},
      {"not UTF-8", wrap(std::string("\x01\x01\x01\x02\x00\x02\xed\xa0", 8)), "not UTF-8"},
      {"formula that does not parse", wrap(std::string("\x01\x01\x01\x0b\x00\x01+\x00", 8)), "does not parse"},
      {"rounding method 3", wrap(std::string("\x02\x02", 2) + constant + std::string("\x02\x04\x02\x03\x01", 5)),
       "unknown method"},
      {"date out of range", wrap(std::string("\x01\x01\x01\x09\x01\x00\x01\xfe\xff\xff\xff\x0f\x01", 13)), "out of range"},
      {"bytes after the end", wrap(std::string("\x00\x00\x00", 3)), "bytes after its last procedure"},
  };
  for (const Case& c : cases) {
    // Looks for a fragment of the message, so that a case refused for some other reason fails. A
    // payload that loads gives "" and fails too.
    const std::string error = error_of(c.data);
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
  }
}

// A one-byte reference to a long string, over and over: the loader refuses
// before it has materialised much more than the bound.
TEST(SerializeTest, ReferencesCannotBlowUp) {
  const std::string text(1000, 'a');
  std::string record = std::string("\x01\x0d", 2);  // index 1, a matrix
  // The rows are really present in the record, so the count is honest and the refusal has to come
  // from the size of what the references expand to.
  const std::uint64_t rows = 2'000'000;
  auto varint = [](std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  };
  varint(record, rows);
  // Row 1 defines the string (attribute condition on it), the others refer to it.
  record += std::string("\x02\x07\x00", 3);
  // A length of 1000 takes two bytes, e8 07.
  varint(record, text.size());
  record += text + std::string("\x01\x01\x02", 3);  // value: a Str referring to entry 1; result 0
  // Six bytes a row, with 01 in place of the 00 that introduced the text. The attribute name and
  // the value both refer to the 1000-character string, so about 12 MB of input would expand to
  // some 4 GB.
  for (std::uint64_t i = 1; i < rows; ++i) record += std::string("\x02\x07\x01\x01\x01\x02", 6);
  const std::string error = error_of(wrap(std::string("\x01\x01", 2) + record));
  EXPECT_NE(error.find("times its size in memory"), std::string::npos) << error;
}

// The writer keeps to the same bound: a long formula in many rows is
// written again in full where a reference would exceed it, and loads.
TEST(SerializeTest, WhatTheWriterWritesLoads) {
  // Ends up as 401 characters: one "x" and a hundred times " + x".
  std::string code = "x";
  for (int i = 0; i < 100; ++i) code += " + x";
  auto parsed = formulae::Formula::from_code(code);
  ASSERT_TRUE(std::holds_alternative<formulae::Formula>(parsed));
  // Every row gets the same formula, so without the bound one copy of the text and 1,999
  // references would do.
  std::vector<SerialMatrixRow> rows(2'000);
  for (auto& row : rows) row.result = std::get<formulae::Formula>(parsed);
  ProgramLog log;
  append_record(log, encode_procedure(log, 1, SerialProcedure::Matrix(rows)));
  const std::string bytes = program_to_bytes(log, 1);
  // Far from one reference per row: most rows carry the text.
  EXPECT_GT(bytes.size(), 10 * code.size());
  auto loaded = program_from_bytes(bytes_of(bytes));
  ASSERT_TRUE(std::holds_alternative<LoadedProgram>(loaded)) << std::get<std::string>(loaded);
  // The writer's choice between a reference and the full text has to come out the same for the
  // loaded log, or the bytes would differ.
  EXPECT_EQ(program_to_bytes(std::get<LoadedProgram>(loaded).log, 1), bytes);

  // The temporary string lives until the end of this full expression, which is long enough for the
  // span that bytes_of() takes from it. Stored in a variable, that span would dangle.
  auto matrix = matrix_from_bytes(bytes_of(matrix_to_bytes(rows)));
  ASSERT_TRUE(std::holds_alternative<std::vector<SerialMatrixRow>>(matrix)) << std::get<std::string>(matrix);
  EXPECT_EQ(matrix_to_bytes(std::get<std::vector<SerialMatrixRow>>(matrix)), matrix_to_bytes(rows));
}

// A matrix's record written from its rows in place is the record of the
// procedure holding them, after records that already fill the string table's
// bound or not: the sample's rows of every kind, and many rows of one long formula.
TEST(SerializeTest, MatrixRecordFromRowsInPlace) {
  std::string code = "x";
  for (int i = 0; i < 100; ++i) code += " + x";
  std::vector<SerialMatrixRow> long_formulas(2'000);
  for (auto& row : long_formulas) row.result = testing::formula(code);
  const testing::BuiltProgram sample = sample_program();
  std::vector<SerialMatrixRow> every_kind;  // the sample's matrix, listed back
  // 13 is the index that sample_program() gives its matrix of four rows; renumbering the sample
  // means changing it here. Dereferencing the count requires that index to be a matrix.
  for (std::uint32_t i = 0; i < *sample.vm.matrix_row_count(13); ++i) every_kind.push_back(sample.vm.matrix_row(13, i));
  ASSERT_GE(every_kind.size(), 4u);
  // Four rows of mixed cells, 2,000 long formulas, no rows at all, and three long formulas that
  // come after the large table has been logged.
  const std::vector<MatrixTable<Types>> tables = {
      MatrixTable<Types>(every_kind), MatrixTable<Types>(long_formulas), MatrixTable<Types>(),
      MatrixTable<Types>(std::vector<SerialMatrixRow>(long_formulas.begin(), long_formulas.begin() + 3))};
  for (const ProgramLog& before : {ProgramLog{}, sample.log}) {
    // A fresh copy for each starting point, since the loop below appends to it.
    ProgramLog log = before;
    for (const MatrixTable<Types>& table : tables) {
      // The count grows with each append, so the indexes never repeat: 20 to 23 from the empty
      // log, 37 to 40 after the sample's 17 records.
      const EncodedRecord want = encode_procedure(log, 20 + log.count, SerialProcedure::Matrix(table));
      // Encoded before anything is appended, so both writers see the same earlier strings and the
      // same use of the bound.
      const EncodedRecord got = encode_matrix_procedure(log, 20 + log.count, table);
      EXPECT_EQ(got.bytes, want.bytes) << table.size() << " rows after " << before.count << " records";
      // Compared separately, because equal bytes would not reveal a difference here.
      EXPECT_EQ(got.expansion, want.expansion);
      // Appending makes the next table's encoding depend on this one's strings.
      append_record(log, EncodedRecord(want));
    }
  }
}

TEST(SerializeTest, MatrixRowsRoundTrip) {
  // A row's parts without a result: conditions, variables and defaults only.
  RowParts parts;
  parts.conditions.push_back(SerialMatrixCondition::AttributeIs("room", ext::TypedValue::str("double")));
  parts.conditions.push_back(SerialMatrixCondition::QuantityInRange(1, 3));
  parts.variables.emplace_back("base", 92.0);
  parts.defaults.emplace_back("tax", 2.35);
  const std::string bytes = matrix_row_to_bytes(parts);
  auto back = matrix_row_from_bytes(bytes_of(bytes));
  ASSERT_TRUE(std::holds_alternative<RowParts>(back)) << std::get<std::string>(back);
  // The conditions are compared through the rewritten bytes, while variables and defaults are also
  // compared directly below.
  EXPECT_EQ(matrix_row_to_bytes(std::get<RowParts>(back)), bytes);
  EXPECT_EQ(std::get<RowParts>(back).conditions.size(), 2u);
  EXPECT_EQ(std::get<RowParts>(back).variables, parts.variables);
  EXPECT_EQ(std::get<RowParts>(back).defaults, parts.defaults);
  // A row is not a matrix, nor a program.
  EXPECT_TRUE(std::holds_alternative<std::string>(matrix_from_bytes(bytes_of(bytes))));
  // The bytes are intact, so the refusal has to come from the kind of data they declare.
  EXPECT_TRUE(std::holds_alternative<std::string>(program_from_bytes(bytes_of(bytes))));
  // Covers every proper prefix, the empty one included.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    EXPECT_TRUE(std::holds_alternative<std::string>(matrix_row_from_bytes(bytes_of(bytes.substr(0, n)))));
}

TEST(SerializeTest, Crc32cKnownValue) {
  // The check value of CRC-32C.
  EXPECT_EQ(crc32c(bytes_of("123456789")), 0xE3069283u);
  // With no input, the initial and final inversions of CRC-32C cancel out, which leaves 0.
  EXPECT_EQ(crc32c(bytes_of("")), 0u);
}

}  // namespace
}  // namespace vaskel::serial
