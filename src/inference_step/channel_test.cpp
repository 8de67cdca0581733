/*
 * Tests the bounded channel between one producer and one consumer: ordering while the producer
 * waits for room, sends that never wait, each end's close waking the other end, closing by
 * dropping a handle or through a cancel handle, and timed receives. Tests that run a producer
 * thread move the sender into it, so the sender closes when that thread's lambda is destroyed.
 */
#include "inference_step/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace {

// Renders each event as text (pieces as they are, end events as tags) and blocks until recv()
// reports the channel closed and drained.
std::vector<std::string> drain(StreamReceiver& rx) {
  std::vector<std::string> out;
  while (auto ev = rx.recv()) {
    out.push_back(ev->kind == StreamEvent::Kind::Piece ? ev->text
                  : ev->kind == StreamEvent::Kind::Finished ? "<finished>"
                                                            : "<failure:" + ev->text + ">");
  }
  return out;
}

TEST(StreamChannel, ProducerWaitsForRoomAndEverythingArrivesInOrder) {
  // Capacity 4 against 100 pieces makes the producer wait for room many times.
  auto [tx, rx] = make_stream_channel(4);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(StreamEvent::piece(std::to_string(i))));
    // A failure event does not close the channel; destroying the lambda's sender does, which is
    // what ends drain().
    tx.send(StreamEvent::failure("bad step"));
  });
  std::vector<std::string> got = drain(rx);
  producer.join();
  ASSERT_EQ(got.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(got.back(), "<failure:bad step>");
}

TEST(StreamChannel, TrySendNeverWaits) {
  auto [tx, rx] = make_stream_channel(2);
  EXPECT_TRUE(tx.try_send(StreamEvent::piece("a")));
  EXPECT_TRUE(tx.try_send(StreamEvent::piece("b")));
  // Two events already fill capacity 2, so this send fails at once.
  EXPECT_FALSE(tx.try_send(StreamEvent::finished()));
  tx.close();
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(rx.recv().has_value());  // stays closed
}

TEST(StreamChannel, ClosingTheReceiverStopsAWaitingProducer) {
  auto [tx, rx] = make_stream_channel(1);
  int sent = 0;
  std::thread producer([&sent, tx = std::move(tx)]() mutable {
    while (tx.send(StreamEvent::piece("x"))) ++sent;
    EXPECT_TRUE(tx.receiver_closed());
  });
  // With capacity 1, the producer refills the slot and then blocks in send() until close() wakes
  // it.
  ASSERT_TRUE(rx.recv().has_value());
  rx.close();
  producer.join();  // would hang if the blocked send were not woken
  EXPECT_GE(sent, 1);
  StreamEvent ev;
  // The queue was dropped on close, so nothing is left to receive.
  EXPECT_EQ(rx.try_recv(ev), RecvStatus::Closed);  // queued events were dropped
}

TEST(StreamChannel, CloseWakesABlockedReceiver) {
  auto [tx, rx] = make_stream_channel();
  std::optional<StreamEvent> got = StreamEvent::piece("unset");
  std::thread consumer([&] { got = rx.recv(); });
  rx.close();
  consumer.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(tx.send(StreamEvent::piece("late")));
}

TEST(StreamChannel, DroppingEitherEndCloses) {
  {
    auto [tx, rx] = make_stream_channel();
    tx.send(StreamEvent::piece("a"));
    { StreamSender gone = std::move(tx); }
    EXPECT_EQ(drain(rx), std::vector<std::string>{"a"});
  }
  {
    auto [tx, rx] = make_stream_channel();
    StreamCancel cancel = tx.cancel_handle();
    { StreamReceiver gone = std::move(rx); }
    EXPECT_FALSE(tx.send(StreamEvent::piece("a")));
    cancel.cancel();  // harmless on a closed channel
  }
}

TEST(StreamChannel, TimedReceive) {
  auto [tx, rx] = make_stream_channel();
  StreamEvent ev;
  // Nothing is queued and the sender is open, so the wait runs out.
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1), ev), RecvStatus::Timeout);
  tx.send(StreamEvent::finished());
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1), ev), RecvStatus::Event);
  EXPECT_EQ(ev.kind, StreamEvent::Kind::Finished);
  StreamCancel cancel = tx.cancel_handle();
  // Cancelling closes the receiving end, so the next receive reports Closed even though the sender
  // is still open.
  cancel.cancel();
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1), ev), RecvStatus::Closed);
}

}  // namespace
}  // namespace quarn
