/*
 * Checks the ChaCha code against published vectors and against itself. The block function is
 * tested on the RFC state builder's output. Zero-key streams from generators of 8, 12 and 20
 * rounds are compared with published streams. The generator's words are matched block by block to
 * chacha_block over counters 0 to 2 with a zero nonce, which matches its zero stream id. Further
 * tests cover next_u64's word order, words_used, and two entropy-seeded generators that must
 * differ.
 */
#include "sampler/chacha.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarn {
namespace {

std::vector<uint32_t> words_from_hex(const std::string& hex) {
  std::vector<uint32_t> w;
  // Each 8 hex digits make one word, first pair lowest, so "01020304" becomes 0x04030201. A
  // trailing partial group is ignored.
  for (size_t i = 0; i + 8 <= hex.size(); i += 8) {
    uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= uint32_t(std::stoul(hex.substr(i + 2 * b, 2), nullptr, 16)) << (8 * b);
    w.push_back(v);
  }
  return w;
}

template <int R>
std::vector<uint32_t> stream(const ChaCha12Rng::Seed& seed, size_t n) {
  ChaChaRng<R> rng(seed);
  std::vector<uint32_t> out(n);
  for (auto& w : out) w = rng.next_u32();
  return out;
}

// RFC 8439, section 2.3.2: the block function test vector (20 rounds).
TEST(ChaCha, BlockFunctionMatchesRfc8439) {
  std::array<uint8_t, 32> key;
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
  const std::array<uint8_t, 12> nonce = {0, 0, 0, 0x09, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  const auto in = chacha_state_rfc8439(key, 1, nonce);
  uint32_t out[16];
  chacha_block(in.data(), 20, out);
  const uint32_t want[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                             0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                             0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

// All-zero key and nonce, block counter from 0: the published key streams for
// 20 rounds (RFC 8439 appendix A.1, test vector 1, and its second block), 12
// rounds and 8 rounds.
TEST(ChaCha, ZeroKeyStreams) {
  const ChaCha12Rng::Seed zero{};
  // Thirty-two words span two blocks, covering counters 0 and 1.
  EXPECT_EQ(stream<20>(zero, 32),
            words_from_hex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                           "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"
                           "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
                           "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"));
  EXPECT_EQ(stream<12>(zero, 16),
            words_from_hex("9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
                           "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"));
  EXPECT_EQ(stream<8>(zero, 16),
            words_from_hex("3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
                           "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"));
}

TEST(ChaCha, GeneratorIsTheBlockFunctionOverConsecutiveCounters) {
  ChaCha12Rng::Seed seed;
  for (int i = 0; i < 32; ++i) seed[i] = uint8_t(7 * i + 3);
  const auto got = stream<12>(seed, 48);
  for (uint32_t counter = 0; counter < 3; ++counter) {
    // The seed doubles as the RFC key, and {} gives an all-zero nonce.
    const auto in = chacha_state_rfc8439(seed, counter, {});
    uint32_t out[16];
    chacha_block(in.data(), 12, out);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(got[counter * 16 + i], out[i]);
  }
}

TEST(ChaCha, U64IsTwoWordsLowFirstAndPositionCounts) {
  ChaCha12Rng::Seed seed{};
  seed[0] = 1;
  ChaCha12Rng a(seed), b(seed);
  // words_used is counter_ * 16 - (16 - index_): 0 * 16 - 0 = 0 at start, and 16 - 14 = 2 after
  // two words.
  EXPECT_EQ(a.words_used(), 0u);
  const uint64_t lo = b.next_u32(), hi = b.next_u32();
  EXPECT_EQ(a.next_u64(), lo | (hi << 32));
  EXPECT_EQ(a.words_used(), 2u);
  for (int i = 0; i < 20; ++i) a.next_u32();
  EXPECT_EQ(a.words_used(), 22u);
}

TEST(ChaCha, EntropySeedsDiffer) {
  auto a = ChaCha12Rng::from_entropy();
  auto b = ChaCha12Rng::from_entropy();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // The seeds are independent 256-bit draws, so equal first outputs would be a chance collision.
  EXPECT_NE(a->next_u64(), b->next_u64());
}

}  // namespace
}  // namespace quarn
