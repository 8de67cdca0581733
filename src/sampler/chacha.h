// ChaCha stream generator (D. J. Bernstein's ChaCha with a 256-bit key).
//
// The generator runs the block function with a 64-bit block counter in state
// words 12-13 (starting at 0) and a zero 64-bit stream id in words 14-15, and
// hands out the key stream as consecutive little-endian 32-bit words. For
// counters below 2^32 this is the RFC 8439 layout with an all-zero nonce.
#pragma once

#include <array>
#include <cstdint>

#include "util/result.h"

namespace quarn {

// One ChaCha block: `rounds` rounds (even) over the 16-word input state, plus
// the input (the feed-forward). Exposed for tests against published vectors.
void chacha_block(const uint32_t in[16], int rounds, uint32_t out[16]);

// The 16-word input state for a 256-bit key, a 32-bit block counter and a
// 96-bit nonce, as RFC 8439 lays it out.
std::array<uint32_t, 16> chacha_state_rfc8439(const std::array<uint8_t, 32>& key, uint32_t counter,
                                              const std::array<uint8_t, 12>& nonce);

template <int Rounds>
class ChaChaRng {
 public:
  using Seed = std::array<uint8_t, 32>;

  // Keyed with the 32 seed bytes; the same seed gives the same stream.
  explicit ChaChaRng(const Seed& seed);

  // Keyed with 32 bytes from the kernel's entropy source (getrandom).
  // Fails with "from_entropy failed: {error}".
  static Result<ChaChaRng> from_entropy();

  uint32_t next_u32();
  uint64_t next_u64();  // low word first

  // Position in the key stream, in 32-bit words.
  uint64_t words_used() const { return counter_ * 16 - (16 - index_); }

 private:
  void refill();

  uint32_t key_[8];
  uint64_t counter_ = 0;  // next block to compute
  uint32_t block_[16];
  unsigned index_ = 16;  // next unread word of block_
};

using ChaCha12Rng = ChaChaRng<12>;
using ChaCha20Rng = ChaChaRng<20>;

extern template class ChaChaRng<8>;
extern template class ChaChaRng<12>;
extern template class ChaChaRng<20>;

}  // namespace quarn
