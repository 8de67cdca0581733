// A bounded channel of generation events between one producer (the thread
// that runs a generation) and one consumer (a Python TokenChannel).
//
//   auto [tx, rx] = make_stream_channel();      // room for 32 events
//   producer:  if (!tx.send(StreamEvent::piece(p))) stop;   // waits while full
//              tx.send(StreamEvent::finished());  tx.close();
//   consumer:  while (auto ev = rx.recv()) { ... }           // nullopt: closed and drained
//
// Either end may close at any time, from any thread:
// - closing the sender (or destroying it) lets the consumer drain what is
//   queued, then every receive reports the closed channel;
// - closing the receiver (or destroying it) drops what is queued, wakes a
//   producer waiting for room, and makes every later send fail, so the
//   producer stops at its next piece. It also wakes a receive that is
//   blocked on the same receiver in another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quarn {

struct StreamEvent {
  enum class Kind : uint8_t {
    Piece,     // one decoded generated token; `text` holds it
    Finished,  // normal end of generation
    Failure,   // generation ended with an error; `text` holds its display text
  };
  Kind kind = Kind::Finished;
  std::string text;

  static StreamEvent piece(std::string t) { return {Kind::Piece, std::move(t)}; }
  static StreamEvent finished() { return {Kind::Finished, {}}; }
  static StreamEvent failure(std::string message) { return {Kind::Failure, std::move(message)}; }

  bool is_end() const { return kind != Kind::Piece; }
};

inline constexpr std::size_t kStreamCapacity = 32;

namespace stream_detail {

struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex m;
  std::condition_variable readable;  // an event arrived, or an end closed
  std::condition_variable writable;  // room appeared, or the receiver closed
  std::deque<StreamEvent> queue;
  std::size_t capacity;
  bool sender_closed = false;
  bool receiver_closed = false;

  // Marks the receiving end closed and drops the queue.
  void close_receiver() {
    std::deque<StreamEvent> dropped;
    {
      std::lock_guard<std::mutex> l(m);
      receiver_closed = true;
      dropped.swap(queue);
    }
    writable.notify_all();
    readable.notify_all();
  }
};

}  // namespace stream_detail

// Outcome of a receive that may give up waiting.
enum class RecvStatus { Event, Closed, Timeout };

// Lets a third party (shutdown, cancellation) close a channel it does not
// own. Holds the channel weakly: cancelling a channel that is gone is a no-op.
class StreamCancel {
 public:
  StreamCancel() = default;
  explicit StreamCancel(std::weak_ptr<stream_detail::Shared> s) : s_(std::move(s)) {}
  // Same effect as closing the receiving end.
  void cancel() const {
    if (auto s = s_.lock()) s->close_receiver();
  }

 private:
  std::weak_ptr<stream_detail::Shared> s_;
};

class StreamSender {
 public:
  StreamSender() = default;
  explicit StreamSender(std::shared_ptr<stream_detail::Shared> s) : s_(std::move(s)) {}
  StreamSender(StreamSender&&) noexcept = default;
  StreamSender& operator=(StreamSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;
  ~StreamSender() { close(); }

  // Queues the event, waiting while the channel is full. Returns false (and
  // drops the event) when the receiving end is closed or this end is.
  bool send(StreamEvent ev) {
    if (!s_) return false;
    {
      std::unique_lock<std::mutex> l(s_->m);
      s_->writable.wait(l, [&] { return s_->receiver_closed || s_->queue.size() < s_->capacity; });
      if (s_->receiver_closed || s_->sender_closed) return false;
      s_->queue.push_back(std::move(ev));
    }
    s_->readable.notify_one();
    return true;
  }

  // Never waits: false when the channel is full or closed.
  bool try_send(StreamEvent ev) {
    if (!s_) return false;
    {
      std::lock_guard<std::mutex> l(s_->m);
      if (s_->receiver_closed || s_->sender_closed || s_->queue.size() >= s_->capacity) return false;
      s_->queue.push_back(std::move(ev));
    }
    s_->readable.notify_one();
    return true;
  }

  // True once nobody will read what is sent.
  bool receiver_closed() const {
    if (!s_) return true;
    std::lock_guard<std::mutex> l(s_->m);
    return s_->receiver_closed;
  }

  StreamCancel cancel_handle() const { return StreamCancel(s_); }

  // Ends the stream; the consumer drains what is queued. Idempotent.
  void close() {
    if (!s_) return;
    {
      std::lock_guard<std::mutex> l(s_->m);
      s_->sender_closed = true;
    }
    s_->readable.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<stream_detail::Shared> s_;
};

class StreamReceiver {
 public:
  StreamReceiver() = default;
  explicit StreamReceiver(std::shared_ptr<stream_detail::Shared> s) : s_(std::move(s)) {}
  StreamReceiver(StreamReceiver&&) noexcept = default;
  StreamReceiver& operator=(StreamReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  StreamReceiver(const StreamReceiver&) = delete;
  StreamReceiver& operator=(const StreamReceiver&) = delete;
  ~StreamReceiver() { close(); }

  // Blocks for the next event; nullopt once the channel is closed and empty.
  std::optional<StreamEvent> recv() {
    StreamEvent ev;
    if (wait(nullptr, ev) == RecvStatus::Event) return ev;
    return std::nullopt;
  }

  // Like recv() but gives up after `timeout` with RecvStatus::Timeout.
  RecvStatus recv_for(std::chrono::nanoseconds timeout, StreamEvent& out) { return wait(&timeout, out); }

  // Never waits.
  RecvStatus try_recv(StreamEvent& out) {
    std::chrono::nanoseconds zero{0};
    return wait(&zero, out);
  }

  // Drops what is queued and tells the producer to stop. Safe to call while
  // another thread is blocked in recv() on this receiver. Idempotent.
  void close() {
    if (s_) s_->close_receiver();
  }

  bool closed() const {
    if (!s_) return true;
    std::lock_guard<std::mutex> l(s_->m);
    return s_->receiver_closed;
  }

 private:
  RecvStatus wait(const std::chrono::nanoseconds* timeout, StreamEvent& out) {
    if (!s_) return RecvStatus::Closed;
    std::unique_lock<std::mutex> l(s_->m);
    auto ready = [&] { return !s_->queue.empty() || s_->sender_closed || s_->receiver_closed; };
    if (timeout == nullptr) {
      s_->readable.wait(l, ready);
    } else if (!s_->readable.wait_for(l, *timeout, ready)) {
      return RecvStatus::Timeout;
    }
    if (s_->receiver_closed || s_->queue.empty()) return RecvStatus::Closed;
    out = std::move(s_->queue.front());
    s_->queue.pop_front();
    l.unlock();
    s_->writable.notify_one();
    return RecvStatus::Event;
  }

  std::shared_ptr<stream_detail::Shared> s_;
};

inline std::pair<StreamSender, StreamReceiver> make_stream_channel(std::size_t capacity = kStreamCapacity) {
  auto s = std::make_shared<stream_detail::Shared>(capacity);
  return {StreamSender(s), StreamReceiver(s)};
}

}  // namespace quarn
