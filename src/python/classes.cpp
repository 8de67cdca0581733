#include "python/module.h"

namespace quarn::py {

const std::vector<ClassEntry>& class_table() {
  static const std::vector<ClassEntry> table = {};
  return table;
}

}  // namespace quarn::py
