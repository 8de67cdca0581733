/*
 * Tests the metrics record against exact rendered boxes and snapshot values. Every instant is a
 * known offset from a fixed base t0. Row widths are measured in code points rather than bytes,
 * because the border characters and ρ take several UTF-8 bytes: the top and bottom borders measure
 * 27, and each inner row measures 29. The cases cover a fresh record, a full call, a single step,
 * no step, reversed instants, clearing, the draft-acceptance row and the speed lines.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace quarn {
namespace {

using namespace std::chrono_literals;
using Instant = InferenceMetrics::Instant;

// A fixed base 1000 s past the clock's epoch, so tests can place instants both before and after
// it.
const Instant t0 = Instant{} + 1000s;

size_t code_points(const std::string& s) {
  size_t n = 0;
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), which gives one count per
  // code point: "│" is three bytes but adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  // Splits on '\n'. The box has no trailing newline, so the last element is the bottom border.
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

TEST(Metrics, FreshRecord) {
  InferenceMetrics m;
  const MetricsSnapshot s = m.snapshot();
  EXPECT_EQ(s.tokens_per_second, 0.0);
  EXPECT_EQ(s.time_to_first_token_ms, 0.0);
  EXPECT_EQ(s.total_time_ms, 0.0);
  EXPECT_EQ(s.prompt_tokens, 0u);
  EXPECT_EQ(s.generated_tokens, 0u);
  EXPECT_EQ(m.box(),
            "┌─── Inference Metrics ───┐\n"
            "│ Tokens:               0   │\n"
            "│ Pipeline ρ:       100.0%  │\n"
            "└─────────────────────────┘");
}

TEST(Metrics, FullCall) {
  InferenceMetrics m;
  m.start = t0;
  m.first_token = t0 + 250ms;
  m.last_token = t0 + 2250ms;  // 2 s after the first
  m.generated = 11;
  m.prompt = 7;
  const MetricsSnapshot s = m.snapshot();
  // Ten intervals over the 2 s from first to last token give 5.0. The 2.25 s total prints as 2.2
  // through %7.1f.
  EXPECT_DOUBLE_EQ(s.tokens_per_second, 5.0);
  EXPECT_DOUBLE_EQ(s.time_to_first_token_ms, 250.0);
  EXPECT_DOUBLE_EQ(s.total_time_ms, 2250.0);
  EXPECT_EQ(s.prompt_tokens, 7u);
  EXPECT_EQ(s.generated_tokens, 11u);
  const std::string box = m.box();
  EXPECT_EQ(box,
            "┌─── Inference Metrics ───┐\n"
            "│ TTFT:             250.0ms │\n"
            "│ Tokens/sec:         5.0   │\n"
            "│ Tokens:              11   │\n"
            "│ Total time:         2.2s  │\n"
            "│ Pipeline ρ:       100.0%  │\n"
            "└─────────────────────────┘");
  const auto ls = lines(box);
  EXPECT_EQ(code_points(ls.front()), 27u);
  EXPECT_EQ(code_points(ls.back()), 27u);
  for (size_t i = 1; i + 1 < ls.size(); ++i) EXPECT_EQ(code_points(ls[i]), 29u) << ls[i];
}

TEST(Metrics, EndOfSequenceAtTheFirstStep) {
  InferenceMetrics m;
  m.start = t0;
  // A single step ending 1.234567 s after start. TTFT shows as 1234.6ms, and with only one step
  // there is no rate, so the Tokens/sec row is left out.
  m.first_token = m.last_token = t0 + 1234567us;
  m.generated = 1;
  const MetricsSnapshot s = m.snapshot();
  EXPECT_EQ(s.tokens_per_second, 0.0);
  EXPECT_DOUBLE_EQ(s.time_to_first_token_ms, s.total_time_ms);
  EXPECT_EQ(m.box(),
            "┌─── Inference Metrics ───┐\n"
            "│ TTFT:            1234.6ms │\n"
            "│ Tokens:               1   │\n"
            "│ Total time:         1.2s  │\n"
            "│ Pipeline ρ:       100.0%  │\n"
            "└─────────────────────────┘");
}

TEST(Metrics, NoStepRan) {
  InferenceMetrics m;
  m.start = t0;
  m.prompt = 12;
  EXPECT_EQ(m.snapshot().prompt_tokens, 12u);
  // With only start set, neither TTFT nor total time can print, so the box matches that of an
  // empty record.
  EXPECT_EQ(m.box(), InferenceMetrics{}.box());
}

TEST(Metrics, BackwardsInstantsCountAsZeroAndWideValuesStillPrint) {
  InferenceMetrics m;
  m.start = t0;
  m.first_token = t0 - 5s;
  m.last_token = t0 - 10s;
  m.generated = 123456789;
  const MetricsSnapshot s = m.snapshot();
  EXPECT_EQ(s.tokens_per_second, 0.0);
  // seconds_between clamps both reversed spans to 0. The TTFT row still prints because both of its
  // instants are set.
  EXPECT_EQ(s.time_to_first_token_ms, 0.0);
  EXPECT_EQ(s.total_time_ms, 0.0);
  const auto ls = lines(m.box());
  ASSERT_EQ(ls.size(), 6u);
  EXPECT_EQ(ls[1], "│ TTFT:               0.0ms │");
  EXPECT_EQ(ls[2], "│ Tokens:         123456789   │");  // wider than the field: not cut
}

TEST(Metrics, ClearUnsetsEverything) {
  InferenceMetrics m;
  m.start = m.first_token = m.last_token = t0;
  m.generated = 3;
  m.prompt = 4;
  m.clear();
  EXPECT_FALSE(m.start || m.first_token || m.last_token);
  EXPECT_EQ(m.generated + m.prompt, 0u);
}

// A call that verified drafts shows the share accepted under the pipeline
// line; the counters clear with the rest.
TEST(Metrics, DraftAcceptanceLine) {
  InferenceMetrics m;
  m.generated = 12;
  m.drafted = 8;
  m.accepted = 6;
  const auto l = lines(m.box());
  // The five rows are top, Tokens, Pipeline, Draft accept and bottom. 6 of 8 drafts gives 75.0%.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[3], "│ Draft accept:      75.0%  │");
  EXPECT_EQ(code_points(l[3]), 29u);
  const MetricsSnapshot s = m.snapshot();
  EXPECT_EQ(s.drafted_tokens, 8u);
  EXPECT_EQ(s.accepted_tokens, 6u);
  m.clear();
  EXPECT_EQ(m.snapshot().drafted_tokens, 0u);
  EXPECT_EQ(lines(m.box()).size(), 4u);
}

TEST(Metrics, SpeedLines) {
  EXPECT_EQ(speed_line(5.0, 11, 2.0), "\r  ⚡ 5.0 tok/s │ 11 tokens │ 2.0s");
  EXPECT_EQ(speed_line(5.5, 11, 2.0, 2), "\r  ⚡ 5.50 tok/s │ 11 tokens │ 2.0s");
  // 11 tokens over 2 s give (11 - 1) / 2 = 5.0 tok/s.
  EXPECT_EQ(live_speed_line(t0, t0 + 2s, 11), "\r  ⚡ 5.0 tok/s │ 11 tokens │ 2.0s");
  EXPECT_FALSE(live_speed_line(t0, t0 + 2s, 1).has_value());  // needs two tokens
  EXPECT_FALSE(live_speed_line(t0, t0, 5).has_value());       // needs elapsed time
  EXPECT_EQ(line_clear(), "\r" + std::string(80, ' ') + "\r");
}

}  // namespace
}  // namespace quarn
