#include "python/common.h"
#include "python/grammar_bridge.h"

namespace quarn::py {

int add_channel_functions(PyObject* module);
int add_engine_functions(PyObject* module);

namespace {

template <PyTypeObject* (*Get)()>
PyObject* new_type_ref() {
  PyObject* t = reinterpret_cast<PyObject*>(Get());
  Py_XINCREF(t);
  return t;
}

// _grammar_text(constraint): the GBNF text a constraint stands for ("" for
// JSON mode). For tests and diagnostics.
PyObject* grammar_text_of(PyObject*, PyObject* c) {
  PyTypeObject* ct = constraint_type();
  if (ct == nullptr) return nullptr;
  if (!PyObject_TypeCheck(c, ct)) {
    PyErr_SetString(PyExc_TypeError, "expected PyGbnfConstraint");
    return nullptr;
  }
  return from_utf8(grammar_text(*reinterpret_cast<ConstraintObject*>(c)->spec));
}

PyMethodDef kFunctions[] = {
    {"_grammar_text", grammar_text_of, METH_O,
     "_grammar_text(constraint)\n--\n\nThe GBNF text a GbnfConstraint stands for (empty for JSON mode).\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Interpreter shutdown: stop every stream still running and let the engine
// work in flight finish before the process tears down.
void at_exit() { drain_work(std::chrono::minutes(2), /*cancel=*/true); }

}  // namespace

const std::vector<ClassEntry>& class_table() {
  static const std::vector<ClassEntry> table = {
      {"PyEngine", new_type_ref<engine_type>},
      {"PyGenerateConfig", new_type_ref<config_type>},
      {"PyGbnfConstraint", new_type_ref<constraint_type>},
      {"PyMetrics", new_type_ref<metrics_type>},
      {"PyTokenChannel", new_type_ref<channel_type>},
  };
  return table;
}

int add_class_extras(PyObject* module) {
  PyObject* panic = panic_exception();
  if (panic == nullptr) return -1;
  Py_INCREF(panic);
  if (PyModule_AddObject(module, "PanicException", panic) < 0) {
    Py_DECREF(panic);
    return -1;
  }
  if (PyModule_AddFunctions(module, kFunctions) < 0 || add_channel_functions(module) < 0 ||
      add_engine_functions(module) < 0) {
    return -1;
  }
  static bool registered = false;
  if (!registered) {
    registered = true;
    Py_AtExit(at_exit);
  }
  return 0;
}

}  // namespace quarn::py
