/*
 * Shared helpers for the _quarn classes: heap-type creation and instance allocation, the module's
 * panic exception, conversion of Python arguments into C++ values, display formatting, waiting on
 * a PoisonMutex from Python, and a process-wide registry of background work. Each converter either
 * fills out and returns true, or returns false with a Python error whose text prefix_error or
 * PyErr_Format makes start with "<kind> '<name>':". The registry ties WorkScope counting, cancel
 * callbacks and drain_work together under one mutex and condition variable.
 */
#include "python/common.h"

#include <charconv>
#include <exception>
#include <map>
#include <new>
#include <string>

#include "util/result.h"
#include "util/text.h"

namespace quarn::py {

// ---------------------------------------------------------------------------
// Types

PyObject* make_type(PyType_Spec* spec) { return PyType_FromSpec(spec); }

// Used as tp_new, so calling the class from Python raises TypeError.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

// Uses the type's tp_alloc slot when it is set, otherwise the generic allocator, with no
// variable-size items.
PyObject* alloc_instance(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  return alloc(type, 0);
}

// The type is read before the instance memory is released; the DECREF drops the reference each
// heap-type instance holds on its type.
void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  if (release == nullptr) release = PyObject_Free;
  release(self);
  Py_DECREF(type);
}

// Created once and cached; if creation fails, null is returned with the error set, and the next
// call retries. Because it derives from BaseException, a plain except Exception does not catch it.
PyObject* panic_exception() {
  static PyObject* exc = nullptr;
  if (exc == nullptr) {
    exc = PyErr_NewExceptionWithDoc(
        "_quarn.PanicException",
        "An internal invariant of the engine failed. The engine that was in use\n"
        "is poisoned: every later call on it raises RuntimeError.",
        PyExc_BaseException, nullptr);
  }
  return exc;
}

// ---------------------------------------------------------------------------
// Conversion

namespace {

// Falls back to "object", and always clears the error state, so callers call it before raising
// their own error.
std::string type_name(PyObject* o) {
  std::string out = "object";
  PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__");
  if (n != nullptr) {
    PyObject* b = PyUnicode_Check(n) ? PyUnicode_AsUTF8String(n) : nullptr;
    if (b != nullptr) {
      out = PyBytes_AsString(b);
      Py_DECREF(b);
    }
    Py_DECREF(n);
  }
  PyErr_Clear();
  return out;
}

// Re-raises the pending error with "<kind> '<name>': " in front of its text,
// keeping its type.
void prefix_error(const char* kind, const char* name) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Normalising ensures value is an exception instance before the type check and str().
  PyErr_NormalizeException(&type, &value, &tb);
  // A UnicodeEncodeError cannot be rebuilt from one message, so its reason is rewritten in place
  // and the same object is raised again.
  if (value != nullptr && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(PyExc_UnicodeEncodeError))) {
    // A UnicodeEncodeError takes five arguments: name the argument in its
    // reason and raise it again.
    PyObject* reason = PyUnicodeEncodeError_GetReason(value);
    PyObject* named = reason ? PyUnicode_FromFormat("%s '%s': %U", kind, name, reason) : nullptr;
    PyObject* bytes = named ? PyUnicode_AsUTF8String(named) : nullptr;
    if (bytes != nullptr) PyUnicodeEncodeError_SetReason(value, PyBytes_AsString(bytes));
    Py_XDECREF(bytes);
    Py_XDECREF(named);
    Py_XDECREF(reason);
    // This drops any error from the steps above; if one of them failed, the original error comes
    // back with its reason unchanged.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return;
  }
  // If str() of the exception fails, the message body becomes "invalid value".
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    text = PyUnicode_FromString("invalid value");
  }
  // The new error keeps the original type, or TypeError if there was none: a ValueError "x"
  // becomes ValueError "argument 'top_k': x".
  PyErr_Format(type ? type : PyExc_TypeError, "%s '%s': %U", kind, name, text);
  Py_XDECREF(text);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

bool str_to_utf8(PyObject* o, std::string& out) {
  // Lone surrogates make this raise UnicodeEncodeError, the case prefix_error handles separately.
  PyObject* b = PyUnicode_AsUTF8String(o);
  if (b == nullptr) return false;
  char* p = nullptr;
  Py_ssize_t n = 0;
  bool ok = PyBytes_AsStringAndSize(b, &p, &n) == 0;
  // Assigning with an explicit length keeps embedded NUL characters.
  if (ok) out.assign(p, static_cast<size_t>(n));
  Py_DECREF(b);
  return ok;
}

}  // namespace

bool to_utf8(PyObject* o, const char* kind, const char* name, std::string& out) {
  // str and its subclasses pass; bytes and everything else are rejected with the actual type name.
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s '%s': expected str, got %s", kind, name, type_name(o).c_str());
    return false;
  }
  if (!str_to_utf8(o, out)) {
    prefix_error(kind, name);
    return false;
  }
  return true;
}

bool to_path(PyObject* o, const char* kind, const char* name, std::string& out) {
  // PyOS_FSPath accepts str, bytes and os.PathLike objects; its error is replaced by a TypeError
  // that names the argument.
  PyObject* p = PyOS_FSPath(o);
  if (p == nullptr) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s '%s': expected str or os.PathLike, got %s", kind, name, type_name(o).c_str());
    return false;
  }
  // The file system's own bytes (undecodable names round-trip through
  // surrogate escapes, as os.fsencode does).
  PyObject* b = PyUnicode_Check(p) ? PyUnicode_EncodeFSDefault(p) : (Py_INCREF(p), p);
  Py_DECREF(p);
  if (b == nullptr) {
    prefix_error(kind, name);
    return false;
  }
  char* data = nullptr;
  Py_ssize_t n = 0;
  bool ok = PyBytes_AsStringAndSize(b, &data, &n) == 0;
  if (ok) out.assign(data, static_cast<size_t>(n));
  Py_DECREF(b);
  if (!ok) prefix_error(kind, name);
  return ok;
}

bool check_range(double v, double lo, double hi, const char* kind, const char* name) {
  // NaN fails both comparisons, so it is rejected. For example, v = 1.5 with [0, 1] gives
  // "argument 'top_p': must be between 0 and 1, got 1.5".
  if (v >= lo && v <= hi) return true;
  auto num = [](double x) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
  };
  std::string text = std::string(kind) + " '" + name + "': must be between " + num(lo) + " and " + num(hi) +
                     ", got " + num(v);
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return false;
}

bool to_u64(PyObject* o, const char* kind, const char* name, uint64_t& out) {
  // PyNumber_Index accepts int and objects with __index__, and rejects float with TypeError.
  PyObject* idx = PyNumber_Index(o);
  if (idx == nullptr) {
    prefix_error(kind, name);
    return false;
  }
  // Negative values and values above 2^64-1 raise OverflowError; PyErr_Occurred tells a real
  // 2^64-1 apart from the error sentinel.
  unsigned long long v = PyLong_AsUnsignedLongLong(idx);
  Py_DECREF(idx);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_error(kind, name);
    return false;
  }
  out = static_cast<uint64_t>(v);
  return true;
}

bool to_f32(PyObject* o, const char* kind, const char* name, float& out) {
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    prefix_error(kind, name);
    return false;
  }
  out = static_cast<float>(d);
  return true;
}

bool to_str_list(PyObject* o, const char* kind, const char* name, std::vector<std::string>& out) {
  // A str is itself a sequence of str, so without this check "abc" would become ["a", "b", "c"].
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s '%s': expected a sequence of str, not a single str", kind, name);
    return false;
  }
  if (!PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s '%s': expected a sequence of str, got %s", kind, name,
                 type_name(o).c_str());
    return false;
  }
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    prefix_error(kind, name);
    return false;
  }
  // Items are collected locally and moved into out only on success, so out is unchanged after any
  // failure.
  std::vector<std::string> items;
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(o, i);
    if (item == nullptr) {
      prefix_error(kind, name);
      return false;
    }
    if (!PyUnicode_Check(item)) {
      // For example, ["a", 3] gives "argument 'pieces': item 1 is int, expected str".
      PyErr_Format(PyExc_TypeError, "%s '%s': item %zd is %s, expected str", kind, name, i,
                   type_name(item).c_str());
      Py_DECREF(item);
      return false;
    }
    std::string s;
    bool ok = str_to_utf8(item, s);
    Py_DECREF(item);
    if (!ok) {
      prefix_error(kind, name);
      return false;
    }
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return true;
}

PyObject* from_utf8(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

std::string shortest_float(float v) {
  char buf[96];
  // Fixed format with no precision gives the shortest digits that round-trip: 0.7f gives "0.7",
  // and 1e-8f gives "0.00000001".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "nan";
  return std::string(buf, r.ptr);
}

namespace {

// Printable in the Unicode sense: not in the Other or Separator categories,
// the ASCII space excepted (what str.isprintable() tests).
int is_printable(uint32_t cp) {
  // ASCII is decided locally (0x20 to 0x7E); any other code point asks Python's str.isprintable,
  // and -1 means a Python error is set.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  PyObject* ch = PyUnicode_FromOrdinal(static_cast<int>(cp));
  if (ch == nullptr) return -1;
  PyObject* r = PyObject_CallMethod(ch, "isprintable", nullptr);
  Py_DECREF(ch);
  if (r == nullptr) return -1;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t;
}

}  // namespace

bool quoted(PyObject* str, std::string& out) {
  Py_ssize_t n = PyUnicode_GetLength(str);
  if (n < 0) return false;
  out.assign(1, '"');
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 cp = PyUnicode_ReadChar(str, i);
    // PyUnicode_ReadChar signals an error with (Py_UCS4)-1.
    if (cp == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) return false;
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    int printable = (cp >= 0xD800 && cp <= 0xDFFF) ? 0 : is_printable(cp);
    if (printable < 0) return false;
    if (printable) {
      append_utf8(out, cp);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out += '"';
  return true;
}

// ---------------------------------------------------------------------------
// Locks

std::string describe_current_exception() {
  try {
    // Must be called inside a catch handler: it rethrows the active exception to sort it, trying
    // the most specific handlers first.
    throw;
  } catch (const quarn::Fault& f) {
    return f.what;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

LockWait lock_released(PoisonMutex& mu) {
  // Waits in 50 ms slices with the interpreter lock released; between slices the lock is taken
  // back to check for signals.
  for (;;) {
    bool got;
    Py_BEGIN_ALLOW_THREADS
    got = mu.try_lock_for(std::chrono::milliseconds(50));
    Py_END_ALLOW_THREADS
    if (got) {
      // A poisoned mutex is released at once, so the caller never holds it on Poisoned.
      if (mu.poisoned()) {
        mu.unlock();
        return LockWait::Poisoned;
      }
      return LockWait::Acquired;
    }
    if (PyErr_CheckSignals() < 0) return LockWait::Interrupted;
  }
}

PyObject* raise_lock_failure(LockWait w, const char* poisoned_message) {
  if (w == LockWait::Poisoned) PyErr_SetString(PyExc_RuntimeError, poisoned_message);
  // Interrupted: the signal handler's exception is already set.
  return nullptr;
}

// ---------------------------------------------------------------------------
// Work registry

namespace {

// running counts the active WorkScopes, idle is notified when that count drops, and cancels maps
// increasing ids to shutdown callbacks.
struct Registry {
  std::mutex m;
  std::condition_variable idle;
  size_t running = 0;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> cancels;
};

// Never destroyed: worker threads may still touch it while the process exits.
Registry& registry() {
  // The registry is allocated once and never freed, so no static destructor runs at exit.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

WorkScope::WorkScope() {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.m);
  ++r.running;
}

WorkScope::~WorkScope() { end(); }

void WorkScope::end() {
  // active_ makes end idempotent: an explicit end followed by the destructor, or a moved-from
  // scope, decrements running only once.
  if (!active_) return;
  active_ = false;
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> l(r.m);
    --r.running;
  }
  // Notifying after the lock is released wakes drain_work waiters without making them block on
  // r.m.
  r.idle.notify_all();
}

uint64_t register_cancel(std::function<void()> cancel) {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.m);
  // Ids start at 1 and are never reused.
  uint64_t id = r.next_id++;
  r.cancels.emplace(id, std::move(cancel));
  return id;
}

void unregister_cancel(uint64_t id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.m);
  r.cancels.erase(id);
}

bool drain_work(std::chrono::milliseconds timeout, bool cancel) {
  Registry& r = registry();
  if (cancel) {
    std::map<uint64_t, std::function<void()>> todo;
    {
      std::lock_guard<std::mutex> l(r.m);
      // The callbacks are copied under the lock and run outside it, so a callback or a worker
      // calling unregister_cancel, which takes r.m, cannot deadlock.
      todo = r.cancels;
    }
    for (auto& [id, fn] : todo) fn();
  }
  std::unique_lock<std::mutex> l(r.m);
  // Returns true at once when nothing is running, and false if work remains when the timeout
  // expires.
  return r.idle.wait_for(l, timeout, [&] { return r.running == 0; });
}

}  // namespace quarn::py
