// Whether the engine's console lines (load lines, echoed pieces, the speed
// line, the metrics box, fallback notices) are written. The setting belongs
// to the thread doing the work: a quiet engine makes its loads and calls
// quiet without silencing other engines in the same process.
#pragma once

namespace quarn {

namespace console_detail {
inline thread_local bool quiet = false;
}

inline bool console_enabled() { return !console_detail::quiet; }

// Silences (or re-enables) the console on this thread for its lifetime.
class ConsoleScope {
 public:
  explicit ConsoleScope(bool verbose) : saved_(console_detail::quiet) { console_detail::quiet = !verbose; }
  ~ConsoleScope() { console_detail::quiet = saved_; }
  ConsoleScope(const ConsoleScope&) = delete;
  ConsoleScope& operator=(const ConsoleScope&) = delete;

 private:
  bool saved_;
};

}  // namespace quarn
