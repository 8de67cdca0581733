// quarn-tokenize VOCAB TEXT [--no-bos] [--parse-special]
// quarn-tokenize VOCAB --hex-lines FILE [--no-bos] [--parse-special]
// quarn-tokenize --pieces PRE --hex-lines FILE
// Encodes text with the tokenizer of a GGUF file (only its metadata is read).
// With TEXT it prints the ids as a JSON list. With --hex-lines each line of
// FILE is one text written as hexadecimal bytes (so any bytes, NUL and
// invalid UTF-8 included), and each output line is the ids of that text
// separated by spaces. BOS/EOS are added when the vocabulary asks for them
// unless --no-bos is given; special-token texts are matched only with
// --parse-special. With --pieces, each line of output is instead the pieces
// the pre-tokenizer named PRE cuts the text into (each in hexadecimal,
// separated by spaces). tools/tokenizer_diff.py compares these with the
// reference runner.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tokenizer/gguf_tokenizer.h"
#include "tokenizer/pretokenizer.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool from_hex(const std::string& line, std::string* out) {
  out->clear();
  if (line.size() % 2) return false;
  for (size_t i = 0; i < line.size(); i += 2) {
    int h = hex_digit(line[i]), l = hex_digit(line[i + 1]);
    if (h < 0 || l < 0) return false;
    out->push_back(static_cast<char>(h * 16 + l));
  }
  return true;
}

void print_ids(const std::vector<uint32_t>& ids, const char* open, const char* sep, const char* close) {
  std::fputs(open, stdout);
  for (size_t i = 0; i < ids.size(); ++i) std::printf("%s%u", i ? sep : "", ids[i]);
  std::fputs(close, stdout);
}

}  // namespace

std::string to_hex(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

int pieces(const char* pre, const char* file) {
  quarn::tok::PreTokenizer p(quarn::tok::pre_tokenizer_traits(pre).patterns);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "error: cannot read %s\n", file);
    return 1;
  }
  std::string line, bytes;
  std::vector<quarn::tok::Span> spans;
  while (std::getline(in, line)) {
    if (!from_hex(line, &bytes)) {
      std::fprintf(stderr, "error: a line is not hexadecimal\n");
      return 1;
    }
    spans.clear();
    p.split(bytes, &spans);
    for (size_t i = 0; i < spans.size(); ++i)
      std::printf("%s%s", i ? " " : "", to_hex(std::string_view(bytes).substr(spans[i].start, spans[i].len)).c_str());
    std::printf("\n");
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && !std::strcmp(argv[1], "--pieces") && !std::strcmp(argv[3], "--hex-lines"))
    return pieces(argv[2], argv[4]);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s VOCAB (TEXT | --hex-lines FILE) [--no-bos] [--parse-special]\n", argv[0]);
    return 2;
  }
  quarn::EncodeOptions opt{.add_special = true, .parse_special = false};
  const char* hex_file = nullptr;
  const char* text = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--no-bos")) {
      opt.add_special = false;
    } else if (!std::strcmp(argv[i], "--parse-special")) {
      opt.parse_special = true;
    } else if (!std::strcmp(argv[i], "--hex-lines") && i + 1 < argc) {
      hex_file = argv[++i];
    } else if (!std::strcmp(argv[i], "--") && i + 1 < argc) {
      text = argv[++i];
    } else if (!text && std::strncmp(argv[i], "--", 2) != 0) {
      text = argv[i];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (!hex_file == !text) {
    std::fprintf(stderr, "give either TEXT or --hex-lines FILE\n");
    return 2;
  }
  auto tok = quarn::load_tokenizer(argv[1]);
  if (!tok.ok()) {
    std::fprintf(stderr, "error: %s\n", tok.error().text.c_str());
    return 1;
  }
  if (text) {
    print_ids(tok->encode(text, opt), "[", ", ", "]\n");
    return 0;
  }
  std::ifstream in(hex_file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "error: cannot read %s\n", hex_file);
    return 1;
  }
  std::string line, bytes;
  size_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!from_hex(line, &bytes)) {
      std::fprintf(stderr, "error: line %zu is not hexadecimal\n", n);
      return 1;
    }
    print_ids(tok->encode(bytes, opt), "", " ", "\n");
  }
  return 0;
}
