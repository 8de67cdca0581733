// PyMetrics: a read-only snapshot of the last call's speed figures.
#include <cstdio>

#include "python/common.h"

namespace quarn::py {
namespace {

// Dereferences the heap copy that new_metrics attaches; every instance that reaches Python has a
// non-null pointer here.
const MetricsValues& values(PyObject* o) { return *reinterpret_cast<MetricsObject*>(o)->values; }

// Frees the heap copy before the instance; on new_metrics's failure path the pointer is null,
// which delete accepts as a no-op.
void metrics_dealloc(PyObject* self) {
  delete reinterpret_cast<MetricsObject*>(self)->values;
  free_instance(self);
}

PyObject* metrics_repr(PyObject* self) {
  const MetricsValues& v = values(self);
  // snprintf truncates to the buffer rather than overflowing if the formatted text is longer.
  char buf[256];
  // Shows five of the eight figures; counts are widened to unsigned long long to match %llu on
  // every platform.
  std::snprintf(buf, sizeof buf,
                "Metrics(tps=%.1f, ttft=%.1fms, total=%.1fms, prompt_tokens=%llu, gen_tokens=%llu)",
                v.tokens_per_second, v.time_to_first_token_ms, v.total_time_ms,
                static_cast<unsigned long long>(v.prompt_tokens),
                static_cast<unsigned long long>(v.generated_tokens));
  return PyUnicode_FromString(buf);
}

// Each getter builds a new Python number from the stored copy on every attribute read.
PyObject* get_tps(PyObject* self, void*) { return PyFloat_FromDouble(values(self).tokens_per_second); }
PyObject* get_ttft(PyObject* self, void*) { return PyFloat_FromDouble(values(self).time_to_first_token_ms); }
PyObject* get_total(PyObject* self, void*) { return PyFloat_FromDouble(values(self).total_time_ms); }
PyObject* get_reused(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(values(self).reused_tokens); }
PyObject* get_drafted(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(values(self).drafted_tokens); }
PyObject* get_accepted(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(values(self).accepted_tokens); }
PyObject* get_prompt(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(values(self).prompt_tokens); }
PyObject* get_generated(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(values(self).generated_tokens);
}

// Every setter slot is null, so assigning to any attribute raises an error and the snapshot stays
// unchanged; the all-null entry ends the table.
PyGetSetDef kGetSet[] = {
    {"tokens_per_second", get_tps, nullptr, "Decode speed in tokens per second (float).", nullptr},
    {"time_to_first_token_ms", get_ttft, nullptr,
     "Milliseconds from the start of the call to its first token (float).", nullptr},
    {"total_time_ms", get_total, nullptr, "Milliseconds from the start of the call to its last token (float).",
     nullptr},
    {"prompt_tokens", get_prompt, nullptr, "Number of prompt tokens fed to the model (int).", nullptr},
    {"generated_tokens", get_generated, nullptr, "Number of tokens generated (int).", nullptr},
    {"reused_tokens", get_reused, nullptr,
     "Prompt tokens whose cached state was kept from the previous call instead of being fed again (int).",
     nullptr},
    {"drafted_tokens", get_drafted, nullptr,
     "Draft tokens the model verified (speculative decoding; int).", nullptr},
    {"accepted_tokens", get_accepted, nullptr,
     "Of the drafted tokens, those the model agreed with and that were emitted (int).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kDoc[] =
    "Inference performance metrics from the last generation call.\n"
    "\n"
    "Instances come from ``Engine.metrics()``; they are snapshots and do not\n"
    "change when the engine runs again.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "tokens_per_second : float\n"
    "    Decode speed after the first token.\n"
    "time_to_first_token_ms : float\n"
    "    Milliseconds from the start of the call to the first generated token.\n"
    "total_time_ms : float\n"
    "    Milliseconds from the start of the call to the last generated token.\n"
    "prompt_tokens : int\n"
    "    Number of prompt tokens, the beginning-of-sequence token included.\n"
    "generated_tokens : int\n"
    "    Number of generated tokens.\n";

// Python-level construction goes through no_constructor; instances come from new_metrics, which
// fills the values pointer.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(metrics_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(metrics_repr)},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

// Instances are fixed-size MetricsObject structs; without Py_TPFLAGS_BASETYPE the type cannot be
// subclassed.
PyType_Spec kSpec = {"_quarn.PyMetrics", sizeof(MetricsObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

// Creates the type once and caches it; if make_type fails, the cache stays null and the next call
// tries again.
PyTypeObject* metrics_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = make_type(&kSpec);
  return reinterpret_cast<PyTypeObject*>(type);
}

// Returns a new reference holding a private copy of v, so later changes to the caller's values
// never show through; returns null with a Python error set on failure.
PyObject* new_metrics(const MetricsValues& v) {
  PyTypeObject* type = metrics_type();
  if (type == nullptr) return nullptr;
  PyObject* self = alloc_instance(type);
  if (self == nullptr) return nullptr;
  auto* m = reinterpret_cast<MetricsObject*>(self);
  m->values = new (std::nothrow) MetricsValues(v);
  if (m->values == nullptr) {
    // Dropping the half-built instance runs metrics_dealloc with a null pointer, then the
    // MemoryError is raised.
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

}  // namespace quarn::py
