// Speed figures of one generation call and their console report: the
// "Inference Metrics" box and the live speed line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace quarn {

struct MetricsSnapshot {
  double tokens_per_second = 0.0;
  double time_to_first_token_ms = 0.0;
  double total_time_ms = 0.0;
  uint64_t prompt_tokens = 0;
  uint64_t generated_tokens = 0;
  uint64_t reused_tokens = 0;
  uint64_t drafted_tokens = 0;   // draft tokens verified by the model (speculative decoding)
  uint64_t accepted_tokens = 0;  // of those, the ones the model agreed with
};

struct InferenceMetrics {
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  std::optional<Instant> start;        // the call began
  std::optional<Instant> first_token;  // end of the call's first model step
  std::optional<Instant> last_token;   // end of the latest model step
  uint64_t generated = 0;              // model steps that produced a token (end-of-sequence included)
  uint64_t prompt = 0;                 // ids fed as the prompt (beginning-of-sequence included)
  uint64_t reused = 0;                 // prompt positions kept in the cache from the previous call
  uint64_t drafted = 0;                // draft tokens verified (speculative decoding)
  uint64_t accepted = 0;               // drafts the model agreed with (emitted)

  // Instants unset, counters 0.
  void clear();

  // tokens_per_second = (generated - 1) / (last - first) when generated > 1
  // and that span is positive, time_to_first_token_ms = first - start,
  // total_time_ms = last - start; 0 for whatever is missing.
  MetricsSnapshot snapshot() const;

  // The box, lines joined with "\n", no trailing newline.
  std::string box() const;
  // Writes box() and "\n" to `out` and flushes it.
  void print_box(std::FILE* out = stdout) const;
};

// Seconds from `from` to `to`; 0 when `to` is earlier.
double seconds_between(InferenceMetrics::Instant from, InferenceMetrics::Instant to);

// "\r  ⚡ {rate} tok/s │ {count} tokens │ {elapsed:.1}s", rate with
// `rate_decimals` decimals (1 for the plain loop, 2 for the channel driver).
std::string speed_line(double rate, uint64_t count, double elapsed_s, int rate_decimals = 1);

// The plain loop's live line after `count` accepted tokens, or nothing when it
// is not shown (elapsed not positive or fewer than 2 tokens): rate =
// (count - 1) / elapsed.
std::optional<std::string> live_speed_line(InferenceMetrics::Instant decode_start,
                                           InferenceMetrics::Instant now, uint64_t count);

// Carriage return, 80 spaces, carriage return: wipes the live line.
const std::string& line_clear();

}  // namespace quarn
