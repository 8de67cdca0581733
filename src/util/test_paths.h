// For tests only: where the reference data folder and the sources are.
#pragma once

#include <cstdlib>
#include <string>

namespace quarn::testing {

inline std::string shared_dir() {
  if (const char* e = std::getenv("QUARN_SHARED_DIR"); e && *e) return e;
  return std::string(QUARN_SOURCE_DIR) + "/../shared";
}

inline std::string source_dir() { return QUARN_SOURCE_DIR; }

}  // namespace quarn::testing
