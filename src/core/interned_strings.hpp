// A table of distinct strings, each named by a small integer id.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace vaskel::detail {

class InternedStrings {
 public:
  // The id of `s`, added when new. Strong guarantee: a failure adds nothing.
  std::uint32_t id(const std::string& s) {
    if (items_.size() >= std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("pricing program too large");
    auto [it, inserted] = ids_.try_emplace(s, static_cast<std::uint32_t>(items_.size()));
    if (inserted) {
      try {
        items_.push_back(s);
      } catch (...) {
        ids_.erase(it);
        throw;
      }
    }
    return it->second;
  }

  // Stays valid while the table lives: the strings never move.
  const std::string& operator[](std::uint32_t id) const { return items_[id]; }

 private:
  std::deque<std::string> items_;  // a deque: elements never move
  std::unordered_map<std::string, std::uint32_t> ids_;
};

}  // namespace vaskel::detail
