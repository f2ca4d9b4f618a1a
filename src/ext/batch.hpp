// Pricing a batch of demand records on the worker pool, and building the
// answers.
//
// A batch is priced in three steps: with the interpreter lock held the
// caller lays out one DemandView per demand (read in place from the demand
// objects, or built from columns); price_views releases the lock, prices
// every view on the pool into two compact answer arrays and takes the lock
// back; the caller turns the answers into what it returns (a list, a
// column). Nothing between the first and the last step touches a Python
// object.
//
// Taking the lock back may end the thread: while the interpreter finalizes,
// PyEval_RestoreThread calls pthread_exit, whose forced unwind must pass
// through every frame up to the interpreter. So the functions here that
// release the lock are not noexcept, let that unwind through (take_lock_back
// in ext/binding.hpp recognises it), and their callers hold nothing whose
// destructor touches a Python object without first forgetting it
// (DemandBatch::forget_references).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/vm.hpp"
#include "ext/binding.hpp"
#include "ext/classes.hpp"
#include "ext/demand.hpp"
#include "ext/program.hpp"
#include "support/pool.hpp"

namespace vaskel::ext {

// How far ahead the loops over demand objects prefetch: the objects are
// scattered over the heap, and each loop does little else than touch them.
constexpr std::size_t kPrefetchDistance = 64;

// The answers of a batch as the workers leave them: a number, and whether
// there is one (the value of an undefined answer is left unset).
struct Answers {
  double* values;
  std::uint8_t* defined;
};

// Storage for n trivial values, left uninitialised, kept when large enough.
template <class T>
class Scratch {
 public:
  T* get(std::size_t n) {
    if (n > capacity_) {
      data_ = std::make_unique_for_overwrite<T[]>(n);
      capacity_ = n;
    }
    return data_.get();
  }
  std::size_t capacity() const noexcept { return capacity_; }
  void reset() noexcept {
    data_.reset();
    capacity_ = 0;
  }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t capacity_ = 0;
};

// A batch's arrays, kept by the calling thread from one call to the next (up
// to a size): price tables are computed again and again, and fresh memory
// costs a page fault per 4 KiB, which the workers would take while
// contending for the process's memory map. The answers are two arrays of
// their own, as small as they can be: the calling thread reads them from the
// workers' caches.
struct BatchArrays {
  std::vector<PyObject*> demands;
  std::vector<DemandView> views;
  Scratch<double> values;
  Scratch<std::uint8_t> defined;
  bool in_use = false;
};
// About 15 MB at most per calling thread: enough for the price tables we
// see, small enough to keep in a server with many threads.
constexpr std::size_t kKeptDemands = std::size_t{1} << 18;

// The demands of a batch: the Python objects, the views the workers read and
// the arrays they answer in. The batch holds a reference to each demand,
// dropped with the lock held, one by one as the results are handed out, or
// all at destruction; except for a tuple, which cannot change and which the
// caller holds for the whole call, so that its items stay alive.
// The serial steps of a batch (taking its demands, building the answers)
// run a signal handler every kSignalEvery items: about a millisecond.
inline constexpr std::size_t kSignalEvery = std::size_t{1} << 16;

class DemandBatch {
 public:
  DemandBatch() : arrays_(borrow_arrays()) {}
  DemandBatch(const DemandBatch&) = delete;
  DemandBatch& operator=(const DemandBatch&) = delete;
  ~DemandBatch() {
    if (owns_references_)
      for (std::size_t i = released_; i < demands().size(); ++i) Py_DECREF(demands()[i]);
    if (arrays_.get() != &thread_arrays()) return;
    demands().clear();
    views().clear();
    if (demands().capacity() > kKeptDemands) {
      demands().shrink_to_fit();
      views().shrink_to_fit();
    }
    if (arrays_->values.capacity() > kKeptDemands) {
      arrays_->values.reset();
      arrays_->defined.reset();
    }
    arrays_->in_use = false;
  }

  // Takes every element of a sequence (not a str) in iteration order; the
  // first element that is not a UnitaryDemand ends the conversion. The views
  // are laid out only if the batch is to be priced.
  bool take(PyObject* seq, bool to_price) {
    to_price_ = to_price;
    PyTypeObject* type = class_type(ClassId::UnitaryDemand);
    // Lists and tuples: read the item array directly. Nothing here runs
    // Python code, so the list cannot change under the loop.
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
      owns_references_ = !PyTuple_CheckExact(seq);
      const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq));
      PyObject** items = PySequence_Fast_ITEMS(seq);
      demands().reserve(n);
      if (to_price) views().reserve(n);
      for (std::size_t block = 0; block < n; block += kSignalEvery) {
        if (block != 0 && PyErr_CheckSignals() != 0) return false;  // Ctrl-C while taking millions
        for (std::size_t i = block, end = std::min(n, block + kSignalEvery); i < end; ++i) {
          if (i + kPrefetchDistance < n) {
            if (owns_references_)
              __builtin_prefetch(items[i + kPrefetchDistance], 1);  // the reference count is written
            else
              __builtin_prefetch(items[i + kPrefetchDistance], 0);
          }
          if (!push(items[i], type)) return false;
        }
      }
      return true;
    }
    return for_each_item(seq, [&](PyObject* item) { return push(item, type); });
  }

  std::size_t size() const noexcept { return arrays_->demands.size(); }
  const DemandView* views_data() const noexcept { return arrays_->views.data(); }
  // Room for the answers of every demand taken.
  Answers answers() { return {arrays_->values.get(size()), arrays_->defined.get(size())}; }

  // Forgets the references to the demands without dropping them: for a
  // thread that the interpreter ends while it finalizes, which may no
  // longer touch Python objects.
  void forget_references() noexcept { owns_references_ = false; }

  // Drops the reference to demand i; demands are released in order.
  void release_next() noexcept {
    if (!owns_references_) return;
    if (released_ + kPrefetchDistance < demands().size())
      __builtin_prefetch(demands()[released_ + kPrefetchDistance], 1);
    Py_DECREF(demands()[released_++]);
  }

 private:
  // This thread's arrays, unless a batch on this thread has them already: a
  // finalizer that the collector runs while a batch is taken or handed out
  // (allocating the list, for one) may price a batch of its own.
  static BatchArrays* borrow_arrays() {
    BatchArrays& kept = thread_arrays();
    if (kept.in_use) return new BatchArrays;
    kept.in_use = true;
    return &kept;
  }
  static BatchArrays& thread_arrays() noexcept {
    thread_local BatchArrays arrays;
    return arrays;
  }

  std::vector<PyObject*>& demands() noexcept { return arrays_->demands; }
  std::vector<DemandView>& views() noexcept { return arrays_->views; }

  bool push(PyObject* o, PyTypeObject* type) {
    if (Py_TYPE(o) != type || reinterpret_cast<DemandInstance*>(o)->borrow.count < 0) [[unlikely]]
      return refuse(o, type);
    if (to_price_) views().push_back(DemandView::of(reinterpret_cast<DemandInstance*>(o)->record));
    demands().push_back(owns_references_ ? Py_NewRef(o) : o);
    return true;
  }

  // The error for an element that is no UnitaryDemand, or is held exclusively.
  [[gnu::cold, gnu::noinline]] static bool refuse(PyObject* o, PyTypeObject* type) noexcept {
    if (!is_instance_of(o, type, false)) return false;
    SharedHold hold;
    return hold.acquire(reinterpret_cast<DemandInstance*>(o)->borrow);
  }

  struct OwnedUnlessKept {
    void operator()(BatchArrays* a) const noexcept {
      if (a != &thread_arrays()) delete a;
    }
  };
  std::unique_ptr<BatchArrays, OwnedUnlessKept> arrays_;
  std::size_t released_ = 0;
  bool to_price_ = false;
  bool owns_references_ = true;
};

// The first failure of a batch, recorded by whichever worker saw it first.
class BatchFailure {
 public:
  enum class Kind : std::uint8_t { None, Internal, Memory, Other, Interrupted };

  bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
  // What failed() reads, for code that cannot know this class.
  const std::atomic<bool>& flag() const noexcept { return failed_; }

  // Call from a catch block.
  void record_current() noexcept {
    if (failed_.exchange(true, std::memory_order_acq_rel)) return;
    try {
      throw;
    } catch (const InternalFailure& e) {
      set(Kind::Internal, e.what());
    } catch (const std::bad_alloc&) {
      kind_ = Kind::Memory;
    } catch (const std::exception& e) {
      set(Kind::Other, e.what());
    } catch (...) {
      set(Kind::Other, "unknown C++ exception");
    }
  }

  // A signal handler raised: the workers stop at their next demand.
  void interrupt() noexcept {
    if (!failed_.exchange(true, std::memory_order_acq_rel)) kind_ = Kind::Interrupted;
  }

  // With the lock held, after the workers are done.
  void raise() const noexcept;

 private:
  void set(Kind kind, const char* what) noexcept {
    kind_ = kind;
    try {
      message_ = what;
    } catch (...) {
      kind_ = Kind::Memory;
    }
  }

  std::atomic<bool> failed_{false};
  Kind kind_ = Kind::None;
  std::string message_;
};

// Prices views[0, n) from `entry` (found by the caller in vm's table) into
// `answers`, on the worker pool with the interpreter lock released. Call
// with the lock held; answers with it held. On the main thread, signals are
// handled every few tens of milliseconds while the workers price: when a
// handler raises, the rest of the batch is cancelled and its exception is
// left set. False with a Python exception set on interruption or failure
// (the answers are then incomplete).
bool price_views(const ProgramVM& vm, EntryPoint entry, std::size_t n, const DemandView* views, Answers answers);

// The machinery of price_views for callers that lay their views out on the
// workers themselves (a table's rows, decoded where they are priced, while
// they are in the worker's cache): runs work(begin, end, failure) over
// chunks covering [0, n) on the pool, with the same rules for the lock,
// signals and failures. `work` records a failure with
// failure.record_current() from a catch block and must not throw.
bool run_unlocked(std::size_t n, FunctionRef<void(std::size_t, std::size_t, BatchFailure&)> work,
                  std::size_t grain = 1);

// run_unlocked's jobs started one after another with the lock held, while
// the caller keeps reading what the next job is to work on, then finished
// together: finish() releases the lock and waits for them all, with the
// rules of run_unlocked for signals and failures (one BatchFailure for all
// the jobs). Every `work` must outlive the object; destroying it cancels
// what has not run and waits until no worker runs a chunk (with the lock
// held, which the workers never take).
class UnlockedJobs {
 public:
  // The warning about the pool's size comes with the first job, or, for
  // jobs started while their input is still read (which may yet be
  // refused), with finish().
  explicit UnlockedJobs(bool warn_at_finish = false) noexcept : warn_at_finish_(warn_at_finish) {}
  UnlockedJobs(const UnlockedJobs&) = delete;
  UnlockedJobs& operator=(const UnlockedJobs&) = delete;
  // The jobs still running stop within the demand they price.
  ~UnlockedJobs() { failure_.interrupt(); }

  // With the lock held: runs work(begin, end, failure) over chunks covering
  // [0, n), of `grain` at least (see WorkerPool::Group::start), on the pool,
  // and answers at once. False with an exception set.
  bool start(std::size_t n, FunctionRef<void(std::size_t, std::size_t, BatchFailure&)> work, std::size_t grain = 1);
  // Whether a job has failed already: the caller need start no more.
  bool failed() const noexcept { return failure_.failed(); }
  // With the lock held, and answers with it held: false with an exception
  // set on interruption or failure. With `done`, calls done(i) with the
  // lock held once job i and those before it are done, while the later
  // ones run: to drop what those jobs read.
  bool finish() { return finish(nullptr); }
  bool finish(FunctionRef<void(std::size_t job)> done) { return finish(&done); }

 private:
  bool finish(const FunctionRef<void(std::size_t)>* done);

  struct Chunks {
    FunctionRef<void(std::size_t, std::size_t, BatchFailure&)> work;
    BatchFailure* failure;
    void operator()(std::size_t begin, std::size_t end) const noexcept {
      // A demand priced row by row stops within itself once the batch has
      // failed or been interrupted.
      const CancelScope cancel(Canceller{&failure->flag(), nullptr});
      work(begin, end, *failure);
    }
  };
  bool warn_at_finish_;
  BatchFailure failure_;
  std::deque<Chunks> chunks_;
  std::optional<WorkerPool::Group> group_;  // last: cancelled first
};

// On a worker: prices views[0, n) into answers[0, n), stopping early once
// the batch has failed.
// Whether price_span prices this program a span of demands at a time
// (otherwise one demand after the other).
bool prices_by_spans(const ProgramVM& vm) noexcept;
// The fewest demands a worker should be handed at once for price_span: the
// span evaluator slows down on short spans, whose demands the program's
// branches divide into few per path.
std::size_t span_grain(const ProgramVM& vm) noexcept;

// The demands' attributes under some keys, laid out by column: each
// column's value[i] is the attribute of demand i, which views[i].attr(key)
// answers too unless the views are bare.
struct AttributeColumns {
  const AttributeColumn* columns = nullptr;
  std::size_t count = 0;
  // The views carry no attributes: the columns hold every one the program
  // reads, sorted by key (a table decoded for the span evaluator). Only for
  // a program priced by spans (prices_by_spans).
  bool bare_views = false;
  // With bare views, the demands' fields that these hold (by demand, as
  // the columns) are not in the views either.
  vaskel::detail::SpanFields<VaskelPyTypes> fields;
};

void price_span(const ProgramVM& vm, EntryPoint entry, const ThreadStack& stack, const DemandView* views,
                std::size_t n, Answers answers, BatchFailure& failure, const AttributeColumns& columns = {}) noexcept;
// price_span that also answers, in chosen[0, n), the matrix row behind each
// priced answer (the last chosen on its path, as ChosenRowTracer keeps it in
// core/trace.hpp), as its position in vm.compiled().rows, or 0xffffffff.
void price_span_chosen(const ProgramVM& vm, EntryPoint entry, const ThreadStack& stack, const DemandView* views,
                       std::size_t n, Answers answers, std::uint32_t* chosen, BatchFailure& failure,
                       const AttributeColumns& columns = {}) noexcept;

// In a catch block that lets the unwind that ends the thread through, before
// destructors run on the way out: under AddressSanitizer, clears the marks
// that the frames the unwind has left keep (a thrown exception clears them,
// this unwind does not), which the destructors' temporaries would land on.
void unwinding_ends_thread() noexcept;

// MemoryError for a batch whose arrays cannot be allocated.
void raise_batch_memory_error() noexcept;

// Records the ident of the interpreter's main thread (the only one that runs
// signal handlers), asked of `threading` so that an import from another
// thread still records the right one. False with an exception set on failure.
bool record_main_thread() noexcept;

// The result list of execute_many, in input order: a float for each value,
// the undefined object for everything else (every answer when `answers` is
// null). Drops the batch's reference to each demand on the way.
PyObject* build_list(DemandBatch& batch, const Answers* answers, PyObject* undefined) noexcept;

}  // namespace vaskel::ext
