/*
 * Implements the ChaCha block function and a counter-mode generator built on it. A generator holds
 * the key from its seed, a 64-bit block counter and one buffered output block. next_u32 hands out
 * buffered words and calls refill once all 16 are used; refill rebuilds the input from the
 * constants, key and counter, runs chacha_block and advances the counter. from_entropy fills a
 * seed from getrandom and uses the seed constructor. Instantiating three round counts here
 * satisfies the header's extern templates.
 */
#include "sampler/chacha.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quarn {

namespace {

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"

// c must be 1..31, since 0 would shift by 32; the callers use 16, 12, 8 and 7.
inline uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

inline void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void chacha_block(const uint32_t in[16], int rounds, uint32_t out[16]) {
  uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  // Each pass is two rounds: four column quarter-rounds, then four diagonal ones.
  for (int r = 0; r < rounds; r += 2) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  // The input is added back word by word, wrapping mod 2^32.
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

std::array<uint32_t, 16> chacha_state_rfc8439(const std::array<uint8_t, 32>& key, uint32_t counter,
                                              const std::array<uint8_t, 12>& nonce) {
  std::array<uint32_t, 16> s{};
  for (int i = 0; i < 4; ++i) s[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) s[4 + i] = load_le32(key.data() + 4 * i);
  s[12] = counter;
  for (int i = 0; i < 3; ++i) s[13 + i] = load_le32(nonce.data() + 4 * i);
  return s;
}

template <int Rounds>
ChaChaRng<Rounds>::ChaChaRng(const Seed& seed) {
  // Seed bytes are read as little-endian key words.
  for (int i = 0; i < 8; ++i) key_[i] = load_le32(seed.data() + 4 * i);
}

template <int Rounds>
Result<ChaChaRng<Rounds>> ChaChaRng<Rounds>::from_entropy() {
  Seed seed;
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so reading continues until the seed is full.
  while (got < seed.size()) {
    ssize_t n = getrandom(seed.data() + got, seed.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("from_entropy failed: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return ChaChaRng(seed);
}

template <int Rounds>
void ChaChaRng<Rounds>::refill() {
  uint32_t in[16];
  for (int i = 0; i < 4; ++i) in[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) in[4 + i] = key_[i];
  // The 64-bit counter is split low word first over state words 12 and 13.
  in[12] = static_cast<uint32_t>(counter_);
  in[13] = static_cast<uint32_t>(counter_ >> 32);
  in[14] = 0;
  in[15] = 0;
  chacha_block(in, Rounds, block_);
  ++counter_;
  index_ = 0;
}

template <int Rounds>
uint32_t ChaChaRng<Rounds>::next_u32() {
  // index_ starts at 16, so the first call computes block 0.
  if (index_ >= 16) refill();
  return block_[index_++];
}

template <int Rounds>
uint64_t ChaChaRng<Rounds>::next_u64() {
  const uint64_t lo = next_u32();
  const uint64_t hi = next_u32();
  return lo | (hi << 32);
}

template class ChaChaRng<8>;
template class ChaChaRng<12>;
template class ChaChaRng<20>;

}  // namespace quarn
