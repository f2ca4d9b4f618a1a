/*
 * Exercises the pricing VM from building its table to running it under deep recursion, concurrent
 * threads and cancellation. Most tests share one path: procedures go into a TVM bottom-up, an
 * entry index is executed against a TestDemand, and describe turns the result into text that is
 * compared with a literal. The bottom-up order matters because a procedure naming an absent index
 * is refused. The stack tests run the same path on threads of a chosen stack size and fall back to
 * execute_deep when the first attempt exhausts the stack. The cancellation test installs a
 * CancelScope around execute and expects Cancelled.
 */
#include "core/vm.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "test_bundle.hpp"

namespace vaskel {
namespace {

using namespace testing;

// The index in the error differs by kind: here it is the sub-procedure that could not be found,
// not the one being added. In Duplicated it is the refused index itself.
constexpr VMError Missing(ProcedureIndex i) { return {VMError::Kind::MissingProcedure, i}; }
constexpr VMError Duplicated(ProcedureIndex i) { return {VMError::Kind::DuplicatedProcedure, i}; }

// ---------------------------------------------------------------------------
// The table.

TEST(VMTableTest, AddProcedureChecksMissingBeforeDuplicate) {
  struct Case {
    const char* name;
    ProcedureIndex index;
    std::function<P()> make;
    // For several absent sub-procedures the error names the first in listing order: branches 3, 7,
    // 9 give 7 because 3 is present, while 9, 3 gives 9. A procedure naming its own index also
    // fails, since the check runs before it enters the table. As names can point only at earlier
    // entries, a program cannot contain a cycle.
    std::optional<VMError> expected;
  };
  // The table holds 1 and 3.
  const Case cases[] = {
      {"leaf under a new index", 5, [] { return P::ReturnConstant(1); }, std::nullopt},
      {"reused index", 1, [] { return P::ReturnConstant(1); }, Duplicated(1)},
      {"reused index naming a missing one", 1, [] { return P::Identity(9); }, Missing(9)},
      {"naming itself", 5, [] { return P::Identity(5); }, Missing(5)},
      {"round", 5, [] { return P::Round(2, RoundingMethod::UP, 4); }, Missing(4)},
      {"ceil", 5, [] { return P::Ceil(4); }, Missing(4)},
      {"floor", 5, [] { return P::Floor(4); }, Missing(4)},
      {"set env", 5, [] { return P::SetEnv({{"x", 1}}, 4); }, Missing(4)},
      {"set fallback", 5, [] { return P::SetFallback({}, 4); }, Missing(4)},
      {"branches name 3, 7, 9", 5,
       [] { return P::MatchBranch({{TPredicate::Otherwise(), 3}, {TPredicate::Otherwise(), 7}, {TPredicate::Otherwise(), 9}}); },
       Missing(7)},
      {"backtracking branches name 9, 3", 5,
       [] { return P::MatchBacktrackingBranch({{TPredicate::Otherwise(), 9}, {TPredicate::Otherwise(), 3}}); },
       Missing(9)},
      {"empty branch list", 5, [] { return P::MatchBranch({}); }, std::nullopt},
      {"formula subs 3, 3, 6", 5, [] { return P::Formula(formula("#1"), {3, 3, 6}); }, Missing(6)},
      {"formula, all present", 5, [] { return P::Formula(formula("#1 + #2"), {3, 1}); }, std::nullopt},
      {"matrix", 3, [] { return P::Matrix({}); }, Duplicated(3)},
  };
  for (const Case& c : cases) {
    TVM vm;
    add(vm, 1, P::ReturnConstant(10));
    add(vm, 3, P::ReturnConstant(30));
    // vm_has_subprocedures is not told the target index, so it can report a missing sub-procedure
    // but not a duplicate. Cases expecting Duplicated must therefore get nullopt here and fail
    // only in add_procedure below.
    EXPECT_EQ(vm_has_subprocedures(c.make(), vm), c.expected && c.expected->kind == VMError::Kind::MissingProcedure
                                                      ? c.expected
                                                      : std::nullopt)
        << c.name;
    EXPECT_EQ(vm.add_procedure(c.index, c.make()), c.expected) << c.name;
    // On failure the table is unchanged: the old procedures answer as before.
    EXPECT_EQ(vm.size(), c.expected ? 2u : 3u) << c.name;
    EXPECT_EQ(describe(vm.execute(TestDemand{}, 1)), "value 10") << c.name;
    EXPECT_EQ(describe(vm.execute(TestDemand{}, 3)), "value 30") << c.name;
    // Indexes 1 and 3 were there beforehand, so they stay present even when the add is refused.
    // Index 5 is present only if its add succeeded.
    EXPECT_EQ(vm.has_procedure(c.index), !c.expected || c.index != 5) << c.name;
  }
}

TEST(VMTableTest, LeavesPassTheCheckOnAnEmptyTable) {
  const P leaves[] = {P::ReturnConstant(1), P::ReturnUndefined(std::nullopt), P::GetAttribute("a"),
                      P::GetVariable("v", 0), P::Matrix({})};
  // Each leaf gets a fresh table, so none can pass because an earlier one happened to be stored.
  for (const P& p : leaves) {
    TVM vm;
    EXPECT_EQ(vm.add_procedure(7, p), std::nullopt) << p.kind();
  }
}

TEST(VMTableTest, HasProcedures) {
  TVM vm;
  // The largest 64-bit index and 0 are both ordinary keys. Neither may be reserved as an "absent"
  // marker, and adding 1 to the largest would wrap round to the other.
  add(vm, 18446744073709551615u, P::ReturnConstant(1));
  add(vm, 0, P::ReturnConstant(2));
  EXPECT_TRUE(vm.has_procedure(0));
  EXPECT_TRUE(vm.has_procedure(18446744073709551615u));
  EXPECT_FALSE(vm.has_procedure(1));
  // Repeating an index in the query is allowed: 0 appears twice and the answer is still true. An
  // empty query is true as well, because nothing in it is missing.
  const std::vector<ProcedureIndex> present{0, 18446744073709551615u, 0};
  const std::vector<ProcedureIndex> absent{0, 1};
  EXPECT_TRUE(vm.has_all_procedures(present));
  EXPECT_FALSE(vm.has_all_procedures(absent));
  EXPECT_TRUE(vm.has_all_procedures({}));
}

TEST(VMTableTest, HugeCapacityIsOnlyAHint) {
  // Reserving this many elements in a standard container would throw, so the constructor must not
  // pass the number on unchecked.
  TVM vm(std::numeric_limits<std::size_t>::max());
  add(vm, 1, P::ReturnConstant(4));
  EXPECT_EQ(describe(vm.execute(TestDemand{}, 1)), "value 4");
}

TEST(VMTableTest, EmptyProgramOrUnknownEntryIsAnError) {
  TVM vm;
  // An unknown entry gives an undefined result rather than an exception, and entry_point reports
  // the same situation as an empty optional. Callers of either have to look at what they get back.
  EXPECT_EQ(describe(vm.execute(TestDemand{}, 0)), "undefined: An error occurred");
  add(vm, 1, P::ReturnConstant(4));
  EXPECT_EQ(describe(vm.execute(TestDemand{}, 2)), "undefined: An error occurred");
  EXPECT_FALSE(vm.entry_point(2).has_value());
}

// Indexes on both sides of where the table stops keeping a plain array, and
// gaps between them; a refused procedure leaves its index absent.
TEST(VMTableTest, EntriesBySmallAndLargeIndexes) {
  const ProcedureIndex present[] = {0, 5, 4095, 4096, 4097, ProcedureIndex{1} << 40, 18446744073709551615u};
  const ProcedureIndex absent[] = {1, 4, 6, 4094, 4098, 100000, ProcedureIndex{1} << 41, 7};
  TVM vm;
  // The remainder gives each index its own answer, so a mix-up between entries shows: 4095, 4096
  // and 4097 give 95, 96 and 97, and 2^40 gives 776. Cutting 2^40 to 32 bits would make it collide
  // with index 0.
  for (const ProcedureIndex i : present) add(vm, i, P::ReturnConstant(static_cast<double>(i % 1000)));
  EXPECT_EQ(vm.add_procedure(7, P::Identity(9)), (VMError{VMError::Kind::MissingProcedure, 9}));
  EXPECT_EQ(vm.add_procedure(5, P::ReturnConstant(-1)), (VMError{VMError::Kind::DuplicatedProcedure, 5}));
  const TVM copy = vm;
  // The copy is put through the same checks as the source, so both the small-index and large-index
  // storage have to be carried over by copying.
  for (const TVM* v : {static_cast<const TVM*>(&vm), &copy}) {
    for (const ProcedureIndex i : present) {
      EXPECT_EQ(describe(v->execute(TestDemand{}, i)), describe(ProcessResult::value(static_cast<double>(i % 1000))))
          << i;
      EXPECT_TRUE(v->entry_point(i).has_value()) << i;
    }
    for (const ProcedureIndex i : absent) {
      EXPECT_EQ(describe(v->execute(TestDemand{}, i)), "undefined: An error occurred") << i;
      EXPECT_FALSE(v->entry_point(i).has_value()) << i;
    }
  }
}

TEST(VMTableTest, CopiesAreDeepAndIndependent) {
  auto original = std::make_unique<TVM>();
  add(*original, 1, P::ReturnUndefined("kept text"));
  add(*original, 2, P::SetEnv({{"x", 3}}, 1));
  add(*original, 3, P::Formula(formula("x * #1"), {1}));
  add(*original, 4, P::SetEnv({{"x", 3}}, 3));
  add(*original, 5, P::GetAttribute("color"));
  TVM copy = *original;
  add(*original, 6, P::ReturnConstant(6));
  EXPECT_FALSE(copy.has_procedure(6));
  // Destroying the source before the copy runs means that a pointer from the copy back into the
  // source's texts or procedures would now dangle. The additions that follow show that the copy
  // can still grow and bind variables by itself: x is 1, so x + 1 gives 2.
  original.reset();
  EXPECT_EQ(describe(copy.execute(TestDemand{}, 1)), "undefined: kept text");
  EXPECT_EQ(describe(copy.execute(TestDemand{}, 5)), "undefined: Missing attribute color");
  add(copy, 7, P::Formula(formula("x + 1"), {}));
  add(copy, 8, P::SetEnv({{"x", 1}}, 7));
  EXPECT_EQ(describe(copy.execute(TestDemand{}, 8)), "value 2");
}

TEST(VMTableTest, AnnotationsStayValidWhileProceduresAreAdded) {
  TVM vm;
  add(vm, 1, P::GetAttribute("color"));
  // The result is held while 1998 more procedures are added. Its message mentions the attribute
  // name, so it must not depend on an address that changes when the table grows. Short strings
  // commonly keep their characters inside the string object, so even moving one could break such a
  // pointer.
  const ProcessResult r = vm.execute(TestDemand{}, 1);
  for (ProcedureIndex i = 2; i < 2000; ++i) add(vm, i, P::GetAttribute("attribute " + std::to_string(i)));
  EXPECT_EQ(describe(r), "undefined: Missing attribute color");
}

// ---------------------------------------------------------------------------
// The simple procedures.

TEST(VMExecuteTest, LeafProcedures) {
  TVM vm;
  add(vm, 1, P::ReturnConstant(-2.5));
  add(vm, 2, P::ReturnUndefined(std::nullopt));
  add(vm, 3, P::ReturnUndefined("why"));
  add(vm, 4, P::GetAttribute("color"));
  add(vm, 5, P::GetAttribute("nights"));
  add(vm, 6, P::GetVariable("nights", 7));
  TestDemand blue;
  blue.with("color", "blue").with("nights", 3);
  TestDemand numeric;
  numeric.with("color", 4);
  struct Case {
    ProcedureIndex entry;
    // Holding a reference is sound with the TestDemand{} temporaries below, because
    // brace-initialising an aggregate extends their life to that of the array. Giving Case a
    // constructor would end that and leave the references dangling.
    const TestDemand& demand;
    const char* expected;
  };
  const Case cases[] = {
      {1, blue, "value -2.5"},
      {2, blue, "undefined"},
      {3, blue, "undefined: why"},
      {4, TestDemand{}, "undefined: Missing attribute color"},
      {4, blue, "undefined: Attribute color had the wrong type"},
      {4, numeric, "value 4"},
      {5, blue, "value 3"},
      // Variables never read demand attributes.
      {6, blue, "value 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(vm.execute(c.demand, c.entry)), c.expected) << c.entry;
}

// Pins the corner cases of rounding. An undefined input passes through with its text, NaN stays
// NaN, and ceil of -0.5 keeps the sign of zero. UP moves away from zero, so -1.2 becomes -2. The
// double nearest 2.675 lies slightly below it, yet HALF_UP to two places must give 2.68, so
// rounding the exact binary value would fail this case.
TEST(VMExecuteTest, RoundingProcedures) {
  TVM vm;
  add(vm, 1, P::ReturnConstant(1.2));
  add(vm, 2, P::ReturnConstant(-1.2));
  add(vm, 3, P::ReturnConstant(-0.5));
  add(vm, 4, P::ReturnUndefined("X"));
  add(vm, 5, P::ReturnConstant(2.675));
  add(vm, 6, P::ReturnConstant(std::numeric_limits<double>::quiet_NaN()));
  struct Case {
    P proc;
    const char* expected;
  };
  const Case cases[] = {
      {P::Ceil(1), "value 2"},
      {P::Floor(2), "value -2"},
      {P::Ceil(3), "value -0"},
      {P::Ceil(4), "undefined: X"},
      {P::Floor(4), "undefined: X"},
      {P::Round(2, RoundingMethod::HALF_UP, 4), "undefined: X"},
      {P::Round(2, RoundingMethod::HALF_UP, 5), "value 2.6800000000000002"},
      {P::Round(2, RoundingMethod::DOWN, 5), "value 2.6699999999999999"},
      {P::Round(0, RoundingMethod::UP, 2), "value -2"},
      {P::Ceil(6), "value nan"},
  };
  ProcedureIndex next = 100;
  for (const Case& c : cases) {
    add(vm, next, c.proc);
    EXPECT_EQ(describe(vm.execute(TestDemand{}, next)), c.expected) << next;
    ++next;
  }
}

// GetVariable under every order of SetEnv and SetFallback.
TEST(VMExecuteTest, EnvironmentPrecedence) {
  TVM vm;
  add(vm, 1, P::GetVariable("x", 0));
  add(vm, 2, P::SetFallback({{"x", 1}}, 1));                // fallback alone
  add(vm, 3, P::SetEnv({{"x", 2}}, 1));                     // env alone
  add(vm, 4, P::SetFallback({{"x", 1}}, 3));                // env below fallback
  add(vm, 5, P::SetEnv({{"x", 2}}, 2));                     // fallback below env
  add(vm, 6, P::SetEnv({{"x", 3}}, 3));                     // inner env wins
  add(vm, 7, P::SetFallback({{"x", 4}}, 2));                // outer fallback wins
  add(vm, 8, P::SetFallback({{"y", 4}}, 1));                // other name
  add(vm, 9, P::SetEnv({{"x", 1}, {"y", 0}, {"x", 5}}, 1));  // later entry wins
  add(vm, 10, P::SetEnv({}, 1));
  // The results amount to this order: the innermost env that has the name, then the outermost
  // fallback that has it, then the default in GetVariable. Entry 6 puts x = 3 outside x = 2 and
  // reads 2, whereas entry 7 puts fallback 4 outside fallback 1 and reads 4.
  const std::pair<ProcedureIndex, const char*> cases[] = {
      {1, "value 0"}, {2, "value 1"}, {3, "value 2"}, {4, "value 2"}, {5, "value 2"},
      {6, "value 2"}, {7, "value 4"}, {8, "value 0"}, {9, "value 5"}, {10, "value 0"},
  };
  for (const auto& [entry, expected] : cases) EXPECT_EQ(describe(vm.execute(TestDemand{}, entry)), expected) << entry;
}

TEST(VMExecuteTest, EnvironmentDoesNotLeakToSiblings) {
  TVM vm;
  add(vm, 1, P::GetVariable("x", -1));
  add(vm, 2, P::SetEnv({{"x", 5}}, 1));
  // Procedure 1 is read before and after the sibling that sets x to 5. The weights keep the three
  // reads apart: -1 * 100 + 5 * 10 + -1 = -51. If x stayed set after the second read, the last
  // term would be 5 and the sum -45.
  add(vm, 3, P::Formula(formula("#1 * 100 + #2 * 10 + #3"), {1, 2, 1}));
  add(vm, 4, P::MatchBranch({{TPredicate::Quantity(std::nullopt, 2.0), 2}, {TPredicate::Otherwise(), 1}}));
  EXPECT_EQ(describe(vm.execute(TestDemand{}, 3)), "value -51");
  TestDemand big;
  big.quantity_ = 5;
  EXPECT_EQ(describe(vm.execute(TestDemand{}, 4)), "value 5");
  EXPECT_EQ(describe(vm.execute(big, 4)), "value -1");
}

TEST(VMExecuteTest, LargeEnvironments) {
  // Enough names that lookups search rather than scan.
  Environment env;
  for (int i = 0; i < 100; ++i) env.emplace_back("v" + std::to_string(i), i);
  TVM vm;
  // Takes the first, a middle and the last name, so a search that misses either end shows up: 0 +
  // 37 + 99 * 1000 = 99037. The name v100 is just past the set and must be reported as missing,
  // not matched to a neighbour.
  add(vm, 1, P::Formula(formula("v0 + v37 + v99 * 1000"), {}));
  add(vm, 2, P::SetEnv(env, 1));
  add(vm, 3, P::Formula(formula("v100"), {}));
  add(vm, 4, P::SetEnv(env, 3));
  EXPECT_EQ(describe(vm.execute(TestDemand{}, 2)), "value 99037");
  EXPECT_EQ(describe(vm.execute(TestDemand{}, 4)), "undefined: Varible v100 is missing");
}

TEST(VMExecuteTest, RepeatedExecutionsAgree) {
  TVM vm;
  add(vm, 1, P::GetAttribute("nights"));
  add(vm, 2, P::Formula(formula("#1 * #1 + 1"), {1}));
  TestDemand d;
  d.with("nights", 3);
  EXPECT_EQ(describe(vm.execute(d, 2)), "value 10");
  EXPECT_EQ(describe(vm.execute(d, 2)), "value 10");
  // An entry point obtained once can replace the index in execute and must give the same answer.
  // The assertion stops the test before an empty optional could be dereferenced.
  const auto ep = vm.entry_point(2);
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(describe(vm.execute(d, *ep)), "value 10");
}

// ---------------------------------------------------------------------------
// Threads and stacks.

TEST(VMThreadsTest, ConcurrentExecutionsEqualSequentialOnes) {
  TVM vm;
  add(vm, 1, P::GetAttribute("nights"));
  add(vm, 2, P::ReturnConstant(80));
  add(vm, 3, P::Formula(formula("#1 * #2 + x"), {1, 2}));
  add(vm, 4, P::SetFallback({{"x", 5}}, 3));
  add(vm, 5, P::Round(1, RoundingMethod::HALF_UP, 4));
  std::vector<TestDemand> demands(2000);
  // Each seventh demand, starting with the first, has no nights, so the threads meet missing
  // attributes as well as prices. With i = 3, nights is 1 and the price is 1 * 80 + 5 = 85.
  for (std::size_t i = 0; i < demands.size(); ++i)
    if (i % 7 != 0) demands[i].with("nights", static_cast<double>(i) / 3);
  std::vector<std::string> expected;
  for (const TestDemand& d : demands) expected.push_back(describe(vm.execute(d, 5)));
  constexpr int kThreads = 8;
  // The outer vector gets its full size before any thread starts, and each thread appends only to
  // its own slot, so no lock is needed. The slots are read after the joins. The loop variable t is
  // captured by value because it goes on changing while the threads run.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (const TestDemand& d : demands) got[t].push_back(describe(vm.execute(d, 5)));
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], expected) << "thread " << t;
}

// Runs fn on a new thread with the given stack size and waits for it.
void run_on_stack(std::size_t stack_size, const std::function<void()>& fn) {
  // The ASSERT macros return from this function alone, which is why it must return void. After
  // such a failure the caller carries on, with whatever fn was to produce left unset.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_size), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // fn travels through the void pointer instead. Passing its address is sound because this
  // function joins the thread before returning. Exceptions that fn expects must be caught inside
  // fn, as they cannot cross to the joining thread.
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// Deliberately above the 65536 frames mentioned below, so tests that recurse this far skip
// themselves under ThreadSanitizer.
constexpr ProcedureIndex kChainDepth = 100000;

// ThreadSanitizer keeps its own record of the call stack, which holds 65536
// frames; deeper recursion overruns it whatever the thread's stack.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The feature test sits in its own nested #if because a preprocessor without __has_feature would
// reject the call, even behind a defined() check in the same expression.
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// A chain of kChainDepth procedures built by `link`, each naming the one
// before it, over a constant 1 at index 0.
TVM chain(const std::function<P(ProcedureIndex)>& link) {
  TVM vm;
  add(vm, 0, P::ReturnConstant(1));
  // Goes upward from 1 because link(i - 1) must name an index already in the table. The outermost
  // procedure ends up at kChainDepth, the entry that outcome_on_stack runs.
  for (ProcedureIndex i = 1; i <= kChainDepth; ++i) add(vm, i, link(i - 1));
  return vm;
}

// What a deep execution ended in: its description, or the failure text.
std::string outcome_on_stack(const TVM& vm, std::size_t stack_size) {
  // Written by the new thread and read here once run_on_stack has joined it. The table passed in
  // must contain index kChainDepth, since its entry point is dereferenced without a check.
  std::string outcome;
  run_on_stack(stack_size, [&] {
    try {
      // As the drivers do: an execution too deep for the thread's stack
      // moves to the deep stack.
      const EntryPoint entry = *vm.entry_point(kChainDepth);
      try {
        outcome = describe(vm.execute(TestDemand{}, entry));
      } catch (const vaskel::detail::StackExhausted&) {
        // By the time this handler runs, the failed attempt has been unwound and its frames are
        // free again. An InternalFailure thrown from here is not caught by the inner try but by
        // the outer one, which turns it into text.
        outcome = describe(vm.execute_deep(TestDemand{}, entry));
      }
    } catch (const InternalFailure& e) {
      // The prefix keeps a failure from being mistaken for a result, as the expected texts begin
      // with "value".
      outcome = std::string("failure: ") + e.what();
    }
  });
  return outcome;
}

// A chain too deep for the calling thread's stack is priced on the deep
// stack: the answer is the same whatever the stack of the caller.
TEST(VMStackTest, DeepChainsPriceTheSameOnSmallAndLargeStacks) {
  if (kThreadSanitizer) GTEST_SKIP() << "deeper than ThreadSanitizer's call-stack record";
  struct Case {
    const char* name;
    std::function<P(ProcedureIndex)> link;
    const char* expected;
  };
  const Case cases[] = {
      {"identity", [](ProcedureIndex i) { return P::Identity(i); }, "value 1"},
      {"plain branch", [](ProcedureIndex i) { return P::MatchBranch({{TPredicate::Otherwise(), i}}); }, "value 1"},
      {"formula", [](ProcedureIndex i) { return P::Formula(formula("#1 + 1"), {i}); }, "value 100001"},
      {"set env", [](ProcedureIndex i) { return P::SetEnv({{"x", 1}}, i); }, "value 1"},
      {"ceil", [](ProcedureIndex i) { return P::Ceil(i); }, "value 1"},
  };
  for (const Case& c : cases) {
    const TVM vm = chain(c.link);
    // 512 KiB shared among 100000 levels is about 5 bytes each, too little for a frame per level,
    // so this run depends on the move to the deep stack. The 256 MiB run below has about 2684
    // bytes per level. Both must give the same text; for the formula chain that is 1 + 100000 =
    // 100001.
    EXPECT_EQ(outcome_on_stack(vm, std::size_t{512} << 10), c.expected) << c.name;
    EXPECT_EQ(outcome_on_stack(vm, std::size_t{256} << 20), c.expected) << c.name;
  }
}

// On the deep stack itself there is no deeper one to move to: an execution
// too deep for it fails there, cleanly; and what the deep call throws comes
// out to its caller.
TEST(VMStackTest, TheDeepStackHasNoDeeperOne) {
  std::string outcome;
  // Runs on the deep stack and asks for it again. The InternalFailure is caught inside, so the
  // outer call returns normally and the text can be compared afterwards. Reaching "moved again"
  // would mean the second request had been granted.
  auto nested = [&] {
    try {
      auto inner = [] {};
      vaskel::detail::on_deep_stack(inner);
      outcome = "moved again";
    } catch (const InternalFailure& e) {
      outcome = e.what();
    }
  };
  vaskel::detail::on_deep_stack(nested);
  EXPECT_EQ(outcome, "The pricing program is nested too deeply for the thread's stack");
  auto throws = [] { throw std::length_error("from the deep stack"); };
  EXPECT_THROW(vaskel::detail::on_deep_stack(throws), std::length_error);
}

TEST(VMStackTest, DeepVariableLookupThroughManyLayers) {
  if (kThreadSanitizer) GTEST_SKIP() << "deeper than ThreadSanitizer's call-stack record";
  TVM vm;
  add(vm, 0, P::GetVariable("x", 0));
  add(vm, 1, P::SetFallback({{"x", 1}}, 0));
  // Puts 99999 layers that set only y between the entry and the fallback for x. The lookup has to
  // get past them all and find 1; stopping early would give the default 0.
  for (ProcedureIndex i = 2; i <= kChainDepth; ++i) add(vm, i, P::SetEnv({{"y", 1}}, i - 1));
  EXPECT_EQ(outcome_on_stack(vm, std::size_t{256} << 20), "value 1");
}

}  // namespace
}  // namespace vaskel

namespace vaskel {
namespace {

// 2^60 formula runs for one demand: it ends only when its thread's
// canceller says so, asked every kCancelInterval counted runs.
TEST(VMCancelTest, AnEndlessDemandStopsWhenItsCancellerSaysSo) {
  TVM vm;
  add(vm, 0, P::ReturnConstant(1));
  // Each formula runs the one below it twice, so the value at index n is 2^n, at a cost of 2^n - 1
  // formula runs. Index 9 needs 511 runs and gives 512.
  for (ProcedureIndex i = 1; i <= 60; ++i) add(vm, i, P::Formula(formula("#1 + #2"), {i - 1, i - 1}));
  // Static storage lets the lambda below use the counter without capturing it. The separate
  // assignment resets it when the test is repeated in the same process, as a static initialiser
  // takes effect once.
  static int polls;
  polls = 0;
  {
    // Answers true at the third poll, so the count also shows that execution stopped there and did
    // not ask again. The enclosing braces end this scope before the flag-based one begins.
    const CancelScope scope(Canceller{nullptr, [] { return ++polls == 3; }});
    EXPECT_THROW(vm.execute(TestDemand{}, 60), Cancelled);
    EXPECT_EQ(polls, 3);
    // A demand of fewer counted runs than the interval is never stopped.
    polls = 2;
    // With the counter at 2, a single poll would make it 3 and cancel the run. Getting 512 with
    // the counter unchanged shows that the canceller was not asked.
    EXPECT_EQ(describe(vm.execute(TestDemand{}, 9)), "value 512");
    EXPECT_EQ(polls, 2);
  }
  // Declared before the scope that points to it, so it is destroyed after that scope ends.
  std::atomic<bool> stop{true};
  const CancelScope scope(Canceller{&stop, nullptr});
  EXPECT_THROW(vm.execute(TestDemand{}, 60), Cancelled);
  stop = false;
  // Clearing the flag is enough for the next execution under the same scope to finish, so an
  // earlier cancellation must not stick. The value is 2^12 = 4096.
  EXPECT_EQ(describe(vm.execute(TestDemand{}, 12)), "value 4096");
}

}  // namespace
}  // namespace vaskel
