// PyEngine: a loaded model behind one mutex, shared between Python threads.
//
// Locking: every method that touches the model takes the engine mutex. The
// interpreter lock is never held while waiting for it (a streamed generation
// holds the mutex on its worker thread until its consumer reads or closes
// the channel, and that consumer needs the interpreter lock), and computing
// methods run with the interpreter lock released. A C++ fault escaping while
// the mutex is held poisons it for good.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "inference_step/channel.h"
#include "python/common.h"
#include "python/grammar_bridge.h"
#include "python/stream_result.h"
#include "util/result.h"

#include "inference_step/engine.h"
#include "metrics/metrics.h"

namespace quarn::py {
namespace {

// Message passed to raise_lock_failure when the engine mutex cannot be taken, used by run_locked
// and stream_channel so that every locked method reports the same text.
const char kPoisoned[] = "Engine mutex poisoned";

// Builds the message with from_utf8 and raises it as an exception of `type`. It always returns
// nullptr, so callers can write `return raise_text(...)`. When from_utf8 yields null, no exception
// of `type` is set here.
PyObject* raise_text(PyObject* type, const std::string& text) {
  PyObject* msg = from_utf8(text);
  if (msg != nullptr) {
    PyErr_SetObject(type, msg);
    Py_DECREF(msg);
  }
  return nullptr;
}

// Raises the module's panic exception for C++ faults that escaped engine code. If
// panic_exception() gives null, nothing is raised here, but nullptr is still returned so callers
// can return it directly.
PyObject* raise_panic(const std::string& text) {
  if (PyObject* exc = panic_exception()) raise_text(exc, text);
  return nullptr;
}

// What a generation call takes from its arguments.
struct Request {
  // Copied out of the argument, so the request does not depend on the Python str once the
  // interpreter lock is released.
  std::string prompt;
  // Used only when no config is passed; with a config, parse_request overwrites it with the
  // config's max_tokens.
  uint64_t max_tokens = 512;
  // These stay empty unless the config marks them as given, so an empty optional means the call
  // itself did not choose a value.
  std::optional<float> temperature, top_p, repetition_penalty;
  std::optional<uint64_t> top_k;
  std::vector<std::string> stop_strings;
  // Filled only when the config carries a grammar object; run_call and stream_channel build the
  // grammar state from it.
  std::optional<ConstraintSpec> grammar;
  std::optional<uint64_t> seed, logprobs;
  std::optional<float> min_p, presence_penalty, frequency_penalty;
  // Pairs of token id and bias, moved into CallSettings by call_settings.
  std::vector<std::pair<uint32_t, float>> logit_bias;
  std::optional<bool> speculative;
};

// Callers pass their own format string, such as "O|O:complete", so argument errors name the right
// method. It returns false with a Python error set on any failure. On success `req` holds the
// prompt and, when a config was given, the config's values.
bool parse_request(PyObject* args, PyObject* kwargs, const char* format, Request& req) {
  static const char* kwlist[] = {"prompt", "config", nullptr};
  PyObject *prompt = nullptr, *config = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &prompt, &config)) {
    return false;
  }
  // The prompt must convert to UTF-8 text; any other type fails through to_utf8.
  if (!to_utf8(prompt, "argument", "prompt", req.prompt)) return false;
  // With config None, every optional in req stays empty and max_tokens keeps its default of 512.
  if (config == Py_None) return true;
  PyTypeObject* ct = config_type();
  if (ct == nullptr) return false;
  // On a type mismatch the error names the actual type. A failed `__name__` lookup is cleared so
  // that %S prints None instead of leaving a stale error.
  if (!PyObject_TypeCheck(config, ct)) {
    PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(config)), "__name__");
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument 'config': expected PyGenerateConfig or None, got %S", n ? n : Py_None);
    Py_XDECREF(n);
    return false;
  }
  auto* c = reinterpret_cast<ConfigObject*>(config);
  const ConfigData& d = *c->data;
  req.max_tokens = d.max_tokens;
  // These four are copied only when their `_given` flag is set, so a config default that the user
  // never set does not override anything.
  if (d.temperature_given) req.temperature = d.temperature;
  if (d.top_p_given) req.top_p = d.top_p;
  if (d.top_k_given) req.top_k = d.top_k;
  if (d.repetition_penalty_given) req.repetition_penalty = d.repetition_penalty;
  req.stop_strings = d.stop_strings;
  // seed, logprobs and speculative are optionals in ConfigData as well, so they are copied as they
  // are, empty included.
  req.seed = d.seed;
  req.logprobs = d.logprobs;
  // For min_p and the two penalties, 0.0 stands for "not given". For example, presence_penalty=0.0
  // in the config leaves req.presence_penalty empty, and the call treats it like an omitted value.
  if (d.min_p != 0.0f) req.min_p = d.min_p;
  if (d.presence_penalty != 0.0f) req.presence_penalty = d.presence_penalty;
  if (d.frequency_penalty != 0.0f) req.frequency_penalty = d.frequency_penalty;
  req.logit_bias = d.logit_bias;
  req.speculative = d.speculative;
  // The ConstraintSpec is copied out of the grammar object, so later steps never touch the Python
  // object.
  if (c->grammar != nullptr) req.grammar = *reinterpret_cast<ConstraintObject*>(c->grammar)->spec;
  return true;
}

// How a call that ran without the interpreter lock ended.
struct Outcome {
  // Carries the result of code that ran without the interpreter lock, where no Python exception
  // may be raised. ValueErr becomes ValueError, RuntimeErr becomes RuntimeError and Fault becomes
  // the panic exception. For Ok, `text` may carry a payload such as the generated text.
  enum Kind { Ok, ValueErr, RuntimeErr, Fault } kind = Ok;
  std::string text;
  static Outcome ok(std::string t = {}) { return {Ok, std::move(t)}; }
};

// Turns a non-Ok outcome into the matching Python exception once the interpreter lock is held
// again. For Ok it returns nullptr without setting any error, so it is only called after checking
// that kind != Ok.
PyObject* raise_outcome(const Outcome& o) {
  switch (o.kind) {
    case Outcome::ValueErr: return raise_text(PyExc_ValueError, o.text);
    case Outcome::RuntimeErr: return raise_text(PyExc_RuntimeError, o.text);
    case Outcome::Fault: return raise_panic(o.text);
    case Outcome::Ok: break;
  }
  return nullptr;
}

// Class docstring installed through Py_tp_doc in kSlots.
const char kDoc[] =
    "High-performance LLM inference engine backed by Quarn.\n"
    "\n"
    "An engine is loaded once from a GGUF file and can be shared between\n"
    "threads: calls on one engine serialise via an internal mutex, and the\n"
    "interpreter lock is released while the model computes, so other Python\n"
    "threads keep running.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> engine = quarn.Engine.from_gguf(\"model.gguf\")\n"
    ">>> text = engine.generate(\"Once upon a time\")\n"
    ">>> config = quarn.GenerateConfig(temperature=0.0, max_tokens=64)\n"
    ">>> text = engine.generate(\"The capital of France is\", config)\n";

// Shared parameter section, spliced into each generation method's docstring by string-literal
// concatenation.
#define GEN_PARAMS                                                                      \
  "Parameters\n----------\n"                                                            \
  "prompt : str\n    The prompt text.\n"                                                \
  "config : GenerateConfig, optional\n"                                                 \
  "    Per-call settings (max_tokens, sampling values, stop strings, grammar).\n\n"

// Shared Raises section for the short locked methods.
#define LOCK_RAISES                                                     \
  "Raises\n------\nRuntimeError\n    If the engine mutex is poisoned.\n"

// The leading "name(...)\n--\n\n" block is the form CPython reads as the text signature, so
// introspection shows these parameters.
const char kFromGgufDoc[] =
    "from_gguf($cls, path, temperature=0.7, top_p=0.9, top_k=40, repetition_penalty=1.1)\n--\n\n"
    "Load a model from a GGUF file.\n\n"
    "The interpreter lock is released while the file is mapped and the model\n"
    "assembled, so independent engines can load in parallel.\n\n"
    "Parameters\n----------\n"
    "path : str or os.PathLike\n    Path of the GGUF file.\n"
    "temperature : float, default 0.7\n    Sampling temperature; 0.0 = greedy argmax.\n"
    "top_p : float, default 0.9\n    Nucleus sampling threshold; 1.0 = disabled.\n"
    "top_k : int, default 40\n    Keep only the top_k most likely tokens; 0 = disabled.\n"
    "repetition_penalty : float, default 1.1\n    Penalty on tokens already in the context; 1.0 = none.\n"
    "\nKeyword-only:\n\n"
    "n_ctx : int, optional\n"
    "    Context window in tokens (prompt plus generated text); default the\n"
    "    file's trained context length. A prompt that does not fit fails;\n"
    "    generation stops when the window is full.\n"
    "verbose : bool, optional\n"
    "    False silences every console line (load lines, echo, speed line,\n"
    "    metrics box). Default: True unless QUARN_VERBOSE=0.\n"
    "seed : int, optional\n"
    "    Seeds the engine's sampler for reproducible generations.\n"
    "speculative : bool, optional\n"
    "    Speculative decoding for calls whose config does not choose; None\n"
    "    lets the engine decide (on for greedy calls).\n"
    "n_parallel : int, default 4\n"
    "    Sequences decoded together: calls from several threads (or\n"
    "    generate_batch) run at once, each on a slot of its own cache.\n"
    "kv_type : str, default \"f16\"\n"
    "    How the key/value cache stores keys and values: \"f32\", \"f16\" or\n"
    "    \"q8_0\" (4, 2 and about 1.06 bytes per value).\n"
    "use_mmap : bool, default True\n"
    "    True reads the weights in place from a shared map of the file; False\n"
    "    reads them once into the engine's own memory (huge pages where the\n"
    "    kernel gives them): a slower load, the whole file resident.\n\n"
    "Returns\n-------\nEngine\n\n"
    "Raises\n------\n"
    "RuntimeError\n    If the file cannot be opened or is not a usable model.\n"
    "OverflowError\n    If top_k is negative.\n"
    "ValueError\n    If kv_type is not one of the cache types.\n";

const char kGenerateDoc[] =
    "generate($self, prompt, config=None)\n--\n\n"
    "Generate a completion, echoing each piece to standard output as it is\n"
    "produced and printing the metrics box at the end.\n\n" GEN_PARAMS
    "Returns\n-------\nstr\n    The generated text (the prompt is not included).\n\n"
    "Raises\n------\n"
    "RuntimeError\n    If generation fails or the engine mutex is poisoned.\n"
    "ValueError\n    If the config's grammar cannot be built.\n";

const char kStreamToListDoc[] =
    "stream_to_list($self, prompt, config=None)\n--\n\n"
    "Run ``generate`` and return its text as a one-element list.\n\n" GEN_PARAMS
    "Returns\n-------\nlist of str\n    Exactly one element: the generated text.\n\n"
    "Raises\n------\n"
    "RuntimeError\n    If generation fails or the engine mutex is poisoned.\n"
    "ValueError\n    If the config's grammar cannot be built.\n";

const char kStreamChannelDoc[] =
    "_stream_channel($self, prompt, config=None)\n--\n\n"
    "Start generation and return a ``TokenChannel`` whose ``recv_sync()``\n"
    "yields one decoded token per call.\n\n"
    "The generation runs on a background thread that holds the engine until\n"
    "it ends; reading or closing the channel lets it finish. Most code uses\n"
    "``quarn.astream(engine, \"prompt\")`` instead.\n\n" GEN_PARAMS
    "Returns\n-------\nTokenChannel\n\n"
    "Raises\n------\n"
    "RuntimeError\n    If the engine mutex is poisoned.\n"
    "ValueError\n    If the config's grammar cannot be built.\n";

const char kCompleteDoc[] =
    "complete($self, prompt, config=None)\n--\n\n"
    "Generate like ``generate`` and return the text with why it ended and\n"
    "the token counts.\n\n" GEN_PARAMS
    "Returns\n-------\nCompletion\n"
    "    ``text``; ``finish_reason``: \"stop\" (an end token or stop string),\n"
    "    \"length\" (max_tokens or the context window) or \"grammar\" (the\n"
    "    grammar allows nothing further); ``prompt_tokens``;\n"
    "    ``completion_tokens``; ``logprobs``: None, or with\n"
    "    ``config.logprobs`` = N one dict per generated token with its\n"
    "    ``token``, ``id``, ``logprob`` and ``top_logprobs`` (the N most\n"
    "    likely alternatives under the model's raw distribution).\n\n"
    "Raises\n------\n"
    "RuntimeError\n    If generation fails (a prompt longer than the context window\n"
    "    included) or the engine mutex is poisoned.\n"
    "ValueError\n    If the config's grammar cannot be built.\n"
    "KeyboardInterrupt\n    On Ctrl-C; the engine stays usable.\n";

const char kCloseDoc[] =
    "close($self)\n--\n\n"
    "Release the model (its memory map and caches). Later calls raise\n"
    "RuntimeError. Also called when a ``with`` block on the engine ends.\n";

const char kSetGrammarDoc[] =
    "set_grammar($self, constraint)\n--\n\n"
    "Build a grammar state from ``constraint`` and place it in the engine's\n"
    "grammar slot. Every generation call replaces the slot with its own\n"
    "config's grammar, or empties it.\n\n"
    "Parameters\n----------\nconstraint : GbnfConstraint\n\n"
    "Raises\n------\n"
    "ValueError\n    If the grammar cannot be built.\n"
    "RuntimeError\n    If the engine mutex is poisoned.\n";

const char kClearGrammarDoc[] =
    "clear_grammar($self)\n--\n\nEmpty the engine's grammar slot.\n\n" LOCK_RAISES;

const char kHasGrammarDoc[] =
    "has_grammar($self)\n--\n\nWhether the engine's grammar slot holds a grammar state.\n\n"
    "Returns\n-------\nbool\n\n" LOCK_RAISES;

const char kResetDoc[] =
    "reset($self)\n--\n\n"
    "Clear the conversation state: the KV cache, the last hidden state and\n"
    "the metrics. The grammar slot and the sampler stay as they are.\n\n" LOCK_RAISES;

const char kMetricsDoc[] =
    "metrics($self)\n--\n\n"
    "Speed figures of the last generation call (all zero before the first).\n\n"
    "Returns\n-------\nMetrics\n    An independent snapshot.\n\n" LOCK_RAISES;

const char kTokenizeDoc[] =
    "tokenize($self, text, add_special=True)\n--\n\n"
    "Encode text with the model's tokenizer.\n\n"
    "Parameters\n----------\n"
    "text : str\n"
    "add_special : bool, default True\n"
    "    Add the beginning-of-sequence token when the model asks for it.\n\n"
    "Returns\n-------\nlist of int\n    The token ids.\n";

const char kDetokenizeDoc[] =
    "detokenize($self, ids)\n--\n\n"
    "Decode token ids to text.\n\n"
    "Parameters\n----------\nids : sequence of int\n\n"
    "Returns\n-------\nstr\n";

// What a PyEngine owns. Shared with the worker thread of a running stream,
// so that dropping the Python object mid-stream is safe.
struct EngineCore {
  // Serialises access to the model. Once poison() has run, later waits do not report Acquired, and
  // locked methods fail with kPoisoned.
  PoisonMutex mutex;
  // Replaced by null under the engine mutex when the engine is closed;
  // methods that run without that mutex take a reference under ptr_m.
  std::shared_ptr<quarn::Engine> engine;
  // Guards only the `engine` pointer itself and is held just long enough to copy or swap it.
  // current() therefore never waits behind a long generation that holds `mutex`.
  std::mutex ptr_m;
  uint64_t vocab_size = 0;  // fixed at load time; read without the mutex
  // Returns a shared reference that keeps the engine alive for the caller even if close_engine
  // swaps the pointer to null meanwhile. It returns null once the engine is closed.
  std::shared_ptr<quarn::Engine> current() {
    std::lock_guard<std::mutex> l(ptr_m);
    return engine;
  }
};

// Message for any call on an engine whose pointer close_engine has set to null.
const char kClosed[] = "Engine is closed";

// The thread that imported the module: the one Python delivers signals on.
unsigned long g_main_thread = 0;

// Called under the engine mutex. It copies each field of the engine's snapshot into MetricsValues,
// so the Python object can be built after the mutex is released.
MetricsValues metrics_values(const quarn::Engine& engine) {
  quarn::MetricsSnapshot m = engine.metrics();
  MetricsValues v;
  v.tokens_per_second = m.tokens_per_second;
  v.time_to_first_token_ms = m.time_to_first_token_ms;
  v.total_time_ms = m.total_time_ms;
  v.prompt_tokens = m.prompt_tokens;
  v.generated_tokens = m.generated_tokens;
  v.reused_tokens = m.reused_tokens;
  v.drafted_tokens = m.drafted_tokens;
  v.accepted_tokens = m.accepted_tokens;
  return v;
}

// The Python object holds a heap-allocated shared_ptr, created with new in from_gguf and deleted
// in engine_dealloc. Ownership of the core can therefore be shared with stream worker threads.
struct EngineObject {
  PyObject_HEAD
  std::shared_ptr<EngineCore>* core;
};

// Returns a plain reference, valid only while `self` is alive. shared_core returns an owning copy
// for code that may outlive the Python object, such as a stream worker.
EngineCore& core_of(PyObject* self) { return **reinterpret_cast<EngineObject*>(self)->core; }
std::shared_ptr<EngineCore> shared_core(PyObject* self) { return *reinterpret_cast<EngineObject*>(self)->core; }

void engine_dealloc(PyObject* self) {
  // A stream worker may still hold the core; the engine then goes when it ends.
  delete reinterpret_cast<EngineObject*>(self)->core;
  free_instance(self);
}

PyObject* engine_repr(PyObject* self) {
  // vocab_size lives in the core and is set once at load, so repr works without the mutex and even
  // after close.
  std::string s = "Engine(vocab_size=" + std::to_string(core_of(self).vocab_size) + ")";
  return PyUnicode_FromString(s.c_str());
}

// Runs `body` (returning an Outcome) with the engine mutex held and the
// interpreter lock released. Returns nullopt with a Python error set when
// the mutex could not be taken.
template <class Body>
std::optional<Outcome> run_locked(EngineCore& core, Body&& body) {
  // lock_released waits without holding the interpreter lock. On failure (poisoned or
  // interrupted), raise_lock_failure sets the Python error and nullopt tells the caller to return
  // nullptr as it is.
  LockWait w = lock_released(core.mutex);
  if (w != LockWait::Acquired) {
    raise_lock_failure(w, kPoisoned);
    return std::nullopt;
  }
  Outcome out;
  // The interpreter lock is released only after the engine mutex is held, so other Python threads
  // run during the body.
  PyThreadState* ts = PyEval_SaveThread();
  {
    WorkScope scope;
    try {
      // The body runs only when the engine is not closed, so bodies may dereference core.engine
      // without a check. A closed engine yields RuntimeErr with kClosed.
      out = core.engine ? body() : Outcome{Outcome::RuntimeErr, kClosed};
    } catch (...) {
      // Any exception escaping the body poisons the mutex before it is unlocked. Every later
      // locked call then fails instead of using a model left in an unknown state.
      core.mutex.poison();
      out = {Outcome::Fault, describe_current_exception()};
    }
    // The mutex is released before the interpreter lock is taken back, so a thread waiting for the
    // mutex can proceed while this one waits for the interpreter.
    core.mutex.unlock();
  }
  PyEval_RestoreThread(ts);
  return out;
}

// Fills CallSettings from a parsed Request. stop_strings and logit_bias are moved out, so req must
// not be read for those two afterwards. logprobs is narrowed to uint32_t with static_cast.
quarn::CallSettings call_settings(Request& req) {
  quarn::CallSettings s;
  s.max_tokens = req.max_tokens;
  s.temperature = req.temperature;
  s.top_p = req.top_p;
  s.top_k = req.top_k;
  s.repetition_penalty = req.repetition_penalty;
  s.stop_strings = std::move(req.stop_strings);
  s.seed = req.seed;
  if (req.logprobs) s.logprobs = static_cast<uint32_t>(*req.logprobs);
  s.min_p = req.min_p;
  s.presence_penalty = req.presence_penalty;
  s.frequency_penalty = req.frequency_penalty;
  s.logit_bias = std::move(req.logit_bias);
  s.speculative = req.speculative;
  // A pending Ctrl-C ends the call at the next token (signals reach only
  // the main thread).
  if (PyThread_get_thread_ident() == g_main_thread) {
    // The hook runs while the interpreter lock is released, so it takes the lock with
    // PyGILState_Ensure before PyErr_CheckSignals. A negative result means a handler raised
    // (Ctrl-C gives KeyboardInterrupt). That exception stays set and surfaces through the
    // PyErr_Occurred checks after the call.
    s.interrupted = [] {
      PyGILState_STATE g = PyGILState_Ensure();
      bool stop = PyErr_CheckSignals() < 0;  // the handler's exception stays set
      PyGILState_Release(g);
      return stop;
    };
  }
  return s;
}

// Sets the grammar slot for a generation call: the call's own grammar, or
// nothing. A grammar that cannot be built leaves the slot as it was.
Outcome install_call_grammar(EngineCore& core, const std::optional<ConstraintSpec>& grammar) {
  if (!grammar) {
    core.engine->clear_grammar();
    return Outcome::ok();
  }
  // The grammar is built against the engine's grammar vocabulary, so a grammar is tied to the
  // model it was built for.
  auto built = build_grammar(*grammar, core.engine->grammar_vocabulary());
  if (!built.ok()) return {Outcome::ValueErr, built.error().text};
  core.engine->set_grammar(std::move(built.value()));
  return Outcome::ok();
}

// Engines of several slots: the grammar slot as a call of one sets it, and
// a copy of the call's grammar in the call's settings (the calls running
// together do not read the slot).
Outcome call_grammar(EngineCore& core, const std::optional<ConstraintSpec>& grammar, quarn::CallSettings& settings) {
  if (!grammar) {
    core.engine->clear_grammar();
    return Outcome::ok();
  }
  auto built = build_grammar(*grammar, core.engine->grammar_vocabulary());
  if (!built.ok()) return {Outcome::ValueErr, built.error().text};
  settings.grammar = std::make_shared<const quarn::GrammarState>(*built.value());
  core.engine->set_grammar(std::move(built.value()));
  return Outcome::ok();
}

// Runs a generation call: body(engine) -> Outcome. An engine of one slot
// runs it under the engine mutex with the call's grammar in the grammar
// slot; an engine of several runs it beside other calls: the mutex is held
// only while the call's grammar is built, which then travels with the call.
template <class Body>
std::optional<Outcome> run_call(EngineCore& core, const std::optional<ConstraintSpec>& grammar,
                                quarn::CallSettings& settings, Body&& body) {
  // The pointer is taken once with current(). A closed engine (null) goes to the locked path,
  // where run_locked reports kClosed. n_parallel() of 0 or 1 means a single slot: the whole call
  // then runs under the mutex with the grammar in the shared slot.
  std::shared_ptr<quarn::Engine> e = core.current();
  if (!e || e->n_parallel() <= 1) {
    return run_locked(core, [&]() -> Outcome {
      Outcome g = install_call_grammar(core, grammar);
      if (g.kind != Outcome::Ok) return g;
      return body(*core.engine);
    });
  }
  // In the multi-slot path the mutex is held only to build and install the call's grammar. The
  // generation itself then runs beside other calls.
  auto prep = run_locked(core, [&]() -> Outcome { return call_grammar(core, grammar, settings); });
  // nullopt means a lock failure with a Python error already set; a non-Ok outcome (closed engine,
  // unbuildable grammar) is passed back for the caller to raise.
  if (!prep || prep->kind != Outcome::Ok) return prep;
  Outcome out;
  PyThreadState* ts = PyEval_SaveThread();
  {
    WorkScope scope;
    try {
      // Runs on `e`, the reference taken above, so the engine stays alive even if close_engine
      // runs during the call.
      out = body(*e);
    } catch (...) {
      // The mutex is not held here, but a fault still poisons it, so later calls refuse the
      // engine.
      core.mutex.poison();
      out = {Outcome::Fault, describe_current_exception()};
    }
  }
  PyEval_RestoreThread(ts);
  return out;
}

// Class method. It converts every argument first and only then loads the model, with the
// interpreter lock released. The format "O|OOOO$OOOOOOO" makes path required, lets the four
// sampler values be positional or keyword, and makes everything after `$` keyword-only.
PyObject* from_gguf(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", "temperature", "top_p", "top_k", "repetition_penalty",
                                 "n_ctx", "verbose", "seed", "kv_type", "speculative", "n_parallel", "use_mmap",
                                 nullptr};
  // t, p, k and r start null, so omitted sampler values keep SamplerSettings' defaults. The other
  // arguments start as Py_None, which is read as "not given".
  PyObject *path_obj = nullptr, *t = nullptr, *p = nullptr, *k = nullptr, *r = nullptr, *n_ctx = Py_None,
           *verbose = Py_None, *seed = Py_None, *kv_type = Py_None,
           *speculative = Py_None, *n_parallel = Py_None, *use_mmap = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO$OOOOOOO:from_gguf", const_cast<char**>(kwlist), &path_obj,
                                   &t, &p, &k, &r, &n_ctx, &verbose, &seed, &kv_type, &speculative, &n_parallel,
                                   &use_mmap)) {
    return nullptr;
  }
  std::string path;
  quarn::SamplerSettings sampler;
  quarn::LoadSettings options;
  // Four slots unless n_parallel is passed; the range check below governs an explicit value.
  options.n_parallel = 4;  // calls from several threads run together
  if (!to_path(path_obj, "argument", "path", path)) return nullptr;
  if (n_ctx != Py_None) {
    if (!to_u64(n_ctx, "argument", "n_ctx", options.n_ctx)) return nullptr;
    // Zero is rejected. Omitting n_ctx leaves LoadSettings' own value untouched.
    if (options.n_ctx == 0) {
      PyErr_SetString(PyExc_ValueError, "argument 'n_ctx': must be at least 1");
      return nullptr;
    }
  }
  if (verbose != Py_None) {
    int v = PyObject_IsTrue(verbose);
    if (v < 0) return nullptr;
    options.verbose = v != 0;
  } else if (const char* env = std::getenv("QUARN_VERBOSE")) {
    options.verbose = !(std::strcmp(env, "0") == 0 || std::strcmp(env, "false") == 0 || std::strcmp(env, "no") == 0);
  }
  if (seed != Py_None) {
    uint64_t x;
    if (!to_u64(seed, "argument", "seed", x)) return nullptr;
    options.seed = x;
  }
  if (kv_type != Py_None) {
    std::string name;
    if (!to_utf8(kv_type, "argument", "kv_type", name)) return nullptr;
    auto kt = quarn::kernels::kv_type_from_name(name);
    if (!kt) {
      PyErr_Format(PyExc_ValueError, "argument 'kv_type': must be 'f32', 'f16' or 'q8_0', not '%s'", name.c_str());
      return nullptr;
    }
    options.kv_type = *kt;
  }
  if (speculative != Py_None) {
    // Strict bool check: 1 or 0 gives a TypeError, while verbose accepts any truthy object through
    // PyObject_IsTrue.
    if (!PyBool_Check(speculative)) {
      PyErr_SetString(PyExc_TypeError, "argument 'speculative': expected bool or None");
      return nullptr;
    }
    options.speculative = speculative == Py_True;
  }
  if (n_parallel != Py_None) {
    uint64_t n;
    if (!to_u64(n_parallel, "argument", "n_parallel", n)) return nullptr;
    // Values from 1 to 256 are accepted, so the narrowing to uint32_t below cannot lose bits.
    if (n == 0 || n > 256) {
      PyErr_SetString(PyExc_ValueError, "argument 'n_parallel': must be between 1 and 256");
      return nullptr;
    }
    options.n_parallel = static_cast<uint32_t>(n);
  }
  if (use_mmap != Py_None) {
    if (!PyBool_Check(use_mmap)) {
      PyErr_SetString(PyExc_TypeError, "argument 'use_mmap': expected bool or None");
      return nullptr;
    }
    options.use_mmap = use_mmap == Py_True;
  }
  if (t && !to_f32(t, "argument", "temperature", sampler.temperature)) return nullptr;
  if (p && !to_f32(p, "argument", "top_p", sampler.top_p)) return nullptr;
  // top_k goes through the unsigned 64-bit conversion; the two float values and repetition_penalty
  // go through to_f32.
  if (k && !to_u64(k, "argument", "top_k", sampler.top_k)) return nullptr;
  if (r && !to_f32(r, "argument", "repetition_penalty", sampler.repetition_penalty)) return nullptr;

  // The type is resolved before the load, so a failure to create it does not cost a full model
  // load.
  PyTypeObject* type = engine_type();
  if (type == nullptr) return nullptr;
  // The core is created before the load, so the engine lands directly in shared ownership.
  // vocab_size is stored once here for the lock-free reads in engine_repr.
  auto core = std::make_shared<EngineCore>();
  Outcome out;
  PyThreadState* ts = PyEval_SaveThread();
  {
    WorkScope scope;
    try {
      auto loaded = quarn::Engine::load(path, sampler, options);
      if (loaded.ok()) {
        core->engine = std::move(loaded.value());
        core->vocab_size = core->engine->vocab_size();
      } else {
        out = {Outcome::RuntimeErr, loaded.error().text};
      }
    } catch (...) {
      // No mutex exists yet to poison; a fault just becomes a panic exception, and the unused core
      // is discarded on return.
      out = {Outcome::Fault, describe_current_exception()};
    }
  }
  PyEval_RestoreThread(ts);
  // On failure the local core, and with it any partly stored engine, is released when this
  // function returns.
  if (out.kind != Outcome::Ok) return raise_outcome(out);

  PyObject* self = alloc_instance(type);
  if (self == nullptr) return nullptr;
  // Reached only after allocation succeeds; if alloc_instance fails, the loaded engine is freed
  // with `core` on return.
  reinterpret_cast<EngineObject*>(self)->core = new std::shared_ptr<EngineCore>(std::move(core));
  return self;
}

// generate and stream_to_list.
PyObject* generate_text(PyObject* self, PyObject* args, PyObject* kwargs, const char* format) {
  // Shared by generate and stream_to_list. `format` differs only in the method name that argument
  // errors report.
  Request req;
  if (!parse_request(args, kwargs, format, req)) return nullptr;
  quarn::CallSettings settings = call_settings(req);
  auto out = run_call(core_of(self), req.grammar, settings, [&](quarn::Engine& e) -> Outcome {
    // echo=true prints the pieces as they are produced; a RuntimeErr carries the engine's error
    // text.
    auto r = e.generate(req.prompt, settings, quarn::PieceSink(), /*echo=*/true);
    if (!r.ok()) return {Outcome::RuntimeErr, r.error().text};
    return Outcome::ok(std::move(r.value()));
  });
  if (!out) return nullptr;
  // Checked before the outcome. When the interrupt hook stopped the call, the signal handler's
  // exception is set whatever the outcome says, and returning nullptr propagates it, dropping any
  // partial text.
  if (PyErr_Occurred()) return nullptr;  // interrupted: the signal handler's exception
  if (out->kind != Outcome::Ok) return raise_outcome(*out);
  return from_utf8(out->text);
}

// Creates the struct-sequence type on first use and caches it in a static. A failed creation
// leaves the static null, so the next call tries again.
PyTypeObject* completion_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    static PyStructSequence_Field fields[] = {
        {"text", "the generated text"},
        {"finish_reason", "\"stop\", \"length\" or \"grammar\""},
        {"prompt_tokens", "ids fed as the prompt"},
        {"completion_tokens", "ids generated"},
        {"logprobs", "None, or one dict per generated token (token, id, logprob, top_logprobs)"},
        {nullptr, nullptr},
    };
    // n_in_sequence is 5, so all five fields are both positional and named.
    static PyStructSequence_Desc desc = {"quarn.Completion", "The result of Engine.complete.", fields, 5};
    type = PyStructSequence_NewType(&desc);
  }
  return type;
}

// Builds {"token", "id", "logprob"} for one token id. `name` maps the id to its text, and "N"
// hands the new text reference to the dict.
PyObject* logprob_entry(const std::function<std::string(uint32_t)>& name, uint32_t id, float lp) {
  PyObject* text = from_utf8(name(id));
  if (text == nullptr) return nullptr;
  PyObject* d = Py_BuildValue("{s:N,s:k,s:d}", "token", text, "id", static_cast<unsigned long>(id), "logprob",
                              static_cast<double>(lp));
  return d;
}

}  // namespace

PyObject* completion_object(const quarn::Completion& c, bool with_logprobs,
                            const std::function<std::string(uint32_t)>& name) {
  PyTypeObject* type = completion_type();
  if (type == nullptr) return nullptr;
  PyObject* lps = nullptr;
  if (with_logprobs) {
    lps = PyList_New(0);
    if (lps == nullptr) return nullptr;
    for (const quarn::TokenLogprob& t : c.logprobs) {
      PyObject* entry = logprob_entry(name, t.id, t.logprob);
      PyObject* top = PyList_New(0);
      // A failed entry or list creation sets ok to false, which skips the alternatives loop and
      // the insert below.
      bool ok = entry != nullptr && top != nullptr;
      for (size_t i = 0; ok && i < t.top.size(); ++i) {
        PyObject* alt = logprob_entry(name, t.top[i].first, t.top[i].second);
        ok = alt != nullptr && PyList_Append(top, alt) == 0;
        Py_XDECREF(alt);
      }
      // PyDict_SetItemString and PyList_Append take their own references, so the local references
      // are dropped right after, whether the inserts succeeded or not.
      ok = ok && PyDict_SetItemString(entry, "top_logprobs", top) == 0 && PyList_Append(lps, entry) == 0;
      Py_XDECREF(top);
      Py_XDECREF(entry);
      if (!ok) {
        Py_DECREF(lps);
        return nullptr;
      }
    }
  } else {
    Py_INCREF(Py_None);
    lps = Py_None;
  }
  // All five values are created before filling the struct. If any is null, or the struct itself
  // is, every created one is released and nullptr is returned.
  PyObject* items[5] = {from_utf8(c.text), PyUnicode_FromString(c.finish_reason.c_str()),
                        PyLong_FromUnsignedLongLong(c.prompt_tokens),
                        PyLong_FromUnsignedLongLong(c.completion_tokens), lps};
  PyObject* obj = PyStructSequence_New(type);
  bool ok = obj != nullptr;
  for (int i = 0; i < 5; ++i) ok = ok && items[i] != nullptr;
  if (!ok) {
    for (PyObject* o : items) Py_XDECREF(o);
    Py_XDECREF(obj);
    return nullptr;
  }
  // PyStructSequence_SetItem steals each reference, so the items are not released on success.
  for (int i = 0; i < 5; ++i) PyStructSequence_SetItem(obj, i, items[i]);
  return obj;
}

namespace {

std::function<std::string(uint32_t)> text_of(const std::vector<std::string>& texts) {
  // Captures `texts` by reference, so the vector must outlive the returned function. Ids past the
  // end map to "<unk>"; for example, id 70000 with 32000 texts gives "<unk>".
  return [&texts](uint32_t id) { return id < texts.size() ? texts[id] : std::string("<unk>"); };
}

PyObject* complete(PyObject* self, PyObject* args, PyObject* kwargs) {
  Request req;
  if (!parse_request(args, kwargs, "O|O:complete", req)) return nullptr;
  // Any value, 0 included, counts as a request for logprobs, because only has_value() is tested.
  const bool with_logprobs = req.logprobs.has_value();
  quarn::CallSettings settings = call_settings(req);
  quarn::Completion result;
  std::shared_ptr<quarn::Engine> engine;
  // This reference is taken before the call and keeps the engine, and so its token_texts(), alive
  // for building the result even if the engine is closed while the call runs.
  engine = core_of(self).current();
  auto out = run_call(core_of(self), req.grammar, settings, [&](quarn::Engine& e) -> Outcome {
    auto r = e.complete(req.prompt, settings, quarn::PieceSink(), /*echo=*/true);
    if (!r.ok()) return {Outcome::RuntimeErr, r.error().text};
    result = std::move(r.value());
    return Outcome::ok();
  });
  if (!out) return nullptr;
  if (PyErr_Occurred()) return nullptr;
  if (out->kind != Outcome::Ok) return raise_outcome(*out);
  if (!engine) return raise_text(PyExc_RuntimeError, kClosed);
  // token_texts() is read through the reference held since before the call, which outlives the
  // text_of function used here.
  return completion_object(result, with_logprobs, text_of(engine->token_texts()));
}

// (template or None, bos text, eos text, whether a BOS is added, path): what
// the public package needs to render chat prompts.
PyObject* chat_info(PyObject* self, PyObject*) {
  // Reads through a reference from current() without the engine mutex; a closed engine gives
  // RuntimeError.
  std::shared_ptr<quarn::Engine> e = core_of(self).current();
  if (!e) return raise_text(PyExc_RuntimeError, kClosed);
  const auto info = e->chat_info();
  // An absent template becomes None with a new reference, since "N" in the build string steals
  // whichever object is passed.
  PyObject* tmpl = info.chat_template ? from_utf8(*info.chat_template) : (Py_INCREF(Py_None), Py_None);
  if (tmpl == nullptr) return nullptr;
  // "O" takes its own reference to the bool singleton, while each "N" steals the freshly made
  // strings.
  return Py_BuildValue("(NNNON)", tmpl, from_utf8(info.bos_text), from_utf8(info.eos_text),
                       info.adds_bos ? Py_True : Py_False, from_utf8(info.path));
}

// Waits for the mutex, so a single-slot call in progress finishes before the pointer is dropped.
// An interrupted wait returns with the error set. A poisoned mutex does not stop the close; it
// just is not owned.
PyObject* close_engine(PyObject* self, PyObject*) {
  EngineCore& core = core_of(self);
  LockWait w = lock_released(core.mutex);
  if (w == LockWait::Interrupted) return nullptr;
  // A poisoned engine can still be closed: nothing runs on it any more.
  std::shared_ptr<quarn::Engine> dropped;
  {
    std::lock_guard<std::mutex> l(core.ptr_m);
    // Swapped under ptr_m, so a concurrent current() returns either the old engine or null, never
    // a torn pointer.
    dropped = std::move(core.engine);
  }
  // Unlock only what was taken: a poisoned wait did not acquire the mutex.
  if (w == LockWait::Acquired) core.mutex.unlock();
  Py_BEGIN_ALLOW_THREADS
  dropped.reset();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyObject* engine_enter(PyObject* self, PyObject*) {
  // __enter__ returns the engine itself, with the new reference the protocol expects.
  Py_INCREF(self);
  return self;
}

PyObject* engine_exit(PyObject* self, PyObject*) {
  PyObject* r = close_engine(self, nullptr);
  if (r == nullptr) return nullptr;
  Py_DECREF(r);
  // Returns False, so an exception raised inside the `with` block propagates after the close. The
  // exception arguments are ignored.
  Py_RETURN_FALSE;
}

PyObject* generate(PyObject* self, PyObject* args, PyObject* kwargs) {
  return generate_text(self, args, kwargs, "O|O:generate");
}

PyObject* stream_to_list(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* text = generate_text(self, args, kwargs, "O|O:stream_to_list");
  if (text == nullptr) return nullptr;
  PyObject* list = PyList_New(1);
  if (list == nullptr) {
    Py_DECREF(text);
    return nullptr;
  }
  // PyList_SetItem steals `text`, so it is released only on the failure path above.
  PyList_SetItem(list, 0, text);
  return list;
}

// The generation thread of a stream. It owns the engine mutex, taken for it
// by _stream_channel, and releases it when the generation ends.
void stream_worker(std::shared_ptr<EngineCore> core, std::shared_ptr<quarn::Engine> engine, std::string prompt,
                   quarn::CallSettings settings, quarn::StreamSender tx, std::shared_ptr<StreamResult> result,
                   uint64_t cancel_id, WorkScope scope) {
  // Runs on its own thread with owning copies of the core and the engine. Every path through it
  // ends by closing the channel and releasing the references below.
  try {
    // An empty piece sends nothing and only reports whether the receiver is still open. Otherwise
    // the sink returns send's result, so the engine learns when the consumer has gone.
    auto sink = [&tx](std::string_view piece) {
      if (piece.empty()) return !tx.receiver_closed();
      return tx.send(quarn::StreamEvent::piece(std::string(piece)));
    };
    // Turned on for every stream; per the note beside it, the engine acts on it only when verbose.
    settings.stream_report = true;  // only when the engine is verbose
    auto r = engine->complete(prompt, settings, sink, /*echo=*/false);
    if (r.ok()) {
      {
        // The token names for the logprobs are looked up here, while the engine reference is held,
        // and stored in result->names. The result can then be rendered without the engine. emplace
        // keeps the first entry when an id repeats.
        const auto& texts = engine->token_texts();
        auto name = [&texts](uint32_t id) { return id < texts.size() ? texts[id] : std::string("<unk>"); };
        std::lock_guard<std::mutex> l(result->m);
        for (const quarn::TokenLogprob& t : r.value().logprobs) {
          result->names.emplace(t.id, name(t.id));
          for (const auto& alt : t.top) result->names.emplace(alt.first, name(alt.first));
        }
        result->completion = std::move(r.value());
        // completion and names are written under result->m before set becomes true, so a reader
        // that sees set finds both filled.
        result->set = true;
      }
      // "finished" is sent only after the result is stored, so a consumer reacting to it can read
      // the completion.
      tx.send(quarn::StreamEvent::finished());
    } else {
      tx.send(quarn::StreamEvent::failure(r.error().text));
    }
  } catch (...) {
    // A fault poisons the engine mutex. The failure send is itself guarded because an exception
    // thrown there would have nowhere to go on this thread.
    core->mutex.poison();
    std::string what = describe_current_exception();
    try {
      tx.send(quarn::StreamEvent::failure("internal fault: " + what));
    } catch (...) {
    }
  }
  // An engine of several slots runs its streams without the mutex.
  if (engine->n_parallel() <= 1) core->mutex.unlock();
  tx.close();
  // Removes the cancel callback registered by stream_channel, so it cannot run once the stream has
  // ended.
  unregister_cancel(cancel_id);
  // Releasing the engine and then the core before scope.end means that, when this is the last
  // owner, destruction happens before the scope ends.
  engine.reset();
  core.reset();  // the last owner destroys the engine here
  scope.end();
}

// Takes the engine mutex on the calling thread and checks the engine, then, with the interpreter
// lock released, installs the grammar and starts stream_worker. handed_over records whether
// someone else now owns the release of the mutex.
PyObject* stream_channel(PyObject* self, PyObject* args, PyObject* kwargs) {
  Request req;
  if (!parse_request(args, kwargs, "O|O:_stream_channel", req)) return nullptr;
  std::shared_ptr<EngineCore> core = shared_core(self);
  LockWait w = lock_released(core->mutex);
  if (w != LockWait::Acquired) return raise_lock_failure(w, kPoisoned);
  if (!core->engine) {
    core->mutex.unlock();
    return raise_text(PyExc_RuntimeError, kClosed);
  }
  quarn::CallSettings settings = call_settings(req);
  // The interrupt hook set by call_settings is removed: the worker never runs on the main thread,
  // where signals are handled.
  settings.interrupted = nullptr;  // the worker is not the main thread
  auto result = std::make_shared<StreamResult>();
  result->with_logprobs = req.logprobs.has_value();

  Outcome out;
  quarn::StreamReceiver rx;
  PyThreadState* ts = PyEval_SaveThread();
  {
    bool handed_over = false;
    try {
      // Copied while the mutex is held, so the worker gets its own reference even if close runs
      // later.
      std::shared_ptr<quarn::Engine> engine = core->engine;
      const bool batched = engine->n_parallel() > 1;
      // Multi-slot engines give the grammar to the call's settings, while single-slot engines put
      // it only in the shared slot. This mirrors run_call.
      out = batched ? call_grammar(*core, req.grammar, settings) : install_call_grammar(*core, req.grammar);
      if (batched) {
        // The stream runs beside other calls: the mutex goes back now.
        core->mutex.unlock();
        handed_over = true;
      }
      if (out.kind == Outcome::Ok) {
        auto [tx, receiver] = quarn::make_stream_channel();
        rx = std::move(receiver);
        // Registers a callback that cancels this channel. The id goes back through
        // unregister_cancel in the worker, or right below when the thread cannot start.
        uint64_t cancel_id = register_cancel([h = tx.cancel_handle()] { h.cancel(); });
        try {
          // The thread gets copies of core and engine, so dropping the Python engine mid-stream
          // frees neither. In single-slot mode, the mutex still held is released by the worker
          // when it ends.
          std::thread(stream_worker, core, engine, std::move(req.prompt), std::move(settings), std::move(tx), result,
                      cancel_id, WorkScope())
              .detach();
          handed_over = true;
        } catch (const std::system_error& e) {
          unregister_cancel(cancel_id);
          out = {Outcome::RuntimeErr, std::string("cannot start the generation thread: ") + e.what()};
        }
      }
    } catch (...) {
      core->mutex.poison();
      out = {Outcome::Fault, describe_current_exception()};
    }
    // Reached on a grammar error, a failed thread start or a fault, in single-slot mode. For
    // example, a bad grammar with n_parallel 1 gives out=ValueErr, handed_over=false, and the
    // mutex is freed here.
    if (!handed_over) core->mutex.unlock();
  }
  PyEval_RestoreThread(ts);
  if (out.kind != Outcome::Ok) return raise_outcome(out);
  // The receiver and the shared result go to the channel object; the worker fills the result and
  // sends the final event.
  return new_token_channel(std::move(rx), std::move(result));
}

// Reads the single `constraint` argument for set_grammar, checks its type, and copies its spec out
// of the Python object.
bool constraint_arg(PyObject* args, PyObject* kwargs, ConstraintSpec& spec) {
  static const char* kwlist[] = {"constraint", nullptr};
  PyObject* c = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_grammar", const_cast<char**>(kwlist), &c)) return false;
  PyTypeObject* ct = constraint_type();
  if (ct == nullptr) return false;
  if (!PyObject_TypeCheck(c, ct)) {
    PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(c)), "__name__");
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument 'constraint': expected PyGbnfConstraint, got %S", n ? n : Py_None);
    Py_XDECREF(n);
    return false;
  }
  spec = *reinterpret_cast<ConstraintObject*>(c)->spec;
  return true;
}

PyObject* set_grammar(PyObject* self, PyObject* args, PyObject* kwargs) {
  ConstraintSpec spec;
  if (!constraint_arg(args, kwargs, spec)) return nullptr;
  // An owning copy of the core, so it stays valid across the three phases below even if the Python
  // object goes away.
  std::shared_ptr<EngineCore> core = shared_core(self);
  // Take the vocabulary under the mutex; the state is built without holding
  // it (the vocabulary never changes once built).
  std::shared_ptr<const gbnf::Vocabulary> vocab;
  // Phase one: fetch the vocabulary under the mutex. Phase two builds the state without the mutex
  // or the interpreter lock, so other calls proceed during a slow build.
  auto check = run_locked(*core, [&] {
    vocab = core->engine->grammar_vocabulary();
    return Outcome::ok();
  });
  if (!check) return nullptr;
  if (check->kind != Outcome::Ok) return raise_outcome(*check);

  Outcome out;
  std::unique_ptr<quarn::GrammarState> state;
  PyThreadState* ts = PyEval_SaveThread();
  try {
    auto built = build_grammar(spec, std::move(vocab));
    if (built.ok()) {
      state = std::move(built.value());
    } else {
      out = {Outcome::ValueErr, built.error().text};
    }
  } catch (...) {
    out = {Outcome::Fault, describe_current_exception()};
  }
  PyEval_RestoreThread(ts);
  if (out.kind != Outcome::Ok) return raise_outcome(out);

  // Phase three installs the state under the mutex. If the engine was closed after phase one, this
  // reports kClosed and the built state is discarded.
  auto installed = run_locked(*core, [&] {
    core->engine->set_grammar(std::move(state));
    return Outcome::ok();
  });
  if (!installed) return nullptr;
  if (installed->kind != Outcome::Ok) return raise_outcome(*installed);
  Py_RETURN_NONE;
}

PyObject* clear_grammar(PyObject* self, PyObject*) {
  // Only empties the slot; the next generation call replaces the slot anyway.
  auto out = run_locked(core_of(self), [&] {
    core_of(self).engine->clear_grammar();
    return Outcome::ok();
  });
  if (!out) return nullptr;
  if (out->kind != Outcome::Ok) return raise_outcome(*out);
  Py_RETURN_NONE;
}

PyObject* has_grammar(PyObject* self, PyObject*) {
  bool has = false;
  auto out = run_locked(core_of(self), [&] {
    // Reads the slot under the mutex, so the answer reflects the state after any call that was
    // running.
    has = core_of(self).engine->has_grammar();
    return Outcome::ok();
  });
  if (!out) return nullptr;
  if (out->kind != Outcome::Ok) return raise_outcome(*out);
  return PyBool_FromLong(has);
}

PyObject* reset(PyObject* self, PyObject*) {
  auto out = run_locked(core_of(self), [&] {
    // Runs under the mutex, so a reset never overlaps a single-slot generation.
    core_of(self).engine->reset();
    return Outcome::ok();
  });
  if (!out) return nullptr;
  if (out->kind != Outcome::Ok) return raise_outcome(*out);
  Py_RETURN_NONE;
}

PyObject* metrics(PyObject* self, PyObject*) {
  MetricsValues v;
  auto out = run_locked(core_of(self), [&] {
    // Copied under the mutex; new_metrics builds the Python object afterwards from this copy.
    v = metrics_values(*core_of(self).engine);
    return Outcome::ok();
  });
  if (!out) return nullptr;
  if (out->kind != Outcome::Ok) return raise_outcome(*out);
  return new_metrics(v);
}

// The tokenizer is immutable after loading: no engine mutex needed.
PyObject* tokenize(PyObject* self, PyObject* args, PyObject* kwargs) {
  // "p" turns any object into 0 or 1 by truth value, so add_special accepts more than bool.
  static const char* kwlist[] = {"text", "add_special", nullptr};
  PyObject* text_obj = nullptr;
  int add_special = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|p:tokenize", const_cast<char**>(kwlist), &text_obj,
                                   &add_special)) {
    return nullptr;
  }
  std::string text;
  if (!to_utf8(text_obj, "argument", "text", text)) return nullptr;
  // Takes an engine reference without the engine mutex; the tokenize call runs with the
  // interpreter lock released.
  std::shared_ptr<quarn::Engine> engine = core_of(self).current();
  if (!engine) return raise_text(PyExc_RuntimeError, kClosed);
  std::vector<uint32_t> ids;
  Outcome out;
  Py_BEGIN_ALLOW_THREADS
  try {
    ids = engine->tokenize(text, add_special != 0);
  } catch (...) {
    out = {Outcome::Fault, describe_current_exception()};
  }
  Py_END_ALLOW_THREADS
  if (out.kind != Outcome::Ok) return raise_outcome(out);
  // The list is sized first and filled with PyList_SetItem, which steals each int; on failure the
  // partly filled list is released.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* n = PyLong_FromUnsignedLong(ids[i]);
    if (n == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), n);
  }
  return list;
}

PyObject* detokenize(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"ids", nullptr};
  PyObject* ids_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:detokenize", const_cast<char**>(kwlist), &ids_obj)) {
    return nullptr;
  }
  // A str is a sequence too, so it is rejected explicitly; otherwise its characters would be read
  // as items.
  if (PyUnicode_Check(ids_obj) || !PySequence_Check(ids_obj)) {
    PyErr_SetString(PyExc_TypeError, "argument 'ids': expected a sequence of int");
    return nullptr;
  }
  Py_ssize_t n = PySequence_Size(ids_obj);
  if (n < 0) return nullptr;
  std::vector<uint32_t> ids;
  ids.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(ids_obj, i);
    if (item == nullptr) return nullptr;
    uint64_t v = 0;
    bool ok = to_u64(item, "argument", "ids", v);
    Py_DECREF(item);
    if (!ok) return nullptr;
    // Ids must fit in 32 bits; for example, 4294967296 gives OverflowError. All ids are checked
    // before the engine is consulted.
    if (v > 0xFFFFFFFFull) {
      PyErr_SetString(PyExc_OverflowError, "argument 'ids': token id does not fit in 32 bits");
      return nullptr;
    }
    ids.push_back(static_cast<uint32_t>(v));
  }
  // The closed check comes after argument parsing, so argument errors are reported even on a
  // closed engine.
  std::shared_ptr<quarn::Engine> engine = core_of(self).current();
  if (!engine) return raise_text(PyExc_RuntimeError, kClosed);
  std::string text;
  Outcome out;
  Py_BEGIN_ALLOW_THREADS
  try {
    text = engine->detokenize(ids);
  } catch (...) {
    out = {Outcome::Fault, describe_current_exception()};
  }
  Py_END_ALLOW_THREADS
  if (out.kind != Outcome::Ok) return raise_outcome(out);
  return from_utf8(text);
}

// _test_fault(engine): raises an internal fault while holding the engine
// mutex, which poisons it (for tests of the poisoning path).
PyObject* test_fault(PyObject*, PyObject* engine) {
  PyTypeObject* type = engine_type();
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(engine, type)) {
    PyErr_SetString(PyExc_TypeError, "expected PyEngine");
    return nullptr;
  }
  // The body never returns normally: the fault is caught in run_locked, which poisons the mutex
  // and returns Fault, and raise_outcome turns that into the panic exception.
  auto out = run_locked(core_of(engine), []() -> Outcome { quarn::fault("test fault inside the engine mutex"); });
  if (!out) return nullptr;
  return raise_outcome(*out);
}

// METH_KEYWORDS functions take three arguments while PyCFunction takes two. The cast through
// void(*)() converts between the two function types, and CPython calls them with the three
// arguments METH_KEYWORDS declares.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction kw() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// ---- embeddings and reranking ----

// Reads a list of str, or a list of lists of int (token ids).
bool parse_embed_inputs(PyObject* obj, std::vector<std::string>& texts, std::vector<std::vector<uint32_t>>& ids,
                        bool& as_ids) {
  // The first item picks the mode: str for texts, a non-bytes sequence for token id lists. Every
  // later item must match. For example, ["a", [1, 2]] fails at the second item with the "not
  // mixed" TypeError. An empty list yields no texts and as_ids false.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "argument 'texts': expected a list of str or a list of lists of int");
    return false;
  }
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  as_ids = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(obj, i);
    if (item == nullptr) return false;
    bool ok = true;
    if (PyUnicode_Check(item)) {
      // A mismatch only marks ok false here; the shared error after the branch reports it.
      if (i > 0 && as_ids) ok = false;
      std::string t;
      if (ok && !to_utf8(item, "argument", "texts", t)) {
        Py_DECREF(item);
        return false;
      }
      texts.push_back(std::move(t));
    } else if (PySequence_Check(item) && !PyBytes_Check(item)) {
      if (i > 0 && !as_ids) ok = false;
      as_ids = true;
      std::vector<uint32_t>& v = ids.emplace_back();
      // A mismatched item is not read at all: m is 0, so the inner loop is skipped.
      Py_ssize_t m = ok ? PySequence_Size(item) : 0;
      if (m < 0) {
        Py_DECREF(item);
        return false;
      }
      for (Py_ssize_t k = 0; ok && k < m; ++k) {
        PyObject* x = PySequence_GetItem(item, k);
        if (x == nullptr) {
          Py_DECREF(item);
          return false;
        }
        uint64_t u = 0;
        // PyLong_Check comes first, so 1.0 is rejected as a non-int instead of being converted.
        bool good = PyLong_Check(x) && to_u64(x, "argument", "texts", u);
        Py_DECREF(x);
        if (!good) {
          Py_DECREF(item);
          if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "argument 'texts': token ids must be int");
          return false;
        }
        if (u > 0xFFFFFFFFull) {
          Py_DECREF(item);
          PyErr_SetString(PyExc_OverflowError, "argument 'texts': token id does not fit in 32 bits");
          return false;
        }
        v.push_back(static_cast<uint32_t>(u));
      }
    } else {
      // Items that are neither str nor a non-bytes sequence (ints, bytes, None) fail with the
      // shared TypeError.
      ok = false;
    }
    Py_DECREF(item);
    if (!ok) {
      PyErr_SetString(PyExc_TypeError,
                      "argument 'texts': expected a list of str or a list of lists of int (not mixed)");
      return false;
    }
  }
  return true;
}

// Fills a new list with Python floats from n values; on a failed float, the partly filled list is
// released.
PyObject* float_list(const float* v, size_t n) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (f == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), f);
  }
  return list;
}

// _embed(texts, pooling=None, normalize=True, truncate=False)
//   -> (vectors, token counts, pooling name, dim)
PyObject* embed(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Parses the options, then the inputs, and runs the embedding under the engine mutex with
  // run_locked, whatever the slot count.
  static const char* kwlist[] = {"texts", "pooling", "normalize", "truncate", nullptr};
  PyObject* texts_obj = nullptr;
  PyObject* pooling_obj = Py_None;
  int normalize = 1, truncate = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Opp:embed", const_cast<char**>(kwlist), &texts_obj,
                                   &pooling_obj, &normalize, &truncate))
    return nullptr;
  quarn::EmbedOptions opt;
  opt.normalize = normalize != 0;
  opt.truncate = truncate != 0;
  if (pooling_obj != Py_None) {
    std::string name;
    if (!to_utf8(pooling_obj, "argument", "pooling", name)) return nullptr;
    // A name that pooling_from_name does not know leaves opt.pooling empty, which gives the
    // ValueError below. None keeps EmbedOptions' own default.
    opt.pooling = quarn::pooling_from_name(name);
    if (!opt.pooling) {
      PyErr_Format(PyExc_ValueError, "argument 'pooling': unknown pooling '%s' (none, mean, cls, last or rank)",
                   name.c_str());
      return nullptr;
    }
  }
  std::vector<std::string> texts;
  std::vector<std::vector<uint32_t>> ids;
  bool as_ids = false;
  if (!parse_embed_inputs(texts_obj, texts, ids, as_ids)) return nullptr;
  quarn::Embeddings result;
  auto out = run_locked(core_of(self), [&]() -> Outcome {
    // Id lists are moved into embed_ids; texts are passed to embed.
    auto r = as_ids ? core_of(self).engine->embed_ids(std::move(ids), opt) : core_of(self).engine->embed(texts, opt);
    if (!r.ok()) return {Outcome::RuntimeErr, r.error().text};
    result = std::move(r.value());
    return Outcome::ok();
  });
  if (!out) return nullptr;
  if (out->kind != Outcome::Ok) return raise_outcome(*out);
  PyObject* vecs = PyList_New(static_cast<Py_ssize_t>(result.vectors.size()));
  PyObject* counts = PyList_New(static_cast<Py_ssize_t>(result.vectors.size()));
  if (vecs == nullptr || counts == nullptr) {
    Py_XDECREF(vecs);
    Py_XDECREF(counts);
    return nullptr;
  }
  // vectors[i] and n_tokens[i] are read at the same index, so each count sits beside its vector.
  for (size_t i = 0; i < result.vectors.size(); ++i) {
    PyObject* v = float_list(result.vectors[i].data(), result.vectors[i].size());
    PyObject* c = PyLong_FromUnsignedLongLong(result.n_tokens[i]);
    if (v == nullptr || c == nullptr) {
      Py_XDECREF(v);
      Py_XDECREF(c);
      Py_DECREF(vecs);
      Py_DECREF(counts);
      return nullptr;
    }
    PyList_SetItem(vecs, static_cast<Py_ssize_t>(i), v);
    PyList_SetItem(counts, static_cast<Py_ssize_t>(i), c);
  }
  const std::string pname(quarn::pooling_name(result.pooling));
  // Both lists are handed over with "N"; the pooling actually used is reported by name along with
  // the width as an unsigned long long.
  return Py_BuildValue("(NNsK)", vecs, counts, pname.c_str(), static_cast<unsigned long long>(result.dim));
}

// _rerank(query, documents, truncate=False) -> list of float
PyObject* rerank(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"query", "documents", "truncate", nullptr};
  PyObject *query_obj = nullptr, *docs_obj = nullptr;
  int truncate = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|p:rerank", const_cast<char**>(kwlist), &query_obj, &docs_obj,
                                   &truncate))
    return nullptr;
  std::string query;
  if (!to_utf8(query_obj, "argument", "query", query)) return nullptr;
  // Same str guard as detokenize: a single str would otherwise be split into characters.
  if (PyUnicode_Check(docs_obj) || !PySequence_Check(docs_obj)) {
    PyErr_SetString(PyExc_TypeError, "argument 'documents': expected a list of str");
    return nullptr;
  }
  Py_ssize_t n = PySequence_Size(docs_obj);
  if (n < 0) return nullptr;
  std::vector<std::string> docs;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(docs_obj, i);
    if (item == nullptr) return nullptr;
    std::string d;
    // Items must be str. A non-str item gets the generic TypeError unless to_utf8 already set its
    // own error.
    bool ok = PyUnicode_Check(item) && to_utf8(item, "argument", "documents", d);
    Py_DECREF(item);
    if (!ok) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "argument 'documents': expected a list of str");
      return nullptr;
    }
    docs.push_back(std::move(d));
  }
  std::vector<float> scores;
  auto out = run_locked(core_of(self), [&]() -> Outcome {
    // Scores come back as a list of floats built by float_list, one per value the engine returns.
    auto r = core_of(self).engine->rerank(query, docs, truncate != 0);
    if (!r.ok()) return {Outcome::RuntimeErr, r.error().text};
    scores = std::move(r.value());
    return Outcome::ok();
  });
  if (!out) return nullptr;
  if (out->kind != Outcome::Ok) return raise_outcome(*out);
  return float_list(scores.data(), scores.size());
}

// _model_info() -> (kind, pooling, embedding window, dim)
PyObject* model_info(PyObject* self, PyObject*) {
  // Reads through a current() reference without the mutex and returns a tuple of kind name,
  // pooling name and embedding window.
  std::shared_ptr<quarn::Engine> e = core_of(self).current();
  if (!e) return raise_text(PyExc_RuntimeError, kClosed);
  const std::string kind(quarn::kind_name(e->kind()));
  const std::string pooling(quarn::pooling_name(e->pooling()));
  return Py_BuildValue("(ssK)", kind.c_str(), pooling.c_str(), static_cast<unsigned long long>(e->embedding_window()));
}

// Converts one metadata value. A null result with no Python error means "skip this key", and
// metadata() tells that apart from a real failure by PyErr_Occurred.
PyObject* meta_value(const quarn::MetaValue& v) {
  using K = quarn::MetaValue::Kind;
  switch (v.kind()) {
    case K::UInt32: return PyLong_FromUnsignedLong(std::get<uint32_t>(v.v));
    case K::UInt64: return PyLong_FromUnsignedLongLong(std::get<uint64_t>(v.v));
    case K::Float32: return PyFloat_FromDouble(std::get<float>(v.v));
    case K::Float64: return PyFloat_FromDouble(std::get<double>(v.v));
    case K::Bool: return PyBool_FromLong(std::get<bool>(v.v));
    case K::Str: return from_utf8(std::get<std::string>(v.v));
    case K::ArrayLen: {
      const quarn::ArrayLen& a = std::get<quarn::ArrayLen>(v.v);
      // A stored length different from the number of kept values marks an array whose values were
      // not kept, and it is skipped.
      if (a.values.size() != a.n) return nullptr;  // not kept: skipped
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(a.n));
      if (list == nullptr) return nullptr;
      for (size_t i = 0; i < a.values.size(); ++i) {
        const double x = a.values[i];
        // Whole numbers below 9e15 in magnitude become int, others float; for example, 4.0 gives 4
        // and -1.5 stays -1.5.
        PyObject* o = x == std::floor(x) && std::fabs(x) < 9e15 ? PyLong_FromLongLong(static_cast<long long>(x))
                                                               : PyFloat_FromDouble(x);
        if (o == nullptr) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), o);
      }
      return list;
    }
  }
  // Reached only for a kind not handled above; that key is skipped with no error set.
  return nullptr;
}

// _metadata() -> dict of the file's metadata (arrays of strings, and long
// arrays, are left out).
PyObject* metadata(PyObject* self, PyObject*) {
  // Builds a dict from the engine's metadata through a current() reference. Values meta_value
  // skips are left out without error.
  std::shared_ptr<quarn::Engine> e = core_of(self).current();
  if (!e) return raise_text(PyExc_RuntimeError, kClosed);
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (const auto& [key, value] : e->metadata()) {
    PyObject* v = meta_value(value);
    if (v == nullptr) {
      if (PyErr_Occurred()) {
        Py_DECREF(dict);
        return nullptr;
      }
      continue;
    }
    PyObject* k = from_utf8(key);
    // A failed key conversion is treated like a failed insert, and both release the dict.
    int rc = k != nullptr ? PyDict_SetItem(dict, k, v) : -1;
    Py_XDECREF(k);
    Py_DECREF(v);
    if (rc < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

PyObject* n_parallel(PyObject* self, PyObject*) {
  // A closed engine raises RuntimeError; otherwise this returns the slot count fixed at load.
  std::shared_ptr<quarn::Engine> e = core_of(self).current();
  if (!e) return raise_text(PyExc_RuntimeError, kClosed);
  return PyLong_FromUnsignedLong(e->n_parallel());
}

// Keyword-taking methods go through kw<> to fit PyCFunction. METH_CLASS on from_gguf passes the
// type object as its first argument.
PyMethodDef kMethods[] = {
    {"from_gguf", kw<from_gguf>(), METH_VARARGS | METH_KEYWORDS | METH_CLASS, kFromGgufDoc},
    {"generate", kw<generate>(), METH_VARARGS | METH_KEYWORDS, kGenerateDoc},
    {"stream_to_list", kw<stream_to_list>(), METH_VARARGS | METH_KEYWORDS, kStreamToListDoc},
    {"complete", kw<complete>(), METH_VARARGS | METH_KEYWORDS, kCompleteDoc},
    {"_chat_info", chat_info, METH_NOARGS, "_chat_info($self)\n--\n\nChat template, BOS/EOS texts, BOS flag, path.\n"},
    {"close", close_engine, METH_NOARGS, kCloseDoc},
    {"__enter__", engine_enter, METH_NOARGS, "__enter__($self)\n--\n\nReturn the engine.\n"},
    {"__exit__", engine_exit, METH_VARARGS, "__exit__($self, *exc_info)\n--\n\nClose the engine.\n"},
    {"_stream_channel", kw<stream_channel>(), METH_VARARGS | METH_KEYWORDS, kStreamChannelDoc},
    {"set_grammar", kw<set_grammar>(), METH_VARARGS | METH_KEYWORDS, kSetGrammarDoc},
    {"clear_grammar", clear_grammar, METH_NOARGS, kClearGrammarDoc},
    {"has_grammar", has_grammar, METH_NOARGS, kHasGrammarDoc},
    {"reset", reset, METH_NOARGS, kResetDoc},
    {"metrics", metrics, METH_NOARGS, kMetricsDoc},
    {"tokenize", kw<tokenize>(), METH_VARARGS | METH_KEYWORDS, kTokenizeDoc},
    {"detokenize", kw<detokenize>(), METH_VARARGS | METH_KEYWORDS, kDetokenizeDoc},
    {"_embed", kw<embed>(), METH_VARARGS | METH_KEYWORDS,
     "_embed($self, texts, pooling=None, normalize=True, truncate=False)\n--\n\n"
     "Vectors, token counts, pooling and width (Engine.embed wraps it).\n"},
    {"_rerank", kw<rerank>(), METH_VARARGS | METH_KEYWORDS,
     "_rerank($self, query, documents, truncate=False)\n--\n\nScores in document order (Engine.rerank wraps it).\n"},
    {"_model_info", model_info, METH_NOARGS, "_model_info($self)\n--\n\nKind, pooling and embedding window.\n"},
    {"_metadata", metadata, METH_NOARGS, "_metadata($self)\n--\n\nThe file's metadata as a dict.\n"},
    {"_n_parallel", n_parallel, METH_NOARGS,
     "_n_parallel($self)\n--\n\nSlots of calls that run together (Engine.n_parallel).\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Instances are made through from_gguf, which allocates them with alloc_instance. engine_dealloc
// releases the core pointer that from_gguf set.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(engine_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

// basicsize is sizeof(EngineObject), leaving room for the core pointer after the object header.
PyType_Spec kSpec = {"_quarn.PyEngine", sizeof(EngineObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

// Returns a new reference to the cached Completion type, so the static keeps its own reference.
PyObject* completion_type_fn(PyObject*, PyObject*) {
  PyTypeObject* t = completion_type();
  if (t == nullptr) return nullptr;
  Py_INCREF(t);
  return reinterpret_cast<PyObject*>(t);
}

PyMethodDef kFunctions[] = {
    {"_completion_type", completion_type_fn, METH_NOARGS,
     "_completion_type()\n--\n\nThe type of Engine.complete's results.\n"},
    {"_test_fault", test_fault, METH_O,
     "_test_fault(engine)\n--\n\nRaise an internal fault while holding the engine mutex (for tests).\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Created on the first call and cached. A failed make_type leaves the static null, so a later call
// tries again.
PyTypeObject* engine_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = make_type(&kSpec);
  return reinterpret_cast<PyTypeObject*>(type);
}

int add_engine_functions(PyObject* module) {
  // The calling thread is stored as the main thread for the Ctrl-C hook in call_settings, so this
  // must run on the thread that imports the module.
  g_main_thread = PyThread_get_thread_ident();
  return PyModule_AddFunctions(module, kFunctions);
}

}  // namespace quarn::py
