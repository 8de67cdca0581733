// PyGenerateConfig: per-call generation settings.
#include <cstdio>

#include "python/common.h"

namespace quarn::py {
namespace {

// Reinterprets a Python object as the ConfigObject layout. This is only valid for instances of the
// type built from kSpec, which config_new and config_copy allocate with sizeof(ConfigObject).
ConfigObject* as_config(PyObject* o) { return reinterpret_cast<ConfigObject*>(o); }

// Alternatives reported per token at most.
constexpr double kMaxLogprobs = 100;

// None stores nullptr, meaning no grammar. Any other value must be an instance of the constraint
// type or a subclass of it. The reference in out is borrowed: it gains no count here, so each
// caller increments it before storing it (config_new, set_grammar). A null constraint_type() fails
// without setting an error of its own.
bool convert_grammar(PyObject* value, const char* kind, PyObject*& out) {
  if (value == Py_None) {
    out = nullptr;
    return true;
  }
  PyTypeObject* ct = constraint_type();
  if (ct == nullptr) return false;
  if (!PyObject_TypeCheck(value, ct)) {
    // The type's __name__ goes into the message. Any error from looking it up is cleared so that
    // only the TypeError below is raised; if the lookup fails, the message shows None.
    PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__");
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s 'grammar': expected PyGbnfConstraint or None, got %S", kind,
                 n ? n : Py_None);
    Py_XDECREF(n);
    return false;
  }
  out = value;
  return true;
}

// None or a non-negative int.
bool convert_optional_u64(PyObject* v, const char* kind, const char* name, std::optional<uint64_t>& out) {
  if (v == Py_None) {
    out.reset();
    return true;
  }
  uint64_t x;
  // to_u64 raises its own error on failure. out is written only after a successful conversion, so
  // a bad value leaves the previous optional untouched.
  if (!to_u64(v, kind, name, x)) return false;
  out = x;
  return true;
}

// None, True or False (nothing else: 0 and 1 are not taken for booleans).
bool convert_optional_bool(PyObject* v, const char* kind, std::optional<bool>& out) {
  if (v == Py_None) {
    out.reset();
    return true;
  }
  // PyBool_Check accepts only True and False, so an int such as 1 raises TypeError. The message
  // always names 'speculative', because this is the only optional bool converted here.
  if (!PyBool_Check(v)) {
    PyErr_Format(PyExc_TypeError, "%s 'speculative': expected bool or None", kind);
    return false;
  }
  out = v == Py_True;
  return true;
}

// A float within [lo, hi].
bool convert_ranged(PyObject* v, const char* kind, const char* name, double lo, double hi, float& out) {
  // Converts to float first, then checks the converted value against the double bounds. out is
  // assigned only when both steps pass, so a property setter keeps its old value on error: for
  // example, min_p = 1.5 fails the [0, 1] check and d.min_p stays as it was.
  float x;
  if (!to_f32(v, kind, name, x)) return false;
  if (!check_range(x, lo, hi, kind, name)) return false;
  out = x;
  return true;
}

// None or a mapping of token id to a bias in [-100, 100].
bool convert_logit_bias(PyObject* v, const char* kind, std::vector<std::pair<uint32_t, float>>& out) {
  // Results are built in a local vector and moved into out only at the end, so an invalid entry
  // partway through leaves the existing bias list intact. None produces an empty vector, which
  // clears any bias. Entries keep the dict's iteration order, and dict keys cannot repeat.
  std::vector<std::pair<uint32_t, float>> bias;
  if (v != Py_None) {
    if (!PyDict_Check(v)) {
      PyErr_Format(PyExc_TypeError, "%s 'logit_bias': expected a dict of int to float or None", kind);
      return false;
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &key, &value)) {
      uint64_t id;
      float b;
      if (!to_u64(key, kind, "logit_bias", id)) return false;
      // Ids above 0xFFFFFFFF are rejected before the narrowing cast below. For example, 4294967295
      // is kept and 4294967296 raises ValueError.
      if (id > 0xFFFFFFFFull) {
        PyErr_Format(PyExc_ValueError, "%s 'logit_bias': token id %llu does not fit in 32 bits", kind,
                     static_cast<unsigned long long>(id));
        return false;
      }
      if (!convert_ranged(value, kind, "logit_bias", -100.0, 100.0, b)) return false;
      bias.emplace_back(static_cast<uint32_t>(id), b);
    }
  }
  out = std::move(bias);
  return true;
}

// Each of the fourteen arguments is optional and may be passed by position, in kwlist order. Every
// value is converted into a local ConfigData before the instance exists, so a bad argument returns
// before any allocation. Omitted arguments keep ConfigData's defaults. Only temperature, top_p,
// top_k and repetition_penalty record a given flag; those flags mark the values that apply instead
// of the engine's.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"max_tokens", "temperature", "top_p", "top_k", "repetition_penalty",
                                 "stop_strings", "grammar", "seed", "logprobs", "min_p", "presence_penalty",
                                 "frequency_penalty", "logit_bias", "speculative", nullptr};
  PyObject *max_tokens = nullptr, *temperature = nullptr, *top_p = nullptr, *top_k = nullptr,
           *rep = nullptr, *stops = nullptr, *grammar = nullptr, *seed = nullptr, *logprobs = nullptr,
           *min_p = nullptr, *presence = nullptr, *frequency = nullptr, *bias = nullptr,
           *speculative = nullptr;
  // After "|", every argument is optional, and an omitted one leaves its pointer null. That null
  // is how each check below tells "absent" from "given". An explicit None is not absent:
  // max_tokens=None reaches to_u64.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOOOOOOOOO:PyGenerateConfig", const_cast<char**>(kwlist),
                                   &max_tokens, &temperature, &top_p, &top_k, &rep, &stops, &grammar, &seed,
                                   &logprobs, &min_p, &presence, &frequency, &bias, &speculative)) {
    return nullptr;
  }
  ConfigData d;
  const char* arg = "argument";
  if (max_tokens && !to_u64(max_tokens, arg, "max_tokens", d.max_tokens)) return nullptr;
  if (temperature) {
    if (!to_f32(temperature, arg, "temperature", d.temperature)) return nullptr;
    d.temperature_given = true;
  }
  if (top_p) {
    if (!to_f32(top_p, arg, "top_p", d.top_p)) return nullptr;
    d.top_p_given = true;
  }
  if (top_k) {
    if (!to_u64(top_k, arg, "top_k", d.top_k)) return nullptr;
    d.top_k_given = true;
  }
  if (rep) {
    if (!to_f32(rep, arg, "repetition_penalty", d.repetition_penalty)) return nullptr;
    d.repetition_penalty_given = true;
  }
  // stop_strings=None is treated the same as leaving the argument out, so the default list is
  // kept.
  if (stops && stops != Py_None && !to_str_list(stops, arg, "stop_strings", d.stop_strings)) return nullptr;
  PyObject* g = nullptr;
  // g is borrowed from the call's arguments. It is incremented only after the instance and its
  // data exist, so the early returns above leak no reference.
  if (grammar && !convert_grammar(grammar, arg, g)) return nullptr;
  if (seed && !convert_optional_u64(seed, arg, "seed", d.seed)) return nullptr;
  if (logprobs && !convert_optional_u64(logprobs, arg, "logprobs", d.logprobs)) return nullptr;
  // logprobs is unsigned, so this check only enforces the upper bound: logprobs=100 passes and
  // logprobs=101 raises.
  if (d.logprobs && !check_range(static_cast<double>(*d.logprobs), 0, kMaxLogprobs, arg, "logprobs")) return nullptr;
  if (min_p && !convert_ranged(min_p, arg, "min_p", 0.0, 1.0, d.min_p)) return nullptr;
  if (presence && !convert_ranged(presence, arg, "presence_penalty", -2.0, 2.0, d.presence_penalty)) return nullptr;
  if (frequency && !convert_ranged(frequency, arg, "frequency_penalty", -2.0, 2.0, d.frequency_penalty))
    return nullptr;
  if (bias && !convert_logit_bias(bias, arg, d.logit_bias)) return nullptr;
  if (speculative && !convert_optional_bool(speculative, arg, d.speculative)) return nullptr;

  // alloc_instance runs only once every argument has converted.
  PyObject* self = alloc_instance(type);
  if (self == nullptr) return nullptr;
  ConfigObject* c = as_config(self);
  // new (std::nothrow) yields null instead of throwing through the C API. On that path,
  // Py_DECREF(self) runs config_dealloc, where deleting a null data pointer does nothing.
  c->data = new (std::nothrow) ConfigData(std::move(d));
  if (c->data == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  Py_XINCREF(g);
  c->grammar = g;
  return self;
}

// Frees the C++ settings and releases the reference held on the grammar. Py_CLEAR nulls the field
// before dropping the reference.
void config_dealloc(PyObject* self) {
  ConfigObject* c = as_config(self);
  delete c->data;
  c->data = nullptr;
  Py_CLEAR(c->grammar);
  free_instance(self);
}

// Shows only max_tokens, temperature, top_p, top_k and the repetition penalty; seed, logprobs, the
// penalties, the bias and the grammar are left out. data is dereferenced without a check, which
// relies on config_new and config_copy always setting it.
PyObject* config_repr(PyObject* self) {
  const ConfigData& d = *as_config(self)->data;
  std::string s = "GenerateConfig(max_tokens=" + std::to_string(d.max_tokens) +
                  ", temperature=" + shortest_float(d.temperature) + ", top_p=" + shortest_float(d.top_p) +
                  ", top_k=" + std::to_string(d.top_k) + ", rep_penalty=" + shortest_float(d.repetition_penalty) +
                  ")";
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Python calls a setter with a null value for `del config.attr`. This raises AttributeError and
// returns true so that the setter returns -1; it returns false for any real value.
bool no_delete(PyObject* value) {
  if (value != nullptr) return false;
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return true;
}

// --- properties ------------------------------------------------------------

PyObject* get_max_tokens(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(as_config(self)->data->max_tokens); }
// max_tokens has no given flag, so assigning it only stores the number.
int set_max_tokens(PyObject* self, PyObject* v, void*) {
  if (no_delete(v)) return -1;
  uint64_t x;
  if (!to_u64(v, "property", "max_tokens", x)) return -1;
  as_config(self)->data->max_tokens = x;
  return 0;
}

PyObject* get_top_k(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(as_config(self)->data->top_k); }
// Assigning top_k also marks it as given, so this config's value applies instead of the engine's
// from then on. No setter clears the flag again.
int set_top_k(PyObject* self, PyObject* v, void*) {
  if (no_delete(v)) return -1;
  uint64_t x;
  if (!to_u64(v, "property", "top_k", x)) return -1;
  as_config(self)->data->top_k = x;
  as_config(self)->data->top_k_given = true;
  return 0;
}

// The Given parameter is not read in the getter. It matches the setter's template arguments in
// kGetSet.
template <float ConfigData::*Field, bool ConfigData::*Given>
PyObject* get_float(PyObject* self, void*) {
  return PyFloat_FromDouble(static_cast<double>(as_config(self)->data->*Field));
}

// closure is the property name stored in kGetSet, used in conversion errors. A successful
// assignment stores the value and marks it given. The field is unchanged if to_f32 fails.
template <float ConfigData::*Field, bool ConfigData::*Given>
int set_float(PyObject* self, PyObject* v, void* closure) {
  if (no_delete(v)) return -1;
  float x;
  if (!to_f32(v, "property", static_cast<const char*>(closure), x)) return -1;
  as_config(self)->data->*Field = x;
  as_config(self)->data->*Given = true;
  return 0;
}

// Returns a new list on each call, so changing it does not change the config.
PyObject* get_stop_strings(PyObject* self, void*) {
  const auto& stops = as_config(self)->data->stop_strings;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(stops.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < stops.size(); ++i) {
    PyObject* s = from_utf8(stops[i]);
    // If converting one string fails, dropping the list also releases the strings already placed
    // in it.
    if (s == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SetItem takes over the reference to s, so s is not decremented here.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}
// Converted into a local vector first, so an invalid element leaves the stored list as it was.
int set_stop_strings(PyObject* self, PyObject* v, void*) {
  if (no_delete(v)) return -1;
  std::vector<std::string> stops;
  if (!to_str_list(v, "property", "stop_strings", stops)) return -1;
  as_config(self)->data->stop_strings = std::move(stops);
  return 0;
}

// A null grammar field reads as None; otherwise a new reference to the stored constraint is
// returned.
PyObject* get_grammar(PyObject* self, void*) {
  PyObject* g = as_config(self)->grammar;
  if (g == nullptr) Py_RETURN_NONE;
  Py_INCREF(g);
  return g;
}
// The new object gains its reference and is stored before the old one is released. This way,
// assigning the same constraint again cannot drop its count to zero. It also means any code run by
// the old object's destruction sees the config already updated.
int set_grammar(PyObject* self, PyObject* v, void*) {
  if (no_delete(v)) return -1;
  PyObject* g = nullptr;
  if (!convert_grammar(v, "property", g)) return -1;
  Py_XINCREF(g);
  PyObject* old = as_config(self)->grammar;
  as_config(self)->grammar = g;
  Py_XDECREF(old);
  return 0;
}

// Shared by seed and logprobs: an empty optional reads as None, and a set one reads as an int.
template <std::optional<uint64_t> ConfigData::*Field>
PyObject* get_optional_u64(PyObject* self, void*) {
  const auto& v = as_config(self)->data->*Field;
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

PyObject* get_speculative(PyObject* self, void*) {
  const auto& v = as_config(self)->data->speculative;
  if (!v) Py_RETURN_NONE;
  return PyBool_FromLong(*v ? 1 : 0);
}

// Writes straight into the stored optional. convert_optional_bool assigns only on success, so a
// rejected value leaves the setting unchanged.
int set_speculative(PyObject* self, PyObject* v, void*) {
  if (no_delete(v)) return -1;
  return convert_optional_bool(v, "property", as_config(self)->data->speculative) ? 0 : -1;
}

// None resets seed to an empty optional.
int set_seed(PyObject* self, PyObject* v, void*) {
  if (no_delete(v)) return -1;
  return convert_optional_u64(v, "property", "seed", as_config(self)->data->seed) ? 0 : -1;
}

// logprobs is converted into a local first because convert_optional_u64 assigns on success.
// Writing it directly would store a value such as 150 before the range check rejects it.
int set_logprobs(PyObject* self, PyObject* v, void*) {
  if (no_delete(v)) return -1;
  std::optional<uint64_t> x;
  if (!convert_optional_u64(v, "property", "logprobs", x)) return -1;
  if (x && !check_range(static_cast<double>(*x), 0, kMaxLogprobs, "property", "logprobs")) return -1;
  as_config(self)->data->logprobs = x;
  return 0;
}

// Name and bounds of one ranged float property, reached through the getset closure. The same
// bounds appear as literals in config_new, so a change to one has to be made in both places.
struct Ranged {
  const char* name;
  double lo, hi;
};
const Ranged kMinP{"min_p", 0.0, 1.0}, kPresence{"presence_penalty", -2.0, 2.0},
    kFrequency{"frequency_penalty", -2.0, 2.0};

// These fields have no given flag, so the getter only converts the stored float to double.
template <float ConfigData::*Field>
PyObject* get_plain_float(PyObject* self, void*) {
  return PyFloat_FromDouble(static_cast<double>(as_config(self)->data->*Field));
}

// closure points at one of the const Ranged values (kMinP, kPresence, kFrequency). It is cast back
// and only read.
template <float ConfigData::*Field>
int set_ranged(PyObject* self, PyObject* v, void* closure) {
  if (no_delete(v)) return -1;
  const Ranged& r = *static_cast<const Ranged*>(closure);
  return convert_ranged(v, "property", r.name, r.lo, r.hi, as_config(self)->data->*Field) ? 0 : -1;
}

// Builds a new dict on each call, so editing the result does not change the config.
PyObject* get_logit_bias(PyObject* self, void*) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  for (const auto& [id, b] : as_config(self)->data->logit_bias) {
    PyObject* k = PyLong_FromUnsignedLong(id);
    PyObject* v = PyFloat_FromDouble(b);
    // PyDict_SetItem does not take over k or v, so both are released below. A failed creation of
    // either one counts as an error.
    int rc = (k && v) ? PyDict_SetItem(d, k, v) : -1;
    Py_XDECREF(k);
    Py_XDECREF(v);
    if (rc < 0) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  return d;
}

// Replaces the whole bias list; None clears it. A rejected dict keeps the old list.
int set_logit_bias(PyObject* self, PyObject* v, void*) {
  if (no_delete(v)) return -1;
  return convert_logit_bias(v, "property", as_config(self)->data->logit_bias) ? 0 : -1;
}

// The last column is the closure: the property name for set_float, a Ranged pointer for
// set_ranged, and null for setters that ignore it. The all-null entry ends the table.
PyGetSetDef kGetSet[] = {
    {"max_tokens", get_max_tokens, set_max_tokens, "Upper bound on the number of generated tokens (int).", nullptr},
    {"temperature", get_float<&ConfigData::temperature, &ConfigData::temperature_given>,
     set_float<&ConfigData::temperature, &ConfigData::temperature_given>,
     "Sampling temperature (float); 0.0 picks the most likely token.", const_cast<char*>("temperature")},
    {"top_p", get_float<&ConfigData::top_p, &ConfigData::top_p_given>,
     set_float<&ConfigData::top_p, &ConfigData::top_p_given>,
     "Nucleus sampling threshold (float); 1.0 disables it.", const_cast<char*>("top_p")},
    {"top_k", get_top_k, set_top_k, "Keep only the k most likely tokens (int); 0 disables it.", nullptr},
    {"repetition_penalty",
     get_float<&ConfigData::repetition_penalty, &ConfigData::repetition_penalty_given>,
     set_float<&ConfigData::repetition_penalty, &ConfigData::repetition_penalty_given>,
     "Penalty on tokens already in the context (float); 1.0 means none.",
     const_cast<char*>("repetition_penalty")},
    {"stop_strings", get_stop_strings, set_stop_strings,
     "Texts that end generation when the output reaches one (list of str).", nullptr},
    {"grammar", get_grammar, set_grammar, "Output constraint (GbnfConstraint or None).", nullptr},
    {"seed", get_optional_u64<&ConfigData::seed>, set_seed,
     "Seed of this call's sampling (int), or None for the engine's generator.", nullptr},
    {"logprobs", get_optional_u64<&ConfigData::logprobs>, set_logprobs,
     "Number of alternatives whose log-probabilities ``complete`` reports per token (int), or None.", nullptr},
    {"min_p", get_plain_float<&ConfigData::min_p>, set_ranged<&ConfigData::min_p>,
     "Drop tokens less likely than min_p times the most likely one (float in [0, 1]); 0 disables it.",
     const_cast<Ranged*>(&kMinP)},
    {"presence_penalty", get_plain_float<&ConfigData::presence_penalty>,
     set_ranged<&ConfigData::presence_penalty>,
     "Subtracted from the logit of every token already in the context (float in [-2, 2]).",
     const_cast<Ranged*>(&kPresence)},
    {"frequency_penalty", get_plain_float<&ConfigData::frequency_penalty>,
     set_ranged<&ConfigData::frequency_penalty>,
     "Subtracted from a token's logit once per occurrence in the context (float in [-2, 2]).",
     const_cast<Ranged*>(&kFrequency)},
    {"speculative", get_speculative, set_speculative,
     "Speculative decoding for this call (bool), or None to let the engine decide. It never changes a greedy "
     "token; when sampling it keeps the distribution but not a seed's exact draws.",
     nullptr},
    {"logit_bias", get_logit_bias, set_logit_bias,
     "Added to the logits of the given token ids (dict of int to float in [-100, 100]).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first line followed by "--" and a blank line is the form CPython reads as the constructor's
// text signature.
const char kDoc[] =
    "PyGenerateConfig(max_tokens=512, temperature=0.7, top_p=0.9, top_k=40, "
    "repetition_penalty=1.1, stop_strings=None, grammar=None)\n"
    "--\n"
    "\n"
    "Sampling parameters for a single generation call.\n"
    "\n"
    "Sampling values passed here (or assigned later) apply to the call that\n"
    "uses this config; values left out fall back to the ones the engine was\n"
    "loaded with (``Engine.from_gguf``).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "max_tokens : int, default 512\n"
    "    Maximum number of tokens to generate.\n"
    "temperature : float, default 0.7\n"
    "    Sampling temperature. 0.0 = greedy argmax.\n"
    "top_p : float, default 0.9\n"
    "    Nucleus sampling: keep the smallest set of tokens whose probability\n"
    "    reaches top_p. 1.0 = disabled.\n"
    "top_k : int, default 40\n"
    "    Keep only the top_k most likely tokens. 0 = disabled.\n"
    "repetition_penalty : float, default 1.1\n"
    "    Penalty applied to tokens already present in the context.\n"
    "    1.0 = no penalty.\n"
    "stop_strings : sequence of str, optional\n"
    "    Generation ends when the output reaches one of these; the returned\n"
    "    text stops before it.\n"
    "grammar : GbnfConstraint, optional\n"
    "    Constrains the output to a grammar.\n"
    "\n"
    "Further keyword arguments (each also a property):\n"
    "\n"
    "seed : int, optional\n"
    "    Makes this call's sampling reproducible.\n"
    "logprobs : int, optional\n"
    "    ``complete`` reports each token's log-probability and those of the\n"
    "    ``logprobs`` most likely alternatives (raw model distribution).\n"
    "min_p : float, default 0.0\n"
    "    Drop tokens less likely than min_p times the most likely one.\n"
    "presence_penalty, frequency_penalty : float, default 0.0\n"
    "    Subtracted from the logits of tokens already in the context: once,\n"
    "    and once per occurrence. Between -2 and 2.\n"
    "logit_bias : dict of int to float, optional\n"
    "    Added to the logits of the given token ids (-100 to 100).\n"
    "speculative : bool, optional\n"
    "    Speculative decoding (drafts looked up in the prompt and the text so\n"
    "    far, verified by the model several at a time). None lets the engine\n"
    "    decide (on for greedy calls). It never changes a greedy token; when\n"
    "    sampling it keeps the distribution, not a seed's exact draws.\n";

// A copy that keeps which sampling values were given (they still fall back
// to the engine's when not), for callers that adjust a few fields per call.
PyObject* config_copy(PyObject* self, PyObject*) {
  // Py_TYPE(self) gives the copy the same type as the original. Copying ConfigData carries the
  // given flags along, so sampling values left out keep falling back to the engine's.
  PyObject* out = alloc_instance(Py_TYPE(self));
  if (out == nullptr) return nullptr;
  ConfigObject* c = as_config(out);
  c->data = new (std::nothrow) ConfigData(*as_config(self)->data);
  if (c->data == nullptr) {
    Py_DECREF(out);
    return PyErr_NoMemory();
  }
  // The grammar object is shared, not duplicated: the copy takes its own reference to the same
  // constraint.
  c->grammar = as_config(self)->grammar;
  Py_XINCREF(c->grammar);
  return out;
}

// METH_NOARGS calls config_copy with a null second argument.
PyMethodDef kConfigMethods[] = {
    {"__copy__", config_copy, METH_NOARGS,
     "__copy__($self)\n--\n\nA copy of this config (``copy.copy(config)``); sampling values that were\n"
     "not given keep falling back to the engine's."},
    {nullptr, nullptr, 0, nullptr},
};

// tp_new is config_new, so every instance created through the type runs the conversions above.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_methods, kConfigMethods},
    {Py_tp_dealloc, reinterpret_cast<void*>(config_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(config_repr)},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

// The flags lack Py_TPFLAGS_BASETYPE, so Python code cannot subclass this type.
PyType_Spec kSpec = {"_quarn.PyGenerateConfig", sizeof(ConfigObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

// Builds the type on the first call and caches it in a function-local static for later calls. If
// make_type returns null, nothing is cached and the next call tries again.
PyTypeObject* config_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = make_type(&kSpec);
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace quarn::py
