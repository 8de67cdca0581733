// Pieces shared by the classes of _quarn: object layouts, argument
// conversion, the poisonable mutex and the type registry.
#pragma once

#include "python/module.h"

#include "gbnf/gbnf.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::py {

// ---------------------------------------------------------------------------
// Type objects, created once per process on first use. Each returns a
// borrowed reference, or null with a Python error set.
PyTypeObject* engine_type();
PyTypeObject* config_type();
PyTypeObject* constraint_type();
PyTypeObject* metrics_type();
PyTypeObject* channel_type();

// The module's panic exception (a BaseException subclass): an internal
// invariant failure reached Python. Borrowed; null with an error set on failure.
PyObject* panic_exception();

// Creates a heap type from `spec` with its module set to _quarn. Returns a
// new reference, or null with an error set.
PyObject* make_type(PyType_Spec* spec);

// tp_new for classes that Python code cannot instantiate.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*);

// Allocates an instance of a heap type through its tp_alloc slot.
PyObject* alloc_instance(PyTypeObject* type);
// Frees an instance of a heap type and drops the instance's type reference.
void free_instance(PyObject* self);

// ---------------------------------------------------------------------------
// Argument conversion. Each returns false with a Python error set whose text
// names the argument or property: "<kind> '<name>': <reason>", where kind is
// "argument" or "property".
bool to_utf8(PyObject* o, const char* kind, const char* name, std::string& out);
bool to_u64(PyObject* o, const char* kind, const char* name, uint64_t& out);
bool to_f32(PyObject* o, const char* kind, const char* name, float& out);
// A sequence of str; a str itself is rejected.
bool to_str_list(PyObject* o, const char* kind, const char* name, std::vector<std::string>& out);

// A path: str, bytes or os.PathLike (through os.fspath); bytes are decoded
// with the file system encoding.
bool to_path(PyObject* o, const char* kind, const char* name, std::string& out);

// ValueError "<kind> '<name>': must be between lo and hi, got v" when v is
// outside [lo, hi] or NaN.
bool check_range(double v, double lo, double hi, const char* kind, const char* name);

// UTF-8 bytes to str; bytes that are not valid UTF-8 become U+FFFD.
PyObject* from_utf8(std::string_view s);

// Display forms: the shortest decimal that reads back to the same float, in
// positional notation ("0.7", "1", "0"); and a string in double quotes with
// backslash escapes for \\ \" \t \r \n \0 and \u{hex} for unprintable
// characters.
std::string shortest_float(float v);
bool quoted(PyObject* str, std::string& out);

// ---------------------------------------------------------------------------
// A mutex that can be locked in one thread and unlocked in another (a
// generation hands the engine lock to its worker thread), and that stays
// poisoned for good once a call failed abnormally while holding it.
class PoisonMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock_for(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, d, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> l(m_);
      held_ = false;
    }
    cv_.notify_one();
  }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  std::atomic<bool> poisoned_{false};
};

// Text of a C++ exception caught at the boundary (quarn::Fault or other).
std::string describe_current_exception();

// Outcome of waiting for a PoisonMutex from Python.
enum class LockWait { Acquired, Poisoned, Interrupted };

// Waits for `mu` with the interpreter lock released, polling so that a
// signal (Ctrl-C) on the main thread can interrupt the wait. Called and
// returns with the interpreter lock held. On Poisoned the mutex is not held.
LockWait lock_released(PoisonMutex& mu);

// Raises the Python error for a failed LockWait. Returns null.
PyObject* raise_lock_failure(LockWait w, const char* poisoned_message);

// ---------------------------------------------------------------------------
// Threads that run engine work without the interpreter lock (stream workers
// and blocking generation calls) register here, so that interpreter shutdown
// can cancel the streams and wait for the work to finish before the process
// tears down shared state.
// A registration lasts as long as its WorkScope (movable, so a thread that
// is about to start can be registered before it runs).
class WorkScope {
 public:
  WorkScope();
  ~WorkScope();
  WorkScope(WorkScope&& o) noexcept : active_(o.active_) { o.active_ = false; }
  WorkScope& operator=(WorkScope&&) = delete;
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;
  void end();

 private:
  bool active_ = true;
};
// Registers a cancel action run at shutdown; returns an id for unregistering.
uint64_t register_cancel(std::function<void()> cancel);
void unregister_cancel(uint64_t id);
// Cancels every registered stream and waits up to `timeout` for all
// registered work to end. True when none is left.
bool drain_work(std::chrono::milliseconds timeout, bool cancel);

// ---------------------------------------------------------------------------
// Object layouts.

// What a PyGbnfConstraint describes (kind, choice options, grammar text).
using ConstraintSpec = quarn::GbnfConstraint;

struct ConstraintObject {
  PyObject_HEAD
  ConstraintSpec* spec;
};

struct ConfigData {
  uint64_t max_tokens = 512;
  uint64_t top_k = 40;
  float temperature = 0.7f;
  float top_p = 0.9f;
  float repetition_penalty = 1.1f;
  // Which sampling values the caller gave (constructor or setter); only
  // those override the engine's own for a call.
  bool temperature_given = false;
  bool top_p_given = false;
  bool top_k_given = false;
  bool repetition_penalty_given = false;
  std::vector<std::string> stop_strings;
  // Further per-call settings; unset/zero = off (and the engine's seed).
  std::optional<uint64_t> seed;
  std::optional<uint64_t> logprobs;
  float min_p = 0.0f;
  float presence_penalty = 0.0f;
  float frequency_penalty = 0.0f;
  std::vector<std::pair<uint32_t, float>> logit_bias;
  std::optional<bool> speculative;  // unset: the engine decides
};

struct ConfigObject {
  PyObject_HEAD
  ConfigData* data;
  PyObject* grammar;  // a ConstraintObject or null
};

struct MetricsValues {
  double tokens_per_second = 0;
  double time_to_first_token_ms = 0;
  double total_time_ms = 0;
  uint64_t prompt_tokens = 0;
  uint64_t generated_tokens = 0;
  uint64_t reused_tokens = 0;
  uint64_t drafted_tokens = 0;
  uint64_t accepted_tokens = 0;
};

struct MetricsObject {
  PyObject_HEAD
  MetricsValues* values;
};

// Builds a new PyMetrics.
PyObject* new_metrics(const MetricsValues& v);

}  // namespace quarn::py

namespace quarn {
class StreamReceiver;
}

namespace quarn::py {
// Wraps a receiving end in a new PyTokenChannel.
PyObject* new_token_channel(quarn::StreamReceiver&& rx);

// Private module objects of the classes (panic exception, test hooks).
int add_class_extras(PyObject* module);
}  // namespace quarn::py
