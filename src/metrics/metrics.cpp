/*
 * Turns the instants and counters of an InferenceMetrics record into a MetricsSnapshot, the boxed
 * console report and the live speed line. Each timed figure is computed only when the instants it
 * needs are set, and always through seconds_between, so a reversed span counts as 0 rather than a
 * negative time. snapshot and box both take the decode rate from one helper, and every text row
 * goes through a printf-style formatter that returns a std::string.
 */
#include "metrics/metrics.h"

#include <cinttypes>
#include <cstdarg>

namespace quarn {

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats into a 256-byte stack buffer first. vsnprintf reports the full length it needed even
// when it truncates, and a negative return (an encoding error) yields an empty string.
std::string format(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  // A longer result, say n = 300, is formatted again into 301 bytes to leave room for the
  // terminator, then resized to 300. va_start restarts the argument list that the first pass
  // consumed.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  va_end(ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Tokens per second over the decode span, when it can be measured.
std::optional<double> decode_rate(const InferenceMetrics& m) {
  // The rate counts intervals between steps. first_token marks the end of step one, so 11 steps
  // over 2 s give (11 - 1) / 2 = 5 tok/s, and a single step leaves no interval to measure.
  if (m.generated <= 1 || !m.first_token || !m.last_token) return std::nullopt;
  const double d = seconds_between(*m.first_token, *m.last_token);
  // The negated test also rejects NaN, and it rejects the 0 that seconds_between returns for equal
  // or reversed instants.
  if (!(d > 0.0)) return std::nullopt;
  return static_cast<double>(m.generated - 1) / d;
}

}  // namespace

double seconds_between(InferenceMetrics::Instant from, InferenceMetrics::Instant to) {
  if (to <= from) return 0.0;
  return std::chrono::duration<double>(to - from).count();
}

void InferenceMetrics::clear() {
  start.reset();
  first_token.reset();
  last_token.reset();
  generated = 0;
  prompt = 0;
  reused = 0;
  drafted = 0;
  accepted = 0;
}

MetricsSnapshot InferenceMetrics::snapshot() const {
  MetricsSnapshot s;
  s.tokens_per_second = decode_rate(*this).value_or(0.0);
  if (start && first_token) s.time_to_first_token_ms = seconds_between(*start, *first_token) * 1000.0;
  if (start && last_token) s.total_time_ms = seconds_between(*start, *last_token) * 1000.0;
  s.prompt_tokens = prompt;
  s.generated_tokens = generated;
  s.reused_tokens = reused;
  s.drafted_tokens = drafted;
  s.accepted_tokens = accepted;
  return s;
}

std::string InferenceMetrics::box() const {
  std::string out = "┌─── Inference Metrics ───┐";
  if (start && first_token)
    out += format("\n│ TTFT:           %7.1fms │", seconds_between(*start, *first_token) * 1000.0);
  if (auto rate = decode_rate(*this)) out += format("\n│ Tokens/sec:     %7.1f   │", *rate);
  out += format("\n│ Tokens:         %7" PRIu64 "   │", generated);
  if (start && last_token) out += format("\n│ Total time:     %7.1fs  │", seconds_between(*start, *last_token));
  out += format("\n│ Pipeline ρ:     %7.1f%%  │", 100.0);
  // Only when the call verified drafts: the share the model accepted.
  if (drafted > 0)
    out += format("\n│ Draft accept:   %7.1f%%  │", 100.0 * static_cast<double>(accepted) / static_cast<double>(drafted));
  out += "\n└─────────────────────────┘";
  return out;
}

void InferenceMetrics::print_box(std::FILE* out) const {
  const std::string text = box() + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

std::string speed_line(double rate, uint64_t count, double elapsed_s, int rate_decimals) {
  return format("\r  ⚡ %.*f tok/s │ %" PRIu64 " tokens │ %.1fs", rate_decimals, rate, count, elapsed_s);
}

std::optional<std::string> live_speed_line(InferenceMetrics::Instant decode_start, InferenceMetrics::Instant now,
                                           uint64_t count) {
  const double elapsed = seconds_between(decode_start, now);
  if (!(elapsed > 0.0) || count < 2) return std::nullopt;
  return speed_line(static_cast<double>(count - 1) / elapsed, count, elapsed, 1);
}

const std::string& line_clear() {
  // Built once, on the first call, and returned by reference after that.
  static const std::string s = "\r" + std::string(80, ' ') + "\r";
  return s;
}

}  // namespace quarn
