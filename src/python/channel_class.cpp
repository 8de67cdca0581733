// PyTokenChannel: the consumer side of a streamed generation.
#include <thread>

#include "inference_step/channel.h"
#include "python/common.h"
#include "python/stream_result.h"

namespace quarn::py {
namespace {

// Python allocation runs no C++ constructors, so the members live in a separately new'd struct
// reached through a pointer; new_token_channel creates it and channel_dealloc deletes it.
struct ChannelImpl {
  PoisonMutex mu;            // serialises receives on this object
  quarn::StreamReceiver rx;  // owned; closing it stops the producer
  bool ended = false;        // a Finished or Failure event was handed out (under mu)
  std::shared_ptr<StreamResult> result;  // set by engine streams; null for test channels
};

// The Python object is the standard header followed by the pointer to its ChannelImpl.
struct ChannelObject {
  PyObject_HEAD
  ChannelImpl* impl;
};

// There is no type check: o must be a PyTokenChannel whose impl is set.
ChannelImpl& impl(PyObject* o) { return *reinterpret_cast<ChannelObject*>(o)->impl; }

void channel_dealloc(PyObject* self) {
  // Destroying the receiver closes it: a producer still running stops at
  // its next piece.
  delete reinterpret_cast<ChannelObject*>(self)->impl;
  // free_instance also drops the reference that the instance holds on its heap type.
  free_instance(self);
}

PyObject* channel_repr(PyObject*) { return PyUnicode_FromString("TokenChannel(<active>)"); }

// Piece and Failure carry text; End means the stream is over (closed or finished); Error means a
// Python exception is already set.
enum class Got { Piece, End, Failure, Error };

// One receive: waits (without the interpreter lock) for the next event.
Got receive(PyObject* self, std::string& text) {
  ChannelImpl& c = impl(self);
  // The interpreter lock is released while waiting for mu, so a second thread receiving on the
  // same channel blocks without freezing Python; on Poisoned the mutex is not held, and on
  // Interrupted the signal's exception is already set.
  LockWait w = lock_released(c.mu);
  if (w != LockWait::Acquired) {
    raise_lock_failure(w, "TokenChannel mutex poisoned");
    return Got::Error;
  }
  // Starting from Error means that a break on a pending signal reports failure.
  Got got = Got::Error;
  std::string fault;
  try {
    for (;;) {
      quarn::StreamEvent ev;
      quarn::RecvStatus st = quarn::RecvStatus::Closed;
      // Once a terminal event has been handed out, recv is skipped and st stays Closed, so every
      // later receive returns End without touching the receiver.
      if (!c.ended) {
        Py_BEGIN_ALLOW_THREADS
        st = c.rx.recv_for(std::chrono::milliseconds(50), ev);
        Py_END_ALLOW_THREADS
      }
      // The 50 ms slice bounds how long Ctrl-C waits before Python sees it; a timeout with no
      // signal simply waits again.
      if (st == quarn::RecvStatus::Timeout) {
        if (PyErr_CheckSignals() < 0) break;  // got stays Error, exception set
        continue;
      }
      if (st == quarn::RecvStatus::Closed) {
        got = Got::End;
      } else if (ev.kind == quarn::StreamEvent::Kind::Piece) {
        text = std::move(ev.text);
        got = Got::Piece;
      } else {
        // Finished and Failure are terminal: setting ended makes later calls report End instead of
        // reading again.
        c.ended = true;
        if (ev.kind == quarn::StreamEvent::Kind::Failure) {
          text = std::move(ev.text);
          got = Got::Failure;
        } else {
          got = Got::End;
        }
      }
      // Every outcome other than a timeout leaves the loop after a single event.
      break;
    }
  } catch (...) {
    // A C++ exception becomes text, and poisoning the mutex makes every later receive on this
    // channel raise RuntimeError "TokenChannel mutex poisoned" through lock_released.
    fault = describe_current_exception();
    c.mu.poison();
  }
  // The mutex is unlocked on every path after it was acquired, including after poisoning, because
  // poison() alone does not release it.
  c.mu.unlock();
  if (!fault.empty()) {
    // If the panic type cannot be created, panic_exception leaves its own error set, so Error
    // still comes with an exception.
    if (PyObject* exc = panic_exception()) PyErr_SetString(exc, fault.c_str());
    return Got::Error;
  }
  return got;
}

// Returns null so callers can return it directly; if building the str fails, that error is raised
// instead of RuntimeError.
PyObject* raise_failure(const std::string& message) {
  PyObject* msg = from_utf8(message);
  if (msg != nullptr) {
    PyErr_SetObject(PyExc_RuntimeError, msg);
    Py_DECREF(msg);
  }
  return nullptr;
}

// For executor threads: each call yields one piece as str, or None once the stream is over.
PyObject* recv_sync(PyObject* self, PyObject*) {
  std::string text;
  switch (receive(self, text)) {
    case Got::Piece: return from_utf8(text);
    case Got::End: Py_RETURN_NONE;
    case Got::Failure: return raise_failure(text);
    case Got::Error: break;
  }
  return nullptr;
}

// End becomes StopAsyncIteration, which ends an async for loop, so this method never returns None.
PyObject* recv_or_stop(PyObject* self, PyObject*) {
  std::string text;
  switch (receive(self, text)) {
    case Got::Piece: return from_utf8(text);
    case Got::End: PyErr_SetString(PyExc_StopAsyncIteration, "stream exhausted"); return nullptr;
    case Got::Failure: return raise_failure(text);
    case Got::Error: break;
  }
  return nullptr;
}

PyObject* channel_next(PyObject* self) {
  std::string text;
  switch (receive(self, text)) {
    case Got::Piece: return from_utf8(text);
    // A tp_iternext that returns null with no exception set is how CPython signals StopIteration.
    case Got::End: return nullptr;  // StopIteration
    case Got::Failure: return raise_failure(text);
    case Got::Error: break;
  }
  return nullptr;
}

// The channel is its own iterator, so a second loop continues where the first one stopped.
PyObject* channel_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// close does not take mu, so it can be called while another thread is blocked in receive.
PyObject* channel_close(PyObject* self, PyObject*) {
  impl(self).rx.close();
  Py_RETURN_NONE;
}

// The StreamResult is shared with its producer and read under its own mutex; the result is None
// when there is no result object or nothing has been stored yet.
PyObject* channel_result(PyObject* self, PyObject*) {
  const std::shared_ptr<StreamResult>& r = impl(self).result;
  if (!r) Py_RETURN_NONE;
  std::lock_guard<std::mutex> l(r->m);
  if (!r->set) Py_RETURN_NONE;
  const auto& names = r->names;
  // Token ids that are missing from names are shown as "<unk>".
  return completion_object(r->completion, r->with_logprobs, [&names](uint32_t id) {
    auto it = names.find(id);
    return it == names.end() ? std::string("<unk>") : it->second;
  });
}

PyObject* channel_enter(PyObject* self, PyObject*) {
  Py_INCREF(self);
  return self;
}

PyObject* channel_exit(PyObject* self, PyObject*) {
  impl(self).rx.close();
  // Closes whether or not the block raised, and returns False so that an exception from the with
  // block still propagates.
  Py_RETURN_FALSE;
}

// The "name($self)\n--\n\n" head of each docstring is CPython's text-signature form, which inspect
// uses for the signature.
PyMethodDef kMethods[] = {
    {"recv_sync", recv_sync, METH_NOARGS,
     "recv_sync($self)\n--\n\n"
     "Block the calling OS thread until the next token is available.\n\n"
     "The interpreter lock is released while waiting, so other Python threads\n"
     "keep running; call it from a thread-pool executor to use it from asyncio.\n\n"
     "Returns\n-------\nstr or None\n"
     "    The next decoded token string, or None when generation is done.\n\n"
     "Raises\n------\nRuntimeError\n    If the generator met an internal error.\n"},
    {"recv_or_stop", recv_or_stop, METH_NOARGS,
     "recv_or_stop($self)\n--\n\n"
     "Like ``recv_sync()``, but raise StopAsyncIteration where ``recv_sync()``\n"
     "would return None. The ``astream()`` async generator uses it.\n\n"
     "Returns\n-------\nstr\n    The next decoded token string.\n\n"
     "Raises\n------\nStopAsyncIteration\n    When the stream is finished (\"stream exhausted\").\n"
     "RuntimeError\n    If the generator met an internal error.\n"},
    {"close", channel_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Stop the generation at its next token and drop the pieces not yet read.\n"
     "Later receives report the end of the stream. Closing twice is harmless.\n"},
    {"result", channel_result, METH_NOARGS,
     "result($self)\n--\n\n"
     "Once the stream has ended by itself: the generation's ``Completion``\n"
     "(text, finish reason, token counts and, when the config asked for them,\n"
     "log-probabilities). None before the end, or when it failed.\n"},
    {"__enter__", channel_enter, METH_NOARGS, "__enter__($self)\n--\n\nReturn the channel itself.\n"},
    {"__exit__", channel_exit, METH_VARARGS, "__exit__($self, *exc_info)\n--\n\nClose the channel.\n"},
    {nullptr, nullptr, 0, nullptr},
};

const char kDoc[] =
    "Async-friendly token stream returned by ``Engine._stream_channel()``.\n"
    "\n"
    "The generation runs on a background thread and hands its pieces over\n"
    "through a bounded buffer of 32 events. Consume it with ``recv_sync()``\n"
    "from a thread-pool executor, by iterating over it, or through the public\n"
    "package's ``astream()`` async generator:\n"
    "\n"
    "    async for piece in quarn.astream(engine, \"prompt\"):\n"
    "        print(piece, end=\"\", flush=True)\n"
    "\n"
    "Closing the channel (``close()``, leaving a ``with`` block, or dropping\n"
    "the last reference) stops the generation at its next token. Read or\n"
    "close a channel before the next call on the same engine: the engine\n"
    "stays busy until its stream has been consumed or closed.\n";

// tp_new is no_constructor, so Python cannot create channels itself; only new_token_channel builds
// them, with impl filled in.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(channel_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(channel_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(channel_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(channel_next)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

// The flags omit Py_TPFLAGS_HAVE_GC, so channels take no part in cycle collection.
PyType_Spec kSpec = {"_quarn.PyTokenChannel", sizeof(ChannelObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

// --- test producer ----------------------------------------------------------

// _test_channel(pieces, fail=None, hold=False): a channel fed by a
// background thread that sends each piece (waiting while the channel is
// full), then Finished, or Failure(fail) when `fail` is given. It stops early
// when the channel is closed. With `hold` it sends nothing until the channel
// is closed (a producer that never delivers). Lets the tests exercise the
// channel without a model.
PyObject* test_channel(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"pieces", "fail", "hold", nullptr};
  PyObject *pieces_obj = nullptr, *fail_obj = Py_None;
  int hold = 0;
  // The "p" format takes hold by truthiness; fail stays Py_None when it is not given.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Op:_test_channel", const_cast<char**>(kwlist), &pieces_obj,
                                   &fail_obj, &hold)) {
    return nullptr;
  }
  std::vector<std::string> pieces;
  // Arguments are converted before the channel exists, so a bad argument starts nothing.
  if (!to_str_list(pieces_obj, "argument", "pieces", pieces)) return nullptr;
  std::optional<std::string> fail;
  if (fail_obj != Py_None) {
    std::string f;
    if (!to_utf8(fail_obj, "argument", "fail", f)) return nullptr;
    fail = std::move(f);
  }
  auto [tx, rx] = quarn::make_stream_channel();
  PyObject* channel = new_token_channel(std::move(rx));
  if (channel == nullptr) return nullptr;
  // The cancel action lets drain_work(cancel=true) stop this producer at interpreter shutdown.
  uint64_t cancel_id = register_cancel([h = tx.cancel_handle()] { h.cancel(); });
  try {
    // The scope counts as running before the thread exists, so _wait_idle cannot report idle in
    // the gap; it is moved into the thread, and if the thread fails to start, its destructor ends
    // the registration.
    WorkScope scope;
    std::thread([tx = std::move(tx), pieces = std::move(pieces), fail = std::move(fail), cancel_id, hold,
                 scope = std::move(scope)]() mutable {
      while (hold && !tx.receiver_closed()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      bool open = true;
      for (auto& p : pieces) {
        // A failed send means the receiver is closed: stop, and skip the terminal event.
        if (!(open = tx.send(quarn::StreamEvent::piece(std::move(p))))) break;
      }
      // At most one terminal event follows the pieces: Failure when fail was given, otherwise
      // Finished.
      if (open) tx.send(fail ? quarn::StreamEvent::failure(*fail) : quarn::StreamEvent::finished());
      tx.close();
      unregister_cancel(cancel_id);
      pieces.clear();
      // The scope ends last, so _wait_idle reports idle only after the thread has closed the
      // sender, unregistered itself and freed its pieces.
      scope.end();
    }).detach();
  } catch (...) {
    // Undo the registration and drop the channel; its dealloc deletes the receiver.
    unregister_cancel(cancel_id);
    Py_DECREF(channel);
    PyErr_SetString(PyExc_RuntimeError, ("cannot start a thread: " + describe_current_exception()).c_str());
    return nullptr;
  }
  return channel;
}

// _wait_idle(timeout): waits (without the interpreter lock) until no
// background generation is running; True when that happened in time.
PyObject* wait_idle(PyObject*, PyObject* arg) {
  // PyFloat_AsDouble also accepts int and objects with __float__; -1.0 is an error only when an
  // exception is pending.
  double secs = PyFloat_AsDouble(arg);
  if (secs == -1.0 && PyErr_Occurred()) return nullptr;
  bool idle;
  Py_BEGIN_ALLOW_THREADS
  idle = drain_work(std::chrono::milliseconds(static_cast<int64_t>(secs * 1000)), false);
  Py_END_ALLOW_THREADS
  return PyBool_FromLong(idle);
}

PyMethodDef kFunctions[] = {
    {"_test_channel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(test_channel)),
     METH_VARARGS | METH_KEYWORDS,
     "_test_channel(pieces, fail=None, hold=False)\n--\n\nA TokenChannel fed with the given pieces (for tests).\n"},
    {"_wait_idle", wait_idle, METH_O,
     "_wait_idle(timeout)\n--\n\nWait until no background generation runs; True if none is left.\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The type is cached after the first success; if make_type fails, type stays null and the next
// call tries again.
PyTypeObject* channel_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = make_type(&kSpec);
  return reinterpret_cast<PyTypeObject*>(type);
}

// A channel built this way has no result object, so result() returns None.
PyObject* new_token_channel(quarn::StreamReceiver&& rx) { return new_token_channel(std::move(rx), nullptr); }

PyObject* new_token_channel(quarn::StreamReceiver&& rx, std::shared_ptr<StreamResult> result) {
  PyTypeObject* type = channel_type();
  if (type == nullptr) return nullptr;
  PyObject* self = alloc_instance(type);
  if (self == nullptr) return nullptr;
  auto* c = reinterpret_cast<ChannelObject*>(self);
  // nothrow new turns an allocation failure into MemoryError instead of a C++ exception crossing
  // into Python.
  c->impl = new (std::nothrow) ChannelImpl;
  if (c->impl == nullptr) {
    // PyType_GenericAlloc zero-fills, so impl is null here and the delete in channel_dealloc does
    // nothing.
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  c->impl->rx = std::move(rx);
  c->impl->result = std::move(result);
  return self;
}

// Adds _test_channel and _wait_idle to the module.
int add_channel_functions(PyObject* module) { return PyModule_AddFunctions(module, kFunctions); }

}  // namespace quarn::py
