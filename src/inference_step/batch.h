// Continuous batching: several generation calls share one engine. Each runs
// on a slot (its own cache, grown as far as that call uses it); a thread of
// the scheduler loops over rounds, each made of one prefill chunk of one
// call still reading its prompt and one model step carrying the next token
// of every call that is decoding. A call that ends frees its slot at once
// and a waiting call takes it, choosing the free slot whose cache holds the
// longest part of its prompt. Every row of a shared step has the bits of
// the same row run alone, so a call's greedy text never depends on the
// others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inference_step/engine.h"
#include "kv_cache/delta_state.h"
#include "model/model.h"
#include "metrics/metrics.h"
#include "util/result.h"

namespace quarn {

struct EngineState;

class BatchScheduler {
 public:
  BatchScheduler(EngineState& s, size_t n_slots);
  ~BatchScheduler();
  BatchScheduler(const BatchScheduler&) = delete;
  BatchScheduler& operator=(const BatchScheduler&) = delete;

  size_t n_slots() const { return slots_.size(); }

  // Runs one generation call together with the others: it waits for a
  // slot, then runs in the shared rounds. Pieces reach on_piece on the
  // calling thread (a slow consumer holds up nobody else); `interrupted`
  // is asked there too. The call's grammar is call.grammar (the engine's
  // grammar slot is not read). Speculative decoding is not used here.
  Result<Completion> run(const std::string& prompt, const CallSettings& call, const PieceSink& on_piece, bool echo);

  // Forgets what every idle slot's cache holds.
  void reset();
  // The metrics and ids of the latest call that ended.
  InferenceMetrics last_metrics() const;
  std::vector<uint32_t> last_prompt() const;
  std::vector<uint32_t> last_generated() const;

 private:
  struct Call;
  struct Slot;
  void loop();
  // Moves waiting calls onto free slots (under mu_).
  void admit();
  // One round over the running calls (without mu_); `alone`: nothing else
  // runs or waits.
  Status round(std::vector<Call*>& running, bool alone);
  // A step of a call running alone that verifies drafted tokens; false when
  // it found none worth verifying (nothing was fed).
  Result<bool> speculative_step(Call& c);
  // Takes the token of one row of logits for a call (given the draft for
  // that position, when there is one; the id taken goes to *chosen); false
  // when the call ended.
  bool advance(Call& c, std::span<const float> logits, const uint32_t* draft = nullptr, uint32_t* chosen = nullptr);
  void finish(Call& c);  // under mu_

  EngineState& s_;
  std::vector<std::unique_ptr<Slot>> slots_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<Call*> waiting_;
  bool stop_ = false;
  std::string fault_;  // set once a round failed an invariant: every later call fails
  size_t next_prefill_ = 0;
  uint64_t uses_ = 0;  // calls admitted so far
  InferenceMetrics last_metrics_;
  std::vector<uint32_t> last_prompt_, last_generated_;
  // Round buffers (scheduler thread only).
  std::vector<float> logits_;
  std::vector<uint8_t> allowed_;
  std::vector<uint32_t> order_, drafts_, feed_, rows_;
  std::vector<DeltaState> saved_;
  std::vector<Call*> prefilling_, in_step_;
  std::vector<Model::SeqStep> step_;
  std::thread thread_;
};

}  // namespace quarn
