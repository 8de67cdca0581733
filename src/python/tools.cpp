// Private helpers for `python3 -m quarn`: they return text, never print.
#include <string>

#include "python/module.h"

namespace quarn::py {
namespace {

PyMethodDef kFunctions[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_private_functions(PyObject* module) {
  return PyModule_AddFunctions(module, kFunctions);
}

}  // namespace quarn::py
