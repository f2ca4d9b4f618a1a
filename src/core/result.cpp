/*
 * Turns a result's code and argument into owned text on request, and sorts results into number or
 * failure.
 */
#include "core/result.hpp"

namespace vaskel {

namespace {

// Nothing is checked here: the bits must be the address of a string that is still alive, so codes
// that use a name need a non-null one.
const std::string& name_at(std::uint64_t bits) { return *reinterpret_cast<const std::string*>(bits); }

}  // namespace

std::optional<std::string> ProcessResult::annotation() const {
  if (tag_ != Tag::Undefined) return std::nullopt;
  switch (code_) {
    case Annotation::None:
      return std::nullopt;
    case Annotation::Text:
      return name_at(bits_);
    case Annotation::StaticText:
      return std::string(reinterpret_cast<const char*>(bits_));
    case Annotation::MissingAttribute:
      return "Missing attribute " + name_at(bits_);
    case Annotation::WrongType:
      return "Attribute " + name_at(bits_) + " had the wrong type";
    case Annotation::AnErrorOccurred:
      return "An error occurred";
    case Annotation::NoBranchMatched:
      return "No branch matched";
    case Annotation::NoMatchingBranch:
      return "No matching branch";
    case Annotation::NotMatchedRow:
      return "Not matched row in matrix";
    case Annotation::MissingVariable:
      // The misspelling is part of the established text.
      return "Varible " + name_at(bits_) + " is missing";
    // The bits are the number itself here, not an address: index_error(3) gives "IndexError 3".
    case Annotation::IndexError:
      return "IndexError " + std::to_string(bits_);
  }
  return std::nullopt;
}

// An undefined result without annotation becomes an empty optional, which is still the failure
// alternative.
MappedResult map_result(const ProcessResult& r) {
  if (r.is_value()) return r.number();
  return r.annotation();
}

}  // namespace vaskel
