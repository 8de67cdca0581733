// Module entry for _quarn: creates the module, adds the classes in their
// fixed order and __version__, and records each name in __all__.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/common.h"
#include "python/module.h"

namespace {

const char kModuleDoc[] =
    "Quarn \xE2\x80\x94 high-performance LLM inference from Python.\n"
    "\n"
    "This is the private extension module. Import the public API from the\n"
    "package `quarn` instead:\n"
    "\n"
    "    import quarn\n"
    "    engine = quarn.Engine.from_gguf(\"model.gguf\")\n";

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_quarn", kModuleDoc, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int add_public(PyObject* module, PyObject* all, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  if (PyModule_AddObject(module, name, value) < 0) {
    Py_DECREF(value);
    return -1;
  }
  PyObject* n = PyUnicode_FromString(name);
  if (n == nullptr) return -1;
  int rc = PyList_Append(all, n);
  Py_DECREF(n);
  return rc;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quarn(void) {
  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  PyObject* all = PyList_New(0);
  if (all == nullptr || PyModule_AddObject(module, "__all__", all) < 0) {
    Py_XDECREF(all);
    Py_DECREF(module);
    return nullptr;
  }
  // The classes arrive here in the documented order as they are built.
  for (const auto& entry : quarn::py::class_table()) {
    if (add_public(module, all, entry.name, entry.make()) < 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  if (add_public(module, all, "__version__", PyUnicode_FromString(QUARN_VERSION)) < 0 ||
      quarn::py::add_class_extras(module) < 0 || quarn::py::add_private_functions(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
