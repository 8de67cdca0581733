// What a streamed generation ended with: filled by the generation thread
// before it sends its Finished event, read by TokenChannel.result().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "inference_step/channel.h"
#include "inference_step/engine.h"
#include "python/module.h"

namespace quarn::py {

struct StreamResult {
  std::mutex m;
  bool set = false;
  bool with_logprobs = false;
  quarn::Completion completion;
  // The token text of every id named in completion.logprobs, so that the
  // channel needs no engine to name them.
  std::unordered_map<uint32_t, std::string> names;
};

// A new quarn.Completion; `name` gives a token id's text.
PyObject* completion_object(const quarn::Completion& c, bool with_logprobs,
                            const std::function<std::string(uint32_t)>& name);

// Wraps a receiving end in a new PyTokenChannel whose result() reports `result`.
PyObject* new_token_channel(quarn::StreamReceiver&& rx, std::shared_ptr<StreamResult> result);

}  // namespace quarn::py
