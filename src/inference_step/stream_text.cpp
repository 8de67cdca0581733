#include "inference_step/stream_text.h"

#include <algorithm>

#include "tokenizer/utf8.h"

namespace quarn {
namespace {

// Whether `s` is the start of a well-formed UTF-8 character that needs more
// bytes. Such a tail is held back: the next token may complete it.
bool incomplete_character(std::string_view s) {
  if (s.empty()) return false;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  unsigned char lead = b(0);
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (s.size() >= need) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = b(i);
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
  }
  return true;
}

}  // namespace

StreamText::StreamText(std::vector<std::string> stop_strings) {
  for (auto& s : stop_strings) {
    if (s.empty()) continue;
    longest_stop_ = std::max(longest_stop_, s.size());
    stops_.push_back(std::move(s));
  }
}

std::string StreamText::push(std::string_view token_bytes) {
  if (stopped_ || finished_) return {};
  pending_.append(token_bytes);
  size_t keep = 0;
  for (size_t k = std::min<size_t>(3, pending_.size()); k >= 1; --k) {
    if (incomplete_character(std::string_view(pending_).substr(pending_.size() - k))) {
      keep = k;
      break;
    }
  }
  const size_t before = decoded_.size();
  tok::append_utf8_lossy(decoded_, std::string_view(pending_).substr(0, pending_.size() - keep));
  pending_.erase(0, pending_.size() - keep);
  return release(before);
}

std::string StreamText::finish() {
  if (stopped_ || finished_) return {};
  finished_ = true;
  const size_t before = decoded_.size();
  tok::append_utf8_lossy(decoded_, pending_);
  pending_.clear();
  return release(before);
}

std::string StreamText::finish_cut() {
  if (stopped_ || finished_) return {};
  finished_ = true;
  pending_.clear();  // only ever the well-formed start of one character
  return release(decoded_.size());
}

std::string StreamText::release(size_t added_at) {
  // A stop string found now ends inside the text just added.
  size_t stop_at = std::string::npos;
  for (const std::string& s : stops_) {
    size_t from = added_at >= s.size() - 1 ? added_at - (s.size() - 1) : 0;
    size_t at = decoded_.find(s, from);
    if (at != std::string::npos) stop_at = std::min(stop_at, at);
  }
  size_t end = decoded_.size();
  if (stop_at != std::string::npos) {
    stopped_ = true;
    end = std::max(stop_at, emitted_);  // never before what is already out
    decoded_.resize(end);
  } else if (!finished_) {
    // Hold back the longest end of the text that begins a stop string.
    size_t hold = 0;
    for (const std::string& s : stops_) {
      for (size_t k = std::min(s.size() - 1, decoded_.size()); k > hold; --k) {
        if (decoded_.compare(decoded_.size() - k, k, s, 0, k) == 0) {
          hold = k;
          break;
        }
      }
    }
    end = decoded_.size() - hold;
  }
  end = std::max(end, emitted_);
  std::string out = decoded_.substr(emitted_, end - emitted_);
  emitted_ = end;
  return out;
}

}  // namespace quarn
