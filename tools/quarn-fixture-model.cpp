// quarn-fixture-model OUT.gguf MODEL.json VOCAB_DIR
// Writes the random-weight model that a parity golden's "model" block
// describes (MODEL.json holds that block): the tensors the family binds, the
// keys it reads, the tokenizer of VOCAB_DIR/<vocab>. The same block always
// gives the same bytes, so a golden's model is rebuilt by the tests.
#include <cstdio>
#include <exception>
#include <string>

#include "inference_step/parity_golden.h"
#include "model/fixture.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s OUT.gguf MODEL.json VOCAB_DIR\n", argv[0]);
    return 2;
  }
  try {
    const auto block = quarn::testing::JsonReader::parse_file(argv[2]);
    const quarn::FixtureSpec spec = quarn::testing::fixture_spec(block, argv[3]);
    quarn::Status st = quarn::write_fixture_model(spec, argv[1]);
    if (!st.ok()) {
      std::fprintf(stderr, "error: %s\n", st.error().text.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
