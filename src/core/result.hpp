// The answer of a procedure: a number, or no number with an optional reason.
//
// A result is a 16-byte trivially copyable value so that it travels through
// the interpreter in registers. The reason (the annotation) is a diagnostic
// that never reaches Python, so it is kept as a code plus one argument (a
// pointer to a name, or an integer) and turned into text only on request.
// Pointer arguments refer to text owned elsewhere: by the VM that produced the
// result (which must still be alive when the text is asked for), or by the
// caller of annotated_undefined.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vaskel {

// What an undefined result says, and what its argument is.
enum class Annotation : std::uint8_t {
  None,              // no annotation
  Text,              // arg: const std::string*, the text itself
  StaticText,        // arg: const char*, NUL-terminated text
  MissingAttribute,  // arg: const std::string*, the attribute name
  WrongType,         // arg: const std::string*, the attribute name
  AnErrorOccurred,
  NoBranchMatched,
  NoMatchingBranch,
  NotMatchedRow,
  MissingVariable,  // arg: const std::string*, the variable name as written
  IndexError,       // arg: the sub-step number
};

namespace detail {
struct ResultAccess;
}

class ProcessResult {
 public:
  // A default-constructed result is Undefined without annotation.
  constexpr ProcessResult() noexcept = default;

  static constexpr ProcessResult value(double x) noexcept {
    return ProcessResult(Tag::Value, Annotation::None, std::bit_cast<std::uint64_t>(x));
  }
  static constexpr ProcessResult undefined() noexcept { return ProcessResult(); }

  // Borrowed text: the string must outlive every copy of the result. An
  // rvalue string is refused at compile time because it would dangle.
  static ProcessResult annotated_undefined(const std::string& text) noexcept {
    return ProcessResult(Tag::Undefined, Annotation::Text, reinterpret_cast<std::uintptr_t>(&text));
  }
  static ProcessResult annotated_undefined(std::string&&) = delete;
  // Static (or otherwise long-lived) NUL-terminated text, e.g. a literal.
  static ProcessResult annotated_undefined(const char* text) noexcept {
    return ProcessResult(Tag::Undefined, Annotation::StaticText, reinterpret_cast<std::uintptr_t>(text));
  }
  // The engine's own annotations. `name` is used by MissingAttribute,
  // WrongType and MissingVariable (and Text), ignored by the others.
  static ProcessResult annotated_undefined(Annotation code, const std::string* name = nullptr) noexcept {
    return ProcessResult(Tag::Undefined, code, reinterpret_cast<std::uintptr_t>(name));
  }
  static constexpr ProcessResult index_error(std::uint64_t step) noexcept {
    return ProcessResult(Tag::Undefined, Annotation::IndexError, step);
  }

  constexpr bool is_value() const noexcept { return tag_ == Tag::Value; }
  constexpr bool is_undefined() const noexcept { return tag_ == Tag::Undefined; }
  // Only meaningful for a value.
  constexpr double number() const noexcept { return std::bit_cast<double>(bits_); }
  // Annotation::None for a value.
  constexpr Annotation annotation_code() const noexcept { return code_; }
  // The annotation text of an undefined result (built now), or nothing for a
  // value and for an undefined result without annotation.
  std::optional<std::string> annotation() const;

  friend constexpr ProcessResult operator-(ProcessResult r) noexcept {
    return r.is_value() ? value(-r.number()) : r;
  }
  // Undefined on the left wins, then undefined on the right, else IEEE-754.
  friend constexpr ProcessResult operator+(ProcessResult l, ProcessResult r) noexcept {
    return !l.is_value() ? l : !r.is_value() ? r : value(l.number() + r.number());
  }
  friend constexpr ProcessResult operator-(ProcessResult l, ProcessResult r) noexcept {
    return !l.is_value() ? l : !r.is_value() ? r : value(l.number() - r.number());
  }
  friend constexpr ProcessResult operator*(ProcessResult l, ProcessResult r) noexcept {
    return !l.is_value() ? l : !r.is_value() ? r : value(l.number() * r.number());
  }
  friend constexpr ProcessResult operator/(ProcessResult l, ProcessResult r) noexcept {
    return !l.is_value() ? l : !r.is_value() ? r : value(l.number() / r.number());
  }

 private:
  friend struct detail::ResultAccess;
  // Signal exists only inside an execution: a backtracking signal travelling
  // up to the nearest backtracking branching procedure. It never leaves VM::execute.
  enum class Tag : std::uint8_t { Undefined, Value, Signal };

  constexpr ProcessResult(Tag tag, Annotation code, std::uint64_t bits) noexcept
      : bits_(bits), tag_(tag), code_(code) {}

  std::uint64_t bits_ = 0;  // the double, the integer argument or the pointer argument
  Tag tag_ = Tag::Undefined;
  Annotation code_ = Annotation::None;
};

// The result as success (the number) or failure (the optional annotation).
using MappedResult = std::variant<double, std::optional<std::string>>;
MappedResult map_result(const ProcessResult& r);

}  // namespace vaskel
