// Shared declarations of the extension module's pieces.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

namespace quarn::py {

struct ClassEntry {
  const char* name;
  PyObject* (*make)();  // returns a new reference to the type object
};

// Public classes in order of creation.
const std::vector<ClassEntry>& class_table();

// Helpers used by the package's command line (not part of __all__).
int add_private_functions(PyObject* module);

}  // namespace quarn::py
