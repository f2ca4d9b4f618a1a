// What a program reads, and what can be said of it without a demand.
//
// ProgramAnalysis is fed the procedures of a program in the order they were
// added (the descriptive forms the program keeps, decoded again). It
// gathers:
//  - the inputs: each attribute the program reads with the kinds of value it
//    compares it with (a getattr reads a number: only a number prices), the
//    variables formulas and variable procedures read, and the demand fields
//    tested (date, start date, quantity). No other input can change a price;
//  - the findings, each true of every demand (the analysis claims nothing it
//    cannot prove, so it may say nothing of a broken program): a formula
//    variable no environment can set, an attribute compared with values of
//    different kinds, a formula step beyond its sub-procedures, a procedure
//    the entry never runs, and the checks of every matrix.
//
// The kinds of values are the caller's: it passes a function from a value to
// one ValueKind, so the analysis knows nothing of the bundle's values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/formulae/ast.hpp"
#include "core/matrix_check.hpp"
#include "core/procedures.hpp"

namespace vaskel {

// One bit each, so that a set of kinds is a mask.
enum class ValueKind : std::uint8_t { String = 1, Number = 2, DateTime = 4, Duration = 8, Reference = 16 };
using KindSet = std::uint8_t;

// The names of the kinds in a set, in the order of ValueKind, e.g. "string, number".
inline std::string kind_names(KindSet kinds);

enum DemandField : std::uint8_t { kFieldDate = 1, kFieldStartDate = 2, kFieldQuantity = 4 };

struct ProgramInputs {
  std::map<std::string, KindSet> attributes;  // 0: read, but compared with nothing (an unbounded range)
  std::set<std::string> variables;
  std::uint8_t fields = 0;  // of DemandField
};

struct ProgramFinding {
  enum class Kind : std::uint8_t {
    UnsetVariable,
    MixedKinds,
    NeverMatches,
    Shadowed,
    MissingSubProcedure,
    Unreachable
  };
  Kind kind;
  ProcedureIndex procedure;
  std::string name;  // the variable, the attribute, the step ("#3"); empty for a matrix row or an unreachable procedure
  std::string reason;
};

// "unset-variable", "mixed-kinds", ...
inline const char* finding_kind_name(ProgramFinding::Kind kind);

template <VaskelTypes T, class KindOf>
class ProgramAnalysis {
 public:
  // kind_of(value) -> ValueKind. With `findings` false only the inputs are
  // gathered (matrices are not checked, which costs a pass over their rows).
  ProgramAnalysis(KindOf kind_of, bool findings) : kind_of_(std::move(kind_of)), findings_(findings) {}

  void add(ProcedureIndex index, const Procedure<T>& p) {
    Node& node = new_node(index);
    std::visit([&](const auto& a) { visit(node, a); }, p.alt);
  }
  // The same for a matrix procedure of these rows, read where they are.
  void add_matrix(ProcedureIndex index, const MatrixTable<T>& rows) { matrix(new_node(index), rows); }

  const ProgramInputs& inputs() const noexcept { return inputs_; }
  ProgramInputs take_inputs() && { return std::move(inputs_); }

  // The findings of a program whose entry point is `entry`, by procedure
  // in the order added, then by kind.
  std::vector<ProgramFinding> findings(ProcedureIndex entry) const {
    std::vector<ProgramFinding> out;
    const std::vector<bool> reached = reachable(entry);
    for (std::size_t i = 0; i < procedures_.size(); ++i) {
      const Node& n = procedures_[i];
      for (const auto& [written, name, has_default] : n.formula_variables) {
        if (has_default || set_anywhere_.contains(name)) continue;
        out.push_back({ProgramFinding::Kind::UnsetVariable, n.index, name,
                       "the formula reads the variable '" + name +
                           "', which nothing sets (no environment or fallback of the program, no variable or "
                           "default of the formula's matrix row): the formula is always undefined" +
                           near_names(name)});
      }
      for (std::uint64_t step : n.missing_steps)
        out.push_back({ProgramFinding::Kind::MissingSubProcedure, n.index, "#" + std::to_string(step),
                       "the formula refers to #" + std::to_string(step) + " but has " +
                           std::to_string(n.edges.size()) + " sub-procedure" + (n.edges.size() == 1 ? "" : "s") +
                           ": that step is always undefined"});
      for (const ProgramFinding& f : n.matrix_findings) out.push_back(f);
      if (!reached[i])
        out.push_back({ProgramFinding::Kind::Unreachable, n.index, "",
                       "the entry procedure " + std::to_string(entry) + " never runs procedure " +
                           std::to_string(n.index)});
    }
    for (const auto& [name, places] : kind_places_) {
      if (places.size() < 2) continue;
      const auto& [first_kind, first_where] = places[0];
      const auto& [second_kind, second_where] = places[1];
      out.push_back({ProgramFinding::Kind::MixedKinds, second_where.first, name,
                     "the attribute '" + name + "' is " + usage(first_kind) + " in " + where(first_where) +
                         " and " + usage(second_kind).substr(second_kind == kGetattr ? 0 : 9) + " in " + where(second_where) +
                         ": a demand's value is of one kind, so one of them never holds"});
    }
    return out;
  }

 private:
  using Where = std::pair<ProcedureIndex, std::optional<std::size_t>>;  // procedure, matrix row
  static constexpr KindSet kGetattr = 0x80;  // read as a number by a getattr, not compared

  struct Read {
    std::string name, key;  // as written, and resolved
    bool has_default;       // a default (or the matrix row) covers it
  };
  struct Node {
    ProcedureIndex index = 0;
    std::vector<ProcedureIndex> edges;  // procedures it may run
    std::vector<Read> formula_variables;
    std::vector<std::uint64_t> missing_steps;
    std::vector<ProgramFinding> matrix_findings;
  };

  Node& new_node(ProcedureIndex index) {
    positions_[index] = procedures_.size();
    Node& node = procedures_.emplace_back();
    node.index = index;
    return node;
  }

  static std::string usage(KindSet k) {
    if (k == kGetattr) return "read as a number by a getattr procedure";
    return "compared with a " + kind_names(k);
  }
  static std::string where(const Where& w) {
    std::string s = "procedure " + std::to_string(w.first);
    if (w.second) s += " (row " + std::to_string(*w.second) + ")";
    return s;
  }

  // The names set somewhere that differ from `name` only by case or by a
  // prefix (vat / vat_rate), as a hint.
  std::string near_names(const std::string& name) const {
    std::string hint;
    const auto lower = [](std::string s) {
      for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return s;
    };
    const std::string l = lower(name);
    for (const std::string& s : set_anywhere_) {
      const std::string m = lower(s);
      if (m == l || (!m.empty() && (l.starts_with(m) || m.starts_with(l)))) {
        hint += hint.empty() ? "; did you mean '" : "' or '";
        hint += s;
      }
    }
    return hint.empty() ? hint : hint + "'?";
  }

  void read_attribute(const std::string& name, KindSet kinds, const Where& w) {
    inputs_.attributes[name] |= kinds == kGetattr ? static_cast<KindSet>(ValueKind::Number) : kinds;
    note_place(name, kinds, w);
  }
  void note_place(const std::string& name, KindSet kinds, const Where& w) {
    if (kinds == 0) return;
    auto& places = kind_places_[name];
    // One place per kind (set) met, the first: enough to name two that disagree.
    if (places.empty() || (places.size() == 1 && !compatible(places[0].first, kinds))) places.emplace_back(kinds, w);
  }
  // A getattr and a comparison with numbers agree; two comparisons agree when
  // they share a kind (a range may span kinds).
  static bool compatible(KindSet a, KindSet b) {
    const auto as_compared = [](KindSet k) { return k == kGetattr ? static_cast<KindSet>(ValueKind::Number) : k; };
    return (as_compared(a) & as_compared(b)) != 0;
  }

  KindSet kind(const typename T::CustomValue& v) const { return static_cast<KindSet>(kind_of_(v)); }
  template <class O>
  KindSet kinds(const O& lower, const O& upper) const {
    KindSet k = 0;
    if (lower) k |= kind(*lower);
    if (upper) k |= kind(*upper);
    return k;
  }

  void read_variable(Node& n, const std::string& name, bool has_default) {
    inputs_.variables.insert(name);
    n.formula_variables.push_back({name, T::resolve_variable_name(name), has_default});
  }

  // The variables and steps of a formula; covered(key) tells whether a
  // matrix row binds the variable of that key.
  template <class Covered>
  void formula(Node& n, const formulae::Formula& f, const std::vector<ProcedureIndex>* subprocedures,
               Covered&& covered) {
    if (!f.ast) return;
    stack_.assign(1, f.ast.get());
    steps_.clear();
    while (!stack_.empty()) {
      const formulae::AST* a = stack_.back();
      stack_.pop_back();
      if (a->kind == formulae::AST::Kind::Variable) {
        // A name read again (row after row of a matrix) is looked at once.
        if (std::none_of(n.formula_variables.begin(), n.formula_variables.end(),
                         [&](const Read& v) { return v.name == a->name; }))
          read_variable(n, a->name, covered(T::resolve_variable_name(a->name)));
      } else if (a->kind == formulae::AST::Kind::Substep) {
        steps_.push_back(a->step);
      }
      if (a->left) stack_.push_back(a->left.get());
      if (a->right) stack_.push_back(a->right.get());
    }
    if (subprocedures == nullptr) return;
    std::sort(steps_.begin(), steps_.end());
    steps_.erase(std::unique(steps_.begin(), steps_.end()), steps_.end());
    for (std::uint64_t s : steps_) {
      if (s >= 1 && s <= subprocedures->size())
        n.edges.push_back((*subprocedures)[s - 1]);
      else
        n.missing_steps.push_back(s);
    }
  }

  void predicate(Node& n, const Predicate<T>& p) {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, predicate_kind::Validity<T>>) {
            inputs_.fields |= kFieldDate;
          } else if constexpr (std::is_same_v<A, predicate_kind::Execution<T>>) {
            inputs_.fields |= kFieldStartDate;
          } else if constexpr (std::is_same_v<A, predicate_kind::Quantity>) {
            inputs_.fields |= kFieldQuantity;
          } else if constexpr (std::is_same_v<A, predicate_kind::AttributeInRange<T>>) {
            read_attribute(a.name, kinds(a.lower, a.upper), {n.index, std::nullopt});
          } else if constexpr (std::is_same_v<A, predicate_kind::MatchesAttributes<T>>) {
            read_attribute(a.name, kind(a.value), {n.index, std::nullopt});
          }
        },
        p.alt);
  }

  // A catalog has many rows naming few attributes: kinds are gathered by the
  // table's name ids, and two places kept per attribute (the first row, and
  // the first whose kinds differ from it), then noted once.
  void matrix(Node& n, const MatrixTable<T>& table) {
    struct Seen {
      bool read = false;
      KindSet kinds = 0;
      std::vector<std::pair<KindSet, std::size_t>> places;
    };
    std::vector<Seen> seen;
    const auto attribute = [&](std::uint32_t id, KindSet k, std::size_t r) {
      if (seen.size() <= id) seen.resize(id + 1);
      Seen& s = seen[id];
      s.read = true;
      s.kinds |= k;
      if (k != 0 && (s.places.empty() || (s.places.size() == 1 && !compatible(s.places[0].first, k))))
        s.places.emplace_back(k, r);
    };
    for (std::size_t r = 0; r < table.size(); ++r) {
      for (const auto& c : table.conditions(r)) {
        switch (c.kind) {
          case ConditionKind::DemandDateInRange:
          case ConditionKind::DemandDateIs: inputs_.fields |= kFieldDate; break;
          case ConditionKind::ExecutionDateInRange:
          case ConditionKind::ExecutionDateIs: inputs_.fields |= kFieldStartDate; break;
          case ConditionKind::QuantityInRange:
          case ConditionKind::QuantityIs: inputs_.fields |= kFieldQuantity; break;
          case ConditionKind::AttributeInRange:
            attribute(c.name, kind(table.value(c.operand)) | kind(table.value(c.operand + 1)), r);
            break;
          case ConditionKind::AttributeIs: attribute(c.name, kind(table.value(c.operand)), r); break;
        }
      }
      const auto& raw = table.raw(r);
      if (raw.formula == MatrixTable<T>::kNoFormula) continue;
      const auto covered = [&](const std::string& key) {
        const auto binds = [&](const auto& b) { return T::resolve_variable_name(table.name(b.name)) == key; };
        return std::any_of(table.variables(r).begin(), table.variables(r).end(), binds) ||
               std::any_of(table.defaults(r).begin(), table.defaults(r).end(), binds);
      };
      formula(n, table.formula(raw.formula), nullptr, covered);
    }
    for (std::uint32_t id = 0; id < seen.size(); ++id) {
      if (!seen[id].read) continue;
      const std::string& name = table.name(id);
      inputs_.attributes[name] |= seen[id].kinds;
      for (const auto& [k, r] : seen[id].places) note_place(name, k, {n.index, r});
    }
    if (!findings_) return;
    if constexpr (IndexableTypes<T>) {
      for (MatrixFinding& f : check_matrix(table)) {
        const bool never = f.kind == MatrixFinding::Kind::NeverMatches;
        n.matrix_findings.push_back({never ? ProgramFinding::Kind::NeverMatches : ProgramFinding::Kind::Shadowed,
                                     n.index, "", "row " + std::to_string(f.row) + ": " + f.reason});
      }
    }
  }

  void environment(const Environment& e) {
    for (const auto& [name, value] : e) set_anywhere_.insert(name);
  }

  void visit(Node& n, const procedure_kind::GetAttribute& a) { read_attribute(a.name, kGetattr, {n.index, std::nullopt}); }
  void visit(Node& n, const procedure_kind::GetVariable& a) { read_variable(n, a.name, true); }
  void visit(Node& n, const procedure_kind::SetEnv& a) {
    environment(a.environment);
    n.edges.push_back(a.index);
  }
  void visit(Node& n, const procedure_kind::SetFallback& a) {
    environment(a.environment);
    n.edges.push_back(a.index);
  }
  void visit(Node& n, const procedure_kind::Formula& a) {
    formula(n, a.formula, &a.subprocedures, [](const std::string&) { return false; });
  }
  void visit(Node& n, const procedure_kind::Matrix<T>& a) { matrix(n, a.table); }
  template <class A>
    requires requires(const A& a) { a.branches; }
  void visit(Node& n, const A& a) {
    for (const auto& [pred, index] : a.branches) {
      predicate(n, pred);
      n.edges.push_back(index);
    }
  }
  template <class A>
  void visit(Node& n, const A& a) {
    if constexpr (requires { a.index; }) n.edges.push_back(a.index);
  }

  std::vector<bool> reachable(ProcedureIndex entry) const {
    std::vector<bool> seen(procedures_.size(), false);
    std::vector<std::size_t> todo;
    const auto reach = [&](ProcedureIndex i) {
      const auto it = positions_.find(i);
      if (it == positions_.end() || seen[it->second]) return;
      seen[it->second] = true;
      todo.push_back(it->second);
    };
    reach(entry);
    while (!todo.empty()) {
      const std::size_t at = todo.back();
      todo.pop_back();
      for (ProcedureIndex e : procedures_[at].edges) reach(e);
    }
    return seen;
  }

  KindOf kind_of_;
  bool findings_;
  ProgramInputs inputs_;
  std::vector<Node> procedures_;
  std::unordered_map<ProcedureIndex, std::size_t> positions_;
  std::set<std::string> set_anywhere_;  // by environments and fallbacks
  std::map<std::string, std::vector<std::pair<KindSet, Where>>> kind_places_;
  std::vector<const formulae::AST*> stack_;  // formula()'s, kept from one formula to the next
  std::vector<std::uint64_t> steps_;
};

inline std::string kind_names(KindSet kinds) {
  static constexpr std::pair<ValueKind, const char*> kNames[] = {{ValueKind::String, "string"},
                                                                 {ValueKind::Number, "number"},
                                                                 {ValueKind::DateTime, "datetime"},
                                                                 {ValueKind::Duration, "duration"},
                                                                 {ValueKind::Reference, "reference"}};
  std::string s;
  for (const auto& [k, name] : kNames) {
    if ((kinds & static_cast<KindSet>(k)) == 0) continue;
    if (!s.empty()) s += ", ";
    s += name;
  }
  return s;
}

inline const char* finding_kind_name(ProgramFinding::Kind kind) {
  switch (kind) {
    case ProgramFinding::Kind::UnsetVariable: return "unset-variable";
    case ProgramFinding::Kind::MixedKinds: return "mixed-kinds";
    case ProgramFinding::Kind::NeverMatches: return "never-matches";
    case ProgramFinding::Kind::Shadowed: return "shadowed";
    case ProgramFinding::Kind::MissingSubProcedure: return "missing-sub-procedure";
    case ProgramFinding::Kind::Unreachable: return "unreachable";
  }
  return "";
}

}  // namespace vaskel
