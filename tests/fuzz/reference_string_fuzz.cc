// Matches arbitrary bytes as a reference string. The matcher (a one-pass
// scanner over the engine's Unicode tables) must agree with the direct reading
// of the rule in reference_string_model.hpp (over ICU's classes) and ICU's
// search for the rule's regular expression, and a match must survive a round
// trip: its parts written back as a reference string, plainly, in parentheses
// and between other words, match as the same parts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "../core/reference_string_model.hpp"
#include "core/reference_string.hpp"

namespace {

using vaskel::ReferenceParts;

std::string show(const std::optional<ReferenceParts>& p) {
  return p ? "(" + p->name + ", " + std::to_string(p->id) + ")" : "no match";
}

void require(bool ok, const char* what, std::string_view text, const std::optional<ReferenceParts>& got,
             const std::optional<ReferenceParts>& want) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\ntext (%zu bytes):", what, text.size());
  for (unsigned char c : text) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\ngot %s, expected %s\n", show(got).c_str(), show(want).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<ReferenceParts> got = vaskel::match_reference_string(text);
  const std::optional<ReferenceParts> want = vaskel::testing::model_reference_string(text);
  require(got == want, "the matcher and the model disagree", text, got, want);
  const std::optional<ReferenceParts> searched = vaskel::testing::icu_reference_string(text);
  require(got == searched, "the matcher and the regular expression disagree", text, got, searched);
  if (!got) return 0;
  require(!got->name.empty(), "a match with an empty name", text, got, want);
  const std::string id = std::to_string(got->id);
  for (const std::string& again : {got->name + ", " + id, "(" + got->name + "," + id + ")",
                                   "x " + got->name + " ,\t" + id + " y"}) {
    const std::optional<ReferenceParts> back = vaskel::match_reference_string(again);
    require(back == got, "the parts written back do not match as themselves", again, back, got);
  }
  return 0;
}
