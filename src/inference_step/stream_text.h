// The text a generation hands out piece by piece.
//
// Tokens carry raw bytes: a character may be split across tokens, and a stop
// string may span several. StreamText turns each token's bytes into the part
// of the text that has become final, so that the pieces joined are exactly
// the call's result:
// - only whole characters are released; a character split across tokens comes
//   out with the token that completes it (invalid bytes become U+FFFD, as in
//   Tokenizer::decode);
// - text that may still turn out to be the start of a stop string is held
//   back; when a stop string is reached, the text ends before it.
//
//   StreamText st(call.stop_strings);
//   for each generated id:  send(st.push(tok.token_bytes(id)));  if (st.stopped()) break;
//   at the end:             send(st.finish());   // st.text() is the call's result
//   cut by max_tokens:      send(st.finish_cut());
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn {

class StreamText {
 public:
  explicit StreamText(std::vector<std::string> stop_strings = {});

  // Adds one token's bytes; returns the text that became final (often empty
  // while a character or a possible stop string is unfinished). Returns ""
  // once stopped().
  std::string push(std::string_view token_bytes);

  // After the last token: the rest of the text. An unfinished character at
  // the end becomes U+FFFD. Returns "" once stopped() was reported by push().
  std::string finish();

  // After the last token when the generation was cut short (max_tokens or
  // the context window), not ended by the model: like finish(), except that
  // a character left unfinished at the end is left out of the text rather
  // than becoming U+FFFD -- the bytes that would have completed it were never
  // generated.
  std::string finish_cut();

  // A stop string has been reached; the text ends before it.
  bool stopped() const { return stopped_; }

  // The whole text released so far (after finish(): the call's result).
  std::string_view text() const { return std::string_view(decoded_).substr(0, emitted_); }

 private:
  // Appends lossy-decoded bytes to decoded_, then releases what is final.
  std::string release(size_t search_from);

  std::vector<std::string> stops_;
  size_t longest_stop_ = 0;
  std::string decoded_;   // valid UTF-8 of every complete character so far
  std::string pending_;   // bytes of a character that is not complete yet
  size_t emitted_ = 0;    // bytes of decoded_ handed out
  bool stopped_ = false;
  bool finished_ = false;
};

}  // namespace quarn
