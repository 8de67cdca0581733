// PyGbnfConstraint: the description of an output grammar.
#include "python/common.h"
#include "python/grammar_bridge.h"

namespace quarn::py {
namespace {

// Valid only for instances of the type built from this file's kSpec.
ConstraintObject* as_constraint(PyObject* o) { return reinterpret_cast<ConstraintObject*>(o); }

// With tp_new set to no_constructor, this is how the class methods below create instances. The
// spec is moved onto the heap; if that allocation fails, Py_DECREF runs constraint_dealloc, where
// deleting the null spec does nothing.
PyObject* make_constraint(ConstraintSpec spec) {
  PyTypeObject* type = constraint_type();
  if (type == nullptr) return nullptr;
  PyObject* self = alloc_instance(type);
  if (self == nullptr) return nullptr;
  as_constraint(self)->spec = new (std::nothrow) ConstraintSpec(std::move(spec));
  if (as_constraint(self)->spec == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

// Frees the heap spec that make_constraint attached.
void constraint_dealloc(PyObject* self) {
  delete as_constraint(self)->spec;
  free_instance(self);
}

// The quoted form of a UTF-8 string held in C++.
bool quoted_utf8(const std::string& s, std::string& out) {
  // Failure from either the str conversion or quoting propagates as false; the temporary str is
  // released in both cases.
  PyObject* str = from_utf8(s);
  if (str == nullptr) return false;
  bool ok = quoted(str, out);
  Py_DECREF(str);
  return ok;
}

// Rebuilds the factory call that makes an equal constraint. For example, choice(["yes", "no"])
// shows as GbnfConstraint.choice([...]) with each option in its quoted form. A quoting failure
// returns null straight from inside the switch.
PyObject* constraint_repr(PyObject* self) {
  const ConstraintSpec& spec = *as_constraint(self)->spec;
  std::string s;
  switch (spec.kind) {
    case ConstraintSpec::Kind::JsonMode: s = "GbnfConstraint.json_mode()"; break;
    case ConstraintSpec::Kind::Integer: s = "GbnfConstraint.integer()"; break;
    case ConstraintSpec::Kind::Identifier: s = "GbnfConstraint.identifier()"; break;
    case ConstraintSpec::Kind::Choice: {
      s = "GbnfConstraint.choice([";
      for (size_t i = 0; i < spec.options.size(); ++i) {
        std::string q;
        if (!quoted_utf8(spec.options[i], q)) return nullptr;
        if (i) s += ", ";
        s += q;
      }
      s += "])";
      break;
    }
    case ConstraintSpec::Kind::FromGrammar: {
      std::string q;
      if (!quoted_utf8(spec.text, q)) return nullptr;
      s = "GbnfConstraint.from_grammar(" + q + ")";
      break;
    }
    case ConstraintSpec::Kind::JsonObject: s = "GbnfConstraint.json_object()"; break;
    case ConstraintSpec::Kind::JsonSchema: {
      std::string q;
      if (!quoted_utf8(spec.schema, q)) return nullptr;
      s = "GbnfConstraint.from_json_schema(" + q + ")";
      break;
    }
  }
  return from_utf8(s);
}

// These four are class methods that take no arguments; the class passed first is ignored.
PyObject* json_mode(PyObject*, PyObject*) { return make_constraint(ConstraintSpec::json_mode()); }
PyObject* json_object(PyObject*, PyObject*) { return make_constraint(ConstraintSpec::json_object()); }
PyObject* integer(PyObject*, PyObject*) { return make_constraint(ConstraintSpec::integer()); }
PyObject* identifier(PyObject*, PyObject*) { return make_constraint(ConstraintSpec::identifier()); }

// options can be any value to_str_list accepts. Emptiness is checked after conversion, so
// choice([]) raises ValueError and choice(["a"]) succeeds.
PyObject* choice(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"options", nullptr};
  PyObject* options = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:choice", const_cast<char**>(kwlist), &options)) return nullptr;
  // Starts from an empty choice spec and fills its options in place.
  ConstraintSpec spec = ConstraintSpec::choice({});
  if (!to_str_list(options, "argument", "options", spec.options)) return nullptr;
  if (spec.options.empty()) {
    PyErr_SetString(PyExc_ValueError, "choice() requires at least one option");
    return nullptr;
  }
  return make_constraint(std::move(spec));
}

// The grammar is checked with check_grammar when the constraint is built, so a parse error
// surfaces here as ValueError and not later during generation.
PyObject* from_grammar(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"grammar", nullptr};
  PyObject* grammar = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:from_grammar", const_cast<char**>(kwlist), &grammar)) {
    return nullptr;
  }
  ConstraintSpec spec = ConstraintSpec::from_grammar({});
  if (!to_utf8(grammar, "argument", "grammar", spec.text)) return nullptr;
  Status st = check_grammar(spec);
  if (!st.ok()) {
    // If the error text cannot be turned into a str, the error from that conversion stays set and
    // null is still returned.
    PyObject* msg = from_utf8(st.error().text);
    if (msg != nullptr) {
      PyErr_Format(PyExc_ValueError, "Invalid GBNF grammar: %U", msg);
      Py_DECREF(msg);
    }
    return nullptr;
  }
  return make_constraint(std::move(spec));
}

// A dict or bool schema as JSON text, written by Python's json module.
bool schema_text(PyObject* schema, std::string& out) {
  // A str is taken as JSON text and passed on unchanged; dicts and bools are serialized below.
  if (PyUnicode_Check(schema)) return to_utf8(schema, "argument", "schema", out);
  // Any other type raises TypeError naming that type. If the name lookup itself fails, its error
  // is returned instead.
  if (!PyDict_Check(schema) && !PyBool_Check(schema)) {
    PyObject* type = PyObject_Type(schema);
    PyObject* name = type != nullptr ? PyObject_GetAttrString(type, "__name__") : nullptr;
    Py_XDECREF(type);
    if (name == nullptr) return false;
    PyErr_Format(PyExc_TypeError, "argument 'schema': expected str or dict, got %U", name);
    Py_DECREF(name);
    return false;
  }
  // json is imported on each call. allow_nan=False makes dumps raise ValueError on NaN or infinite
  // floats instead of writing tokens that are not JSON, and errors from values dumps cannot
  // serialize pass through as raised.
  PyObject* json = PyImport_ImportModule("json");
  if (json == nullptr) return false;
  PyObject* dumps = PyObject_GetAttrString(json, "dumps");
  Py_DECREF(json);
  if (dumps == nullptr) return false;
  PyObject* args = PyTuple_Pack(1, schema);
  PyObject* kwargs = Py_BuildValue("{s:O}", "allow_nan", Py_False);
  // If building the positional tuple or the keyword dict failed, the call is skipped and the error
  // they set is returned.
  PyObject* text = args != nullptr && kwargs != nullptr ? PyObject_Call(dumps, args, kwargs) : nullptr;
  Py_DECREF(dumps);
  Py_XDECREF(args);
  Py_XDECREF(kwargs);
  if (text == nullptr) return false;
  bool ok = to_utf8(text, "argument", "schema", out);
  Py_DECREF(text);
  return ok;
}

// Schema problems reported by ConstraintSpec::from_json_schema become a ValueError carrying its
// message unchanged.
PyObject* from_json_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"schema", nullptr};
  PyObject* schema = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:from_json_schema", const_cast<char**>(kwlist), &schema)) {
    return nullptr;
  }
  std::string text;
  if (!schema_text(schema, text)) return nullptr;
  Result<ConstraintSpec> spec = ConstraintSpec::from_json_schema(std::move(text));
  if (!spec.ok()) {
    PyObject* msg = from_utf8(spec.error().text);
    if (msg != nullptr) {
      PyErr_SetObject(PyExc_ValueError, msg);
      Py_DECREF(msg);
    }
    return nullptr;
  }
  return make_constraint(std::move(spec.value()));
}

// The GBNF text (start rule `root`) the constraint stands for, for callers
// that compose it into a larger grammar.
PyObject* grammar_text_method(PyObject* self, PyObject*) {
  // grammar_text returns a Result. Its error text is raised as ValueError, and its value is
  // returned as a str.
  auto text = as_constraint(self)->spec->grammar_text();
  if (!text.ok()) {
    PyObject* msg = from_utf8(text.error().text);
    if (msg != nullptr) {
      PyErr_SetObject(PyExc_ValueError, msg);
      Py_DECREF(msg);
    }
    return nullptr;
  }
  return from_utf8(text.value());
}

// METH_CLASS entries receive the type as their first argument. Functions that take keywords are
// cast through void(*)() to fit the PyCFunction field, and METH_KEYWORDS makes Python call them
// with the keyword dict.
PyMethodDef kMethods[] = {
    {"json_mode", reinterpret_cast<PyCFunction>(json_mode), METH_NOARGS | METH_CLASS,
     "json_mode($cls)\n--\n\n"
     "Constrain the output to one JSON value.\n\n"
     "Returns\n-------\nGbnfConstraint\n"},
    {"json_object", reinterpret_cast<PyCFunction>(json_object), METH_NOARGS | METH_CLASS,
     "json_object($cls)\n--\n\n"
     "Constrain the output to one JSON object (strict JSON, any members).\n\n"
     "Returns\n-------\nGbnfConstraint\n"},
    {"integer", reinterpret_cast<PyCFunction>(integer), METH_NOARGS | METH_CLASS,
     "integer($cls)\n--\n\n"
     "Constrain the output to a decimal integer with an optional minus sign.\n\n"
     "Returns\n-------\nGbnfConstraint\n"},
    {"identifier", reinterpret_cast<PyCFunction>(identifier), METH_NOARGS | METH_CLASS,
     "identifier($cls)\n--\n\n"
     "Constrain the output to an identifier: a letter or underscore followed\n"
     "by letters, digits or underscores.\n\n"
     "Returns\n-------\nGbnfConstraint\n"},
    {"choice", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(choice)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "choice($cls, options)\n--\n\n"
     "Constrain the output to exactly one of the given strings.\n\n"
     "Parameters\n----------\noptions : sequence of str\n    The allowed outputs; at least one.\n\n"
     "Returns\n-------\nGbnfConstraint\n\n"
     "Raises\n------\nValueError\n    If ``options`` is empty.\n"},
    {"from_grammar", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_grammar)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_grammar($cls, grammar)\n--\n\n"
     "Constrain the output to a GBNF grammar whose start rule is ``root``.\n\n"
     "Parameters\n----------\ngrammar : str\n    The GBNF text.\n\n"
     "Returns\n-------\nGbnfConstraint\n\n"
     "Raises\n------\nValueError\n    If the grammar cannot be parsed (\"Invalid GBNF grammar: ...\").\n"},
    {"from_json_schema", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_json_schema)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_json_schema($cls, schema)\n--\n\n"
     "Constrain the output to JSON that validates against a JSON Schema.\n\n"
     "Supported: type (or a list of types), properties, required,\n"
     "additionalProperties (objects with properties are closed unless it says\n"
     "otherwise), items, prefixItems, minItems, maxItems, enum, const, anyOf,\n"
     "oneOf (branches that exclude each other), allOf, $ref to $defs /\n"
     "definitions (recursion included), minLength, maxLength, format (date,\n"
     "time, date-time, uuid), pattern (no lookaround or backreferences) and\n"
     "minimum / maximum / exclusiveMinimum / exclusiveMaximum. Properties are\n"
     "written in schema order. Any other keyword is an error.\n\n"
     "Parameters\n----------\nschema : dict or str\n    The schema, as a dict (or bool) or as JSON text.\n\n"
     "Returns\n-------\nGbnfConstraint\n\n"
     "Raises\n------\nValueError\n    If the schema is not valid JSON or uses something the grammar\n"
     "    cannot honour; the message names the keyword and where it is.\n"},
    {"grammar_text", grammar_text_method, METH_NOARGS,
     "grammar_text($self)\n--\n\nThe GBNF text of this constraint (start rule ``root``), e.g. to\n"
     "compose it into a larger grammar with ``from_grammar``.\n\n"
     "Raises\n------\nValueError\n    If the constraint has no grammar text.\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The docstring has no text-signature line, since instances come only from the class methods.
const char kDoc[] =
    "GBNF grammar constraint for structured text generation.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> quarn.GbnfConstraint.json_mode()\n"
    ">>> quarn.GbnfConstraint.json_object()\n"
    ">>> quarn.GbnfConstraint.integer()\n"
    ">>> quarn.GbnfConstraint.identifier()\n"
    ">>> quarn.GbnfConstraint.choice([\"yes\", \"no\"])\n"
    ">>> quarn.GbnfConstraint.from_grammar('root ::= \"a\" [0-9]+')\n"
    ">>> quarn.GbnfConstraint.from_json_schema({\"type\": \"object\", \"properties\": {\"n\": {\"type\": \"integer\"}}})\n"
    "\n"
    "Pass one as ``GenerateConfig(grammar=...)`` for a single call, or to\n"
    "``Engine.set_grammar``.\n";

// no_constructor as tp_new means calling the class directly does not create an instance; the
// factory methods in kMethods are the way in.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(constraint_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(constraint_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass this type, so convert_grammar's type
// check sees only this exact type.
PyType_Spec kSpec = {"_quarn.PyGbnfConstraint", sizeof(ConstraintObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

// Built on the first call and cached in a function-local static. A null result is not cached, so a
// later call retries; convert_grammar depends on this when checking grammars.
PyTypeObject* constraint_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = make_type(&kSpec);
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace quarn::py
