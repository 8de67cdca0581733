#include "inference_step/stream_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tokenizer/utf8.h"
#include "tokenizer/utf8_cases.h"

namespace quarn {
namespace {

struct Fed {
  std::vector<std::string> pieces;
  std::string joined;
  bool stopped = false;
};

// Pushes the tokens, then ends with finish() (the model ended the text) or
// finish_cut() (max_tokens cut it).
Fed feed(const std::vector<std::string>& tokens, std::vector<std::string> stops = {}, bool cut = false) {
  StreamText st(std::move(stops));
  Fed r;
  for (const auto& t : tokens) {
    r.pieces.push_back(st.push(t));
    if (st.stopped()) break;
  }
  r.stopped = st.stopped();
  r.pieces.push_back(cut ? st.finish_cut() : st.finish());
  for (const auto& p : r.pieces) r.joined += p;
  EXPECT_EQ(r.joined, std::string(st.text()));
  return r;
}

TEST(StreamText, CharactersSplitAcrossTokensComeOutWhole) {
  // "é" = C3 A9, "日" = E6 97 A5, "🙂" = F0 9F 99 82
  Fed r = feed({"a\xC3", "\xA9", "\xE6\x97", "\xA5", "\xF0", "\x9F\x99", "\x82!"});
  EXPECT_EQ(r.pieces, (std::vector<std::string>{"a", "\xC3\xA9", "", "\xE6\x97\xA5", "", "", "\xF0\x9F\x99\x82!", ""}));
}

TEST(StreamText, InvalidBytesMatchWholeTextDecoding) {
  const std::vector<std::vector<std::string>> cases = {
      {"\xE2\x82", "A"},             // unfinished character, then ASCII
      {"\xFF", "\x80", "x"},          // bytes that never start a character
      {"\xED", "\xA0\x80"},           // surrogate: not a character
      {"\xF0\x9F", "\x99"},           // cut off at the end of the stream
      {"\xC3", "\xC3\xA9"},           // a lead byte followed by another character
  };
  for (const auto& tokens : cases) {
    std::string bytes;
    for (const auto& t : tokens) bytes += t;
    EXPECT_EQ(feed(tokens).joined, tok::utf8_lossy(bytes));
  }
}

// Invalid bytes become U+FFFD as Python's decoder makes them, whether they
// come one byte per token or all in one token. When the generation was cut,
// an unfinished last character is left out instead.
TEST(StreamText, InvalidAndUnfinishedBytesDecodeLikePython) {
  for (const auto& c : testing::invalid_utf8_cases()) {
    std::vector<std::string> per_byte;
    for (char b : c.bytes) per_byte.emplace_back(1, b);
    for (const auto& tokens : {per_byte, std::vector<std::string>{c.bytes}}) {
      EXPECT_EQ(feed(tokens).joined, c.text) << ::testing::PrintToString(c.bytes);
      EXPECT_EQ(feed(tokens, {}, /*cut=*/true).joined, c.cut_text) << ::testing::PrintToString(c.bytes);
    }
  }
}

TEST(StreamText, ACutReleasesHeldBackTextButNotAnUnfinishedCharacter) {
  // "wo" might have begun "world": held back, then released by the cut;
  // the unfinished emoji after it is left out.
  Fed r = feed({"hello wo", "\xF0\x9F"}, {"world"}, /*cut=*/true);
  EXPECT_EQ(r.pieces, (std::vector<std::string>{"hello ", "", "wo"}));
  EXPECT_FALSE(r.stopped);
  // The same end without a cut: the unfinished character is U+FFFD.
  EXPECT_EQ(feed({"hello wo", "\xF0\x9F"}, {"world"}).joined, "hello wo\xEF\xBF\xBD");
  // Nothing after a stop string, cut or not.
  EXPECT_EQ(feed({"a world", "\xC3"}, {"world"}, /*cut=*/true).joined, "a ");
}

TEST(StreamText, StopStringEndsTheTextBeforeIt) {
  Fed r = feed({"Hello", " wo", "rld", "!"}, {"world"});
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.joined, "Hello ");
  // what might begin the stop string is held back, then released
  r = feed({"a wo", "nderful"}, {"world"});
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.pieces, (std::vector<std::string>{"a ", "wonderful", ""}));
}

TEST(StreamText, EarliestOfSeveralStopStringsWins) {
  EXPECT_EQ(feed({"abc", "def"}, {"ef", "cd", ""}).joined, "ab");
  EXPECT_EQ(feed({"xyz"}, {"yz", "x"}).joined, "");
  EXPECT_EQ(feed({"ab", "c"}, {"abd"}).joined, "abc");  // a held prefix that did not match
}

TEST(StreamText, StopStringOverAMultiByteCharacter) {
  Fed r = feed({"na\xC3", "\xAFve"}, {"\xC3\xAFv"});
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.joined, "na");
}

// Random byte tokens (fragments of multi-byte characters and stray bytes
// included): the pieces always join to the whole text decoded at once, cut
// before the first stop string.
TEST(StreamText, PiecesJoinToTheDecodedText) {
  const std::vector<std::string> atoms = {"a", "b", " ", "\xC3", "\xA9", "\xE6\x97", "\xA5", "\xF0\x9F", "\x99\x82",
                                          "\xFF", "ab", "\xC3\xA9" "b"};
  const std::vector<std::string> stops = {"ba", "\xC3\xA9 ", "bb b"};
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<std::string> tokens(rng() % 12);
    std::string bytes;
    for (auto& t : tokens) {
      for (int n = 1 + rng() % 3; n > 0; --n) t += atoms[rng() % atoms.size()];
      bytes += t;
    }
    std::vector<std::string> use;
    for (const auto& s : stops)
      if (rng() % 2) use.push_back(s);
    std::string expected = tok::utf8_lossy(bytes);
    size_t cut = std::string::npos;
    for (const auto& s : use) cut = std::min(cut, expected.find(s));
    if (cut != std::string::npos) expected.resize(cut);
    Fed r = feed(tokens, use);
    ASSERT_EQ(r.joined, expected) << "iteration " << iter;
    ASSERT_EQ(r.stopped, cut != std::string::npos) << "iteration " << iter;
  }
}

}  // namespace
}  // namespace quarn
