#include "ext/batch.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <exception>
#include <new>
#include <string>
#include <type_traits>

#include "core/internal_failure.hpp"
#include "core/span_interpreter.hpp"
#include "ext/classes.hpp"
#include "support/pool.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <pthread.h>
#include <sanitizer/asan_interface.h>
#endif

namespace vaskel::ext {

namespace {
// The ident of the thread that runs signal handlers; 0 (no thread) until the
// module is initialised.
std::atomic<unsigned long> g_main_thread{0};
}  // namespace

bool record_main_thread() noexcept {
  const Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  if (!threading) return false;
  const Ref main = Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main) return false;
  const Ref ident = Ref::steal(PyObject_GetAttrString(main.get(), "ident"));
  if (!ident) return false;
  const unsigned long value = PyLong_AsUnsignedLong(ident.get());
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) return false;
  g_main_thread.store(value, std::memory_order_relaxed);
  return true;
}

void unwinding_ends_thread() noexcept {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own clearing runs a frame of its own below this one,
  // where the marks are: they are cleared by hand first, from this frame
  // down to the end of the thread's stack.
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    std::size_t size = 0;
    char* here = static_cast<char*>(__builtin_frame_address(0));
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && here > static_cast<char*>(low) &&
        here <= static_cast<char*>(low) + size)
      __asan_unpoison_memory_region(low, static_cast<std::size_t>(here - static_cast<char*>(low)));
    pthread_attr_destroy(&attr);
  }
  __asan_handle_no_return();
#endif
}

namespace {

// The process's pool, with the lock held: a size override that was refused
// is reported once, as a warning (which a filter may turn into an error).
WorkerPool* batch_pool() {
  WorkerPool& pool = WorkerPool::instance();
  const std::string problem = pool.take_configuration_problem();
  if (!problem.empty() && PyErr_WarnEx(PyExc_RuntimeWarning, problem.c_str(), 1) < 0) return nullptr;
  return &pool;
}

// How far ahead the list is built, in answers: they come from the workers'
// caches, a line at a time.
constexpr Py_ssize_t kAnswerPrefetchDistance = 64;

// The floats of one result list. A price table has far fewer distinct prices
// than demands, and creating a float (and later freeing it) costs several
// times more than finding it again, so equal prices share one float object:
// a small direct-mapped table of the floats already put in the list, keyed
// by the bits of the value (so 0.0 and -0.0, and NaNs with other payloads,
// stay apart). The list owns the floats; the table only points at them.
class ListFloats {
 public:
  // Room for about as many distinct prices as a batch of n may have, up to
  // a few thousand (price tables have hundreds). Large tables live on the
  // heap: the calling thread's stack may be small.
  explicit ListFloats(std::size_t n) noexcept {
    while (bits_ < kMaxSlotBits && (std::size_t{1} << bits_) < 2 * n) ++bits_;
    if (bits_ > kInlineSlotBits) {
      heap_.reset(new (std::nothrow) Slot[std::size_t{1} << bits_]);
      if (heap_ == nullptr) bits_ = kInlineSlotBits;
    }
    slots_ = heap_ != nullptr ? heap_.get() : inline_;
    for (std::size_t i = 0; i < (std::size_t{1} << bits_); ++i) slots_[i].object = nullptr;
  }
  ListFloats(const ListFloats&) = delete;
  ListFloats& operator=(const ListFloats&) = delete;

  // A new reference to a float holding x, or null with MemoryError.
  PyObject* get(double x) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    Slot& slot = slots_[(bits * 0x9E3779B97F4A7C15ULL) >> (64 - bits_)];
    if (slot.object != nullptr && slot.bits == bits) return Py_NewRef(slot.object);
    PyObject* f = PyFloat_FromDouble(x);
    if (f != nullptr) slot = {bits, f};
    return f;
  }

 private:
  static constexpr int kInlineSlotBits = 5;
  static constexpr int kMaxSlotBits = 12;
  struct Slot {
    std::uint64_t bits;
    PyObject* object;
  };
  int bits_ = 1;
  std::unique_ptr<Slot[]> heap_;
  Slot inline_[std::size_t{1} << kInlineSlotBits];
  Slot* slots_;
};

}  // namespace

// The result list, in input order: a float for each value, the undefined
// object for everything else (every answer when `answers` is null). Drops
// the batch's reference to each demand on the way, while its line is hot.
PyObject* build_list(DemandBatch& batch, const Answers* answers, PyObject* undefined) noexcept {
  const auto n = static_cast<Py_ssize_t>(batch.size());
  PyObject* list = PyList_New(n);
  if (list == nullptr) return nullptr;
  ListFloats floats(batch.size());
  constexpr auto kBlock = static_cast<Py_ssize_t>(kSignalEvery);
  for (Py_ssize_t block = 0; block < n; block += kBlock) {
    if (block != 0 && PyErr_CheckSignals() != 0) {  // Ctrl-C while answering millions
      Py_DECREF(list);  // the unset tail is NULL, which the list's dealloc skips
      return nullptr;
    }
    for (Py_ssize_t i = block, end = std::min(n, block + kBlock); i < end; ++i) {
      PyObject* item;
      if (answers != nullptr && i + kAnswerPrefetchDistance < n) {
        __builtin_prefetch(&answers->values[i + kAnswerPrefetchDistance]);
        __builtin_prefetch(&answers->defined[i + kAnswerPrefetchDistance]);
      }
      if (answers != nullptr && answers->defined[i] != 0) {
        item = floats.get(answers->values[i]);
        if (item == nullptr) {
          Py_DECREF(list);
          return nullptr;
        }
      } else {
        item = Py_NewRef(undefined);
      }
      PyList_SET_ITEM(list, i, item);
      batch.release_next();
    }
  }
  return list;
}


void BatchFailure::raise() const noexcept {
  switch (kind_) {
    case Kind::Internal:
      raise_internal_failure(message_.c_str());
      return;
    case Kind::Memory:
      PyErr_SetString(PyExc_MemoryError, "not enough memory to price the batch");
      return;
    case Kind::Interrupted:
      return;  // the handler's exception is set
    case Kind::None:
    case Kind::Other:
      PyErr_SetString(PyExc_SystemError, message_.c_str());
      return;
  }
}

void raise_batch_memory_error() noexcept {
  PyErr_SetString(PyExc_MemoryError, "not enough memory to lay out the batch");
}

namespace {

// One demand priced row by row, into the answers.
inline void price_one(const ProgramVM& vm, EntryPoint entry, const ThreadStack& stack, const DemandView& view,
                      double& value, std::uint8_t& defined) {
  ProcessResult r;
  try {
    r = vm.execute(view, entry, stack);
  } catch (const vaskel::detail::StackExhausted&) {
    r = vm.execute_deep(view, entry);
  }
  value = r.number();
  defined = r.is_value() ? 1 : 0;
}

using Span = vaskel::detail::SpanProcess<VaskelPyTypes, DemandView>;
// The evaluator that also keeps the matrix row behind each answer.
using ChosenSpan = vaskel::detail::SpanProcess<VaskelPyTypes, DemandView, true>;

// The span evaluator's scratch, kept by each thread that prices batches
// (made on its first batch: a thread may have a small stack).
template <class S>
struct SpanScratch {
  vaskel::detail::SpanArena arena;
  typename S::Tables tables;
  double values[S::kRows];
  vaskel::detail::RowState states[S::kRows];
};
template <class S>
SpanScratch<S>& span_scratch() {
  thread_local std::unique_ptr<SpanScratch<S>> scratch;
  if (!scratch) scratch = std::make_unique<SpanScratch<S>>();
  return *scratch;
}

// One demand priced row by row, into the answers, with its row (kNoChosenRow
// when none priced it).
inline void price_one_chosen(const ProgramVM& vm, EntryPoint entry, const ThreadStack& stack, const DemandView& view,
                             double& value, std::uint8_t& defined, std::uint32_t& chosen) {
  const auto [r, row] = vm.execute_chosen(view, entry, stack);
  value = r.number();
  defined = r.is_value() ? 1 : 0;
  chosen = r.is_value() && row != nullptr ? static_cast<std::uint32_t>(row - vm.compiled().rows.data())
                                          : ChosenSpan::kNoChosenRow;
}

// A bare view of demand i with its attributes from the columns, in `refs`,
// and its fields from theirs.
DemandView with_attributes(const DemandView& bare, const AttributeColumns& columns, std::size_t i,
                           std::vector<AttributeRef>& refs) {
  refs.clear();
  for (std::size_t c = 0; c < columns.count; ++c) {
    const TypedValue* value = columns.columns[c].value[i];
    if (value != nullptr) refs.push_back(AttributeRef{columns.columns[c].key, value});
  }
  DemandView view = bare;
  const vaskel::detail::SpanFields<VaskelPyTypes>& f = columns.fields;
  if (f.dates != nullptr) view.date_ = f.dates[i];
  if (f.starts != nullptr) view.start_date_ = f.starts[i];
  if (f.quantities != nullptr) view.quantity_ = f.quantities[i];
  view.refs_ = refs.data();
  view.refs_end_ = refs.data() + refs.size();
  return view;
}

#if defined(VASKEL_CHECK_SPANS)
// The checking build: every answer of the span evaluator is priced again row
// by row; the first that differs stops the process with both answers and
// the demand, the one way a wrong answer cannot go unseen in a test.
std::string describe(const TypedValue& v) {
  switch (v.kind()) {
    case TypedValue::Kind::Number: {
      char text[32];
      std::snprintf(text, sizeof text, "%.17g", v.as_number());
      return text;
    }
    case TypedValue::Kind::Str:
      return "'" + v.as_str() + "'";
    case TypedValue::Kind::Duration:
      return "a duration";
    case TypedValue::Kind::DateTime:
      return "datetime " + std::to_string(v.as_datetime().value) + " us";
    case TypedValue::Kind::Reference:
      return "an external object";
  }
  return "?";
}

[[noreturn]] void spans_disagree(const DemandView& view, std::size_t i, double span_value, bool span_defined,
                                 const char* row_answer) {
  std::string attributes;
  const auto add = [&](AttrKey key, const TypedValue& value) {
    attributes += " ";
    attributes += AttrNames::name(key);
    attributes += "=" + describe(value);
  };
  if (view.refs_ != nullptr) {
    for (const AttributeRef* r = view.refs_; r != view.refs_end_; ++r) add(r->key, *r->value);
  } else {
    for (const DemandRecord::Attribute* a = view.attrs_; a != view.attrs_end_; ++a) add(a->first, a->second);
  }
  char span_answer[48] = "undefined";
  if (span_defined) std::snprintf(span_answer, sizeof span_answer, "%.17g", span_value);
  std::fprintf(stderr,
               "vaskel: the span evaluator and the row-by-row interpreter disagree on demand %zu of a span: "
               "span %s, row by row %s; the demand: date %lld us, start date %lld us, quantity %.17g,"
               " attributes:%s\n",
               i, span_answer, row_answer, static_cast<long long>(view.date_.value),
               static_cast<long long>(view.start_date_.value), view.quantity_, attributes.c_str());
  std::abort();
}

void check_span(const ProgramVM& vm, EntryPoint entry, const ThreadStack& stack, const DemandView& view,
                std::size_t i, double value, std::uint8_t defined) {
  double again = 0.0;
  std::uint8_t again_defined = 0;
  try {
    price_one(vm, entry, stack, view, again, again_defined);
  } catch (const vaskel::Cancelled&) {
    throw;  // the batch was stopped meanwhile: nothing to compare, and it stops here as a pricing would
  } catch (const std::exception& e) {
    spans_disagree(view, i, value, defined != 0, e.what());
  }
  if (again_defined == defined && (defined == 0 || std::bit_cast<std::uint64_t>(again) == std::bit_cast<std::uint64_t>(value)))
    return;
  char row_answer[48] = "undefined";
  if (again_defined != 0) std::snprintf(row_answer, sizeof row_answer, "%.17g", again);
  spans_disagree(view, i, value, defined != 0, row_answer);
}
#endif

// A program is priced a span of demands at a time
// (core/span_interpreter.hpp); a demand the span evaluator leaves aside is
// priced again row by row, which gives its answer or its failure.
// With a ChosenSpan, `chosen` gets each answer's row (see price_span_chosen).
template <class S = Span>
void price_by_spans(const ProgramVM& vm, EntryPoint entry, const ThreadStack& stack, const DemandView* views,
                    std::size_t n, Answers answers, BatchFailure& failure, const AttributeColumns& columns,
                    [[maybe_unused]] std::uint32_t* chosen = nullptr) noexcept {
  using vaskel::detail::RowState;
  constexpr bool kChosen = std::is_same_v<S, ChosenSpan>;
  try {
    SpanScratch<S>& scratch = span_scratch<S>();
    std::vector<AttributeRef> refs;  // a bare view's attributes, for the demands priced row by row
    S span(vm.compiled(), scratch.arena, scratch.tables, stack.limit(), &failure.flag());
    double* values = scratch.values;
    RowState* states = scratch.states;
    for (std::size_t i = 0; i < n; i += S::kRows) {
      if (failure.failed()) return;  // the batch is lost or interrupted: stop early
      const auto m = static_cast<std::uint32_t>(std::min<std::size_t>(S::kRows, n - i));
      if constexpr (kChosen) std::fill_n(chosen + i, m, S::kNoChosenRow);
      span.run(entry.position, views + i, m, values, states, columns.columns, columns.count, i,
               columns.bare_views ? columns.fields : vaskel::detail::SpanFields<VaskelPyTypes>{},
               kChosen ? chosen + i : nullptr);
      if (failure.failed()) return;  // the span was cut short
      // The answers copied without a branch on each (an undefined one's
      // value is never read), then the few demands left aside priced.
      static_assert(RowState::Value < RowState::Undefined && RowState::Undefined < RowState::Signal &&
                    RowState::Signal < RowState::Bail);
      bool left_aside = false;
      for (std::uint32_t r = 0; r < m; ++r) {
        answers.values[i + r] = values[r];
        answers.defined[i + r] = states[r] == RowState::Value ? 1 : 0;
        left_aside |= states[r] > RowState::Undefined;
      }
      if constexpr (kChosen) {
        // A row chosen on the way to an undefined answer priced nothing.
        for (std::uint32_t r = 0; r < m; ++r)
          if (states[r] != RowState::Value) chosen[i + r] = S::kNoChosenRow;
      }
#if defined(VASKEL_CHECK_SPANS)
      for (std::uint32_t r = 0; r < m; ++r) {
        if (failure.failed()) return;  // as the span, the check stops with the batch
        if (states[r] > RowState::Undefined) continue;
        check_span(vm, entry, stack,
                   columns.bare_views ? with_attributes(views[i + r], columns, i + r, refs) : views[i + r], i + r,
                   answers.values[i + r], answers.defined[i + r]);
      }
#endif
      if (!left_aside) continue;
      for (std::uint32_t r = 0; r < m; ++r) {
        if (states[r] <= RowState::Undefined) continue;
        const DemandView view =
            columns.bare_views ? with_attributes(views[i + r], columns, i + r, refs) : views[i + r];
        if constexpr (kChosen) {
          price_one_chosen(vm, entry, stack, view, answers.values[i + r], answers.defined[i + r], chosen[i + r]);
        } else {
          price_one(vm, entry, stack, view, answers.values[i + r], answers.defined[i + r]);
        }
      }
    }
  } catch (...) {
    failure.record_current();
  }
}

}  // namespace

bool prices_by_spans(const ProgramVM&) noexcept {
  // Every program: an indexed matrix is probed for the demands of a span's
  // selection, its look-ups walked ahead in the span's loop.
  return true;
}

std::size_t span_grain(const ProgramVM& vm) noexcept { return prices_by_spans(vm) ? Span::kRows / 2 : 1; }

void price_span(const ProgramVM& vm, EntryPoint entry, const ThreadStack& stack, const DemandView* views,
                std::size_t n, Answers answers, BatchFailure& failure, const AttributeColumns& columns) noexcept {
  price_by_spans(vm, entry, stack, views, n, answers, failure, columns);
}

void price_span_chosen(const ProgramVM& vm, EntryPoint entry, const ThreadStack& stack, const DemandView* views,
                       std::size_t n, Answers answers, std::uint32_t* chosen, BatchFailure& failure,
                       const AttributeColumns& columns) noexcept {
  price_by_spans<ChosenSpan>(vm, entry, stack, views, n, answers, failure, columns, chosen);
}

bool UnlockedJobs::start(std::size_t n, FunctionRef<void(std::size_t, std::size_t, BatchFailure&)> work,
                         std::size_t grain) {
  if (!group_) {
    if (!warn_at_finish_ && batch_pool() == nullptr) return false;
    group_.emplace(WorkerPool::instance());
  }
  try {
    chunks_.push_back({work, &failure_});
    group_->start(n, chunks_.back(), grain);
  } catch (const std::bad_alloc&) {
    raise_batch_memory_error();
    return false;
  }
  return true;
}

bool UnlockedJobs::finish(const FunctionRef<void(std::size_t)>* done) {
  if (warn_at_finish_ && batch_pool() == nullptr) {
    group_.reset();  // cancelled
    return false;
  }
  if (group_) {
    // Only the main thread runs signal handlers; elsewhere there is nothing
    // to poll for.
    const bool poll_signals = PyThread_get_thread_ident() == g_main_thread.load(std::memory_order_relaxed);
    PyThreadState* state = PyEval_SaveThread();
    // Takes the lock for a moment to run pending signal handlers; true when
    // one raised (its exception stays set for this thread).
    const auto poll = [&]() -> bool {
      take_lock_back(state);
      const bool raised = PyErr_CheckSignals() != 0;
      if (raised) failure_.interrupt();
      state = PyEval_SaveThread();
      return raised;
    };
    // An incomplete batch is one a handler interrupted, which interrupt()
    // recorded.
    const auto locked = [&](std::size_t job) {
      take_lock_back(state);
      (*done)(job);
      state = PyEval_SaveThread();
    };
    const FunctionRef<bool()> poll_ref = poll;
    const FunctionRef<void(std::size_t)> locked_ref = locked;
    try {
      group_->wait(poll_signals ? &poll_ref : nullptr, done != nullptr ? &locked_ref : nullptr);
    } catch (...) {
      if (thread_ending()) throw;  // without the lock
      failure_.record_current();
    }
    take_lock_back(state);
  }
  if (failure_.failed()) {
    failure_.raise();
    return false;
  }
  return true;
}

bool run_unlocked(std::size_t n, FunctionRef<void(std::size_t, std::size_t, BatchFailure&)> work,
                  std::size_t grain) {
  UnlockedJobs jobs;
  try {
    return jobs.start(n, work, grain) && jobs.finish();
  } catch (...) {
    if (thread_ending()) unwinding_ends_thread();  // before the jobs' destructor
    throw;
  }
}

bool price_views(const ProgramVM& vm, EntryPoint entry, std::size_t n, const DemandView* views, Answers answers) {
  return run_unlocked(
      n,
      [&](std::size_t begin, std::size_t end, BatchFailure& failure) noexcept {
        const ThreadStack stack;
        price_span(vm, entry, stack, views + begin, end - begin,
                   Answers{answers.values + begin, answers.defined + begin}, failure);
      },
      span_grain(vm));
}

}  // namespace vaskel::ext
