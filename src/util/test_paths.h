// For tests only: where the reference data folder and the sources are.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarn::testing {

inline std::string shared_dir() {
  if (const char* e = std::getenv("QUARN_SHARED_DIR"); e && *e) return e;
  return std::string(QUARN_SOURCE_DIR) + "/../shared";
}

inline std::string source_dir() { return QUARN_SOURCE_DIR; }

// A folder of this process's own under the temp folder for the files tests
// write, made on first use and removed when the process ends.
inline const std::filesystem::path& process_temp_dir() {
  struct Dir {
    std::filesystem::path p;
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  };
  static const Dir d{std::filesystem::temp_directory_path() / ("quarn-test-" + std::to_string(::getpid()))};
  std::filesystem::create_directories(d.p);
  return d.p;
}

// True under CI (CI=true), where the reference data must be present.
inline bool in_ci() {
  const char* e = std::getenv("CI");
  return e != nullptr && (std::string_view(e) == "true" || std::string_view(e) == "1");
}

inline bool shared_file_exists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace quarn::testing

// Skips the current test when a reference data file is missing (a plain
// clone of the project), fails it under CI where the data must be there.
#define QUARN_REQUIRE_SHARED(path)                                                              \
  do {                                                                                          \
    const std::string quarn_required_path_ = (path);                                            \
    if (!::quarn::testing::shared_file_exists(quarn_required_path_)) {                          \
      if (::quarn::testing::in_ci()) {                                                          \
        FAIL() << "reference data missing under CI: " << quarn_required_path_;                  \
      } else {                                                                                  \
        GTEST_SKIP() << "reference data not found: " << quarn_required_path_                    \
                     << " (the ../shared folder beside the checkout)";                          \
      }                                                                                         \
    }                                                                                           \
  } while (0)
