/*
 * Tests the lenient GGUF reader on byte images assembled with the Bytes writer: a header,
 * key/value pairs, a tensor table and zeroed data, then parse_gguf. Failure cases check the kind
 * in the structured error and that its text equals the Result's text. Success cases go through
 * parse_ok, which records a failure but still returns an empty file so the remaining checks run.
 */
#include "vantor/compat/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vantor/gguf_test_util.h"

namespace quarn::vantor::compat {
namespace {

using testing::Bytes;
using K = GgufValue::Kind;
using EK = GgufError::Kind;

// EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a helper that returns a value.
GgufFile parse_ok(const Bytes& b) {
  auto r = parse_gguf(b.b);
  EXPECT_TRUE(r.ok()) << r.error().text;
  return r.ok() ? std::move(r.value()) : GgufFile{};
}

// One key/value file.
Bytes one_kv(uint32_t version = 3) { return Bytes().header(version, 0, 1); }

// One failing input, with the kind and the exact text that both parse_gguf's Error and
// GgufError::text must give.
struct ErrorCase {
  const char* what;
  Bytes bytes;
  EK kind;
  std::string text;
};

// The header is 24 bytes (magic, u32 version, u64 tensor count, u64 kv count), hence "need 24" for
// short files. A version 3 written big-endian reads as 0x03000000 = 50331648. Hostile counts fail
// at the first read past the data, not up front: with 2^62 keys, the first key length needs bytes
// 24..32.
TEST(CompatParse, ErrorsCarryTheirTexts) {
  // Offsets traced: key "k" takes 8 + 1 bytes and its type ends at 37, so a u32 value needs 41
  // against 38. In the hostile array, the element type and count end at 49, the first u8 at 50,
  // and the second needs 51. In hostile n_dims, the first dim ends at 45 and the second needs 53.
  // One tensor row ends at 57 and its data starts at 64, so eight type-0 values end at 96 against
  // 80 bytes.
  std::vector<ErrorCase> cases = {
      {"23-byte file", Bytes().zeros(23), EK::NeedBytes, "need 24 bytes, got 23"},
      {"empty file", Bytes(), EK::NeedBytes, "need 24 bytes, got 0"},
      {"GGML magic", Bytes().raw("GGML").u32(3).u64(0).u64(0), EK::BadMagic, "bad GGUF magic: 0x4C4D4747"},
      {"zero magic", Bytes().zeros(24), EK::BadMagic, "bad GGUF magic: 0x00000000"},
      {"version 1", Bytes().header(1, 0, 0), EK::UnsupportedVersion, "unsupported GGUF version: 1"},
      {"version 4", Bytes().header(4, 0, 0), EK::UnsupportedVersion, "unsupported GGUF version: 4"},
      {"big-endian version", Bytes().header(0x03000000, 0, 0), EK::UnsupportedVersion,
       "unsupported GGUF version: 50331648"},
      {"value type 13", one_kv().kv("k", 13).u32(0), EK::UnsupportedKvType, "unsupported GGUF KV type: 13"},
      {"array element type 13", one_kv().kv("k", 9).u32(13).u64(1).u32(0), EK::UnsupportedKvType,
       "unsupported GGUF KV type: 13"},
      // key length 100 read at 24..32, body would end at 32 + 100
      {"string past the end", one_kv().u64(100).raw("abc"), EK::NeedBytes, "need 132 bytes, got 35"},
      {"string length overflows", one_kv().u64(std::numeric_limits<uint64_t>::max()).raw("abc"),
       EK::NeedBytes, "need 18446744073709551615 bytes, got 35"},
      {"invalid UTF-8 key", one_kv().str("\xC3\x28").u32(4).u32(1), EK::InvalidUtf8,
       "invalid UTF-8 in GGUF string"},
      {"invalid UTF-8 value", one_kv().kv("k", 8).str("ok\xFF"), EK::InvalidUtf8,
       "invalid UTF-8 in GGUF string"},
      {"surrogate in UTF-8", one_kv().kv("k", 8).str("\xED\xA0\x80"), EK::InvalidUtf8,
       "invalid UTF-8 in GGUF string"},
      {"overlong UTF-8", one_kv().kv("k", 8).str("\xC0\xAF"), EK::InvalidUtf8,
       "invalid UTF-8 in GGUF string"},
      {"invalid UTF-8 tensor name", Bytes().header(3, 1, 0).str("\x80").u32(1).u64(1).u32(0).u64(0),
       EK::InvalidUtf8, "invalid UTF-8 in GGUF string"},
      {"u32 value cut short", one_kv().kv("k", 4).u8(1), EK::NeedBytes, "need 41 bytes, got 38"},
      {"hostile kv count", Bytes().header(3, 0, uint64_t{1} << 62), EK::NeedBytes, "need 32 bytes, got 24"},
      {"hostile tensor count", Bytes().header(3, uint64_t{1} << 62, 0), EK::NeedBytes,
       "need 32 bytes, got 24"},
      {"hostile array count", one_kv().kv("k", 9).u32(0).u64(uint64_t{1} << 62).u8(7), EK::NeedBytes,
       "need 51 bytes, got 50"},
      {"hostile n_dims", Bytes().header(3, 1, 0).str("t").u32(0xFFFFFFFF).u64(4), EK::NeedBytes,
       "need 53 bytes, got 45"},
      {"tensor data beyond the file", Bytes().header(3, 1, 0).tensor("w", {8}, 0, 0).pad_to(32).zeros(16),
       EK::TensorOutOfBounds, "tensor 'w' data ends at byte 96, beyond the end of the file (80 bytes)"},
      {"tensor offset beyond the file",
       Bytes().header(3, 1, 0).tensor("w", {1}, 0, uint64_t{1} << 63).pad_to(32).zeros(32),
       EK::TensorOutOfBounds,
       "tensor 'w' data ends at byte 9223372036854775876, beyond the end of the file (96 bytes)"},
      {"element count overflows", Bytes().header(3, 1, 0).tensor("w", {1ull << 40, 1ull << 40}, 0, 0).pad_to(32),
       EK::TensorOutOfBounds,
       "tensor 'w' data ends at byte 18446744073709551615, beyond the end of the file (96 bytes)"},
  };
  // Arrays nested deeper than any real file: fails cleanly, no stack overflow.
  Bytes deep = one_kv().kv("k", 9);
  // Each level is an array of element type 9 holding one further array, so the depth limit is
  // reached long before the bytes run out.
  for (int i = 0; i < 100000; ++i) deep.u32(9).u64(1);
  cases.push_back({"deep nesting", deep, EK::NestingTooDeep, "GGUF arrays nested more than 32 deep"});

  // The Result carries only the text and the GgufError the kind, so each case checks both and that
  // the two texts agree.
  for (const auto& c : cases) {
    GgufError err;
    auto r = parse_gguf(c.bytes.b, &err);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(err.kind, c.kind) << c.what;
    EXPECT_EQ(r.error().text, c.text) << c.what;
    EXPECT_EQ(err.text(), c.text) << c.what;
  }
}

// Fourteen pairs are written but "u8" twice, so 13 keys remain and the later 7 wins. i8 0xFF reads
// -1, a bool byte of 2 reads true, UINT64 and INT64 share the Int64 kind so INT64 -1 reads back as
// UINT64 max, and FLOAT64 0.1 equals its float rounding.
TEST(CompatParse, ValueConversions) {
  Bytes b = Bytes().header(3, 0, 14);
  b.kv("u8", 0).u8(200);
  b.kv("i8", 1).u8(0xFF);
  b.kv("u16", 2).put<uint16_t>(60000);
  b.kv("i16", 3).put<int16_t>(-300);
  b.kv("i32", 5).put<int32_t>(-5);
  b.kv("f32", 6).f32(1.5f);
  b.kv("bool2", 7).u8(2);
  b.kv("bool0", 7).u8(0);
  b.kv("u64", 10).u64(1ull << 40);
  b.kv("i64", 11).put<int64_t>(-1);
  b.kv("f64", 12).f64(0.1);
  // Element type 99 is unknown, but with zero elements the lenient policy keeps it as an empty
  // array.
  b.kv("empty_bad_array", 9).u32(99).u64(0);
  b.kv("nested", 9).u32(9).u64(2).u32(8).u64(1).str("x").u32(4).u64(2).u32(1).u32(2);
  b.kv("u8", 0).u8(7);  // repeated key: the later value wins
  GgufFile f = parse_ok(b);

  auto get = [&](const char* k) -> const GgufValue& { return *f.metadata.find(k); };
  EXPECT_EQ(f.metadata.size(), 13u);
  EXPECT_EQ(get("u8").kind(), K::UInt32);
  EXPECT_EQ(get("u8").as_uint(), 7u);
  EXPECT_EQ(get("i8").kind(), K::Int32);
  EXPECT_EQ(get("i8").as_int(), -1);
  EXPECT_EQ(get("u16").as_uint(), 60000u);
  EXPECT_EQ(get("i16").as_int(), -300);
  EXPECT_EQ(get("i32").as_int(), -5);
  EXPECT_EQ(get("f32").as_float(), 1.5f);
  EXPECT_EQ(get("bool2").as_bool(), true);
  EXPECT_EQ(get("bool0").as_bool(), false);
  EXPECT_EQ(get("u64").kind(), K::Int64);
  EXPECT_EQ(get("u64").as_uint(), 1ull << 40);
  EXPECT_EQ(get("i64").kind(), K::Int64);
  EXPECT_EQ(get("i64").as_uint(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(get("f64").kind(), K::Float32);
  EXPECT_EQ(get("f64").as_float(), static_cast<float>(0.1));
  ASSERT_EQ(get("empty_bad_array").kind(), K::Array);
  EXPECT_TRUE(get("empty_bad_array").as_array()->empty());
  const auto& nested = *get("nested").as_array();
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(*(*nested[0].as_array())[0].as_string(), "x");
  EXPECT_EQ((*nested[1].as_array())[1].as_uint(), 2u);
  // Versions 2 and 3 read the same bytes the same way.
  b.b[4] = 2;
  GgufFile f2 = parse_ok(b);
  EXPECT_EQ(f2.version, 2u);
  EXPECT_EQ(f2.metadata.size(), f.metadata.size());
}

// Nine rows written out of offset order come back sorted. "scalar" and "empty" share offset 96 and
// keep file order. Eight type-0 values take 32 bytes, and codes 4 and 50 are unknown to the type
// table.
TEST(CompatParse, TensorTable) {
  Bytes b = Bytes().header(3, 9, 1);
  b.kv("general.architecture", 8).str("LLaMA");
  b.tensor("late", {8}, 0, 64);
  b.tensor("first", {8}, 0, 0);
  b.tensor("mid", {8}, 0, 32);
  b.tensor("scalar", {}, 0, 96);
  b.tensor("empty", {3, 0}, 0, 96);  // same offset as "scalar": file order kept
  b.tensor("removed_code", {8}, 4, 128);
  b.tensor("future_code", {8}, 50, 160);
  // Code 41 is read as Q1_0: 4096 × 4096 = 16777216 values in 2359296 bytes.
  b.tensor("bonsai", {4096, 4096}, 41, 192);
  // Code 42 is read as Q2_0: by the table, 128 values take two 64-value blocks of 18 bytes, 36 in
  // all.
  b.tensor("bonsai2", {128}, 42, 192 + 2359296);
  b.pad_to(32);
  uint64_t data_start = b.size();
  // Sized by byte_size, so "bonsai2" ends exactly at the file end.
  b.zeros(192 + 2359296 + 36);
  GgufFile f = parse_ok(b);

  EXPECT_EQ(f.data_start, data_start);
  EXPECT_EQ(f.tensor_count, 9u);
  EXPECT_EQ(f.architecture, CompatArch::Llama);
  std::vector<std::string> order;
  for (const auto& t : f.tensors) order.push_back(t.name);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "mid", "late", "scalar", "empty", "removed_code",
                                             "future_code", "bonsai", "bonsai2"}));
  auto row = [&](size_t i) -> const GgufTensorInfo& { return f.tensors[i]; };
  EXPECT_EQ(row(0).byte_size, 32u);
  EXPECT_EQ(row(3).byte_size, 4u);  // no dims: one element
  EXPECT_EQ(row(4).byte_size, 0u);  // a zero dim
  EXPECT_EQ(row(4).dims, (std::vector<uint64_t>{3, 0}));
  // Codes the type table does not know keep their row and raw code.
  EXPECT_EQ(row(5).type_code, 4u);
  EXPECT_FALSE(row(5).tensor_type.has_value());
  EXPECT_EQ(row(6).type_code, 50u);
  EXPECT_FALSE(row(6).tensor_type.has_value());
  EXPECT_EQ(row(7).tensor_type, TensorType::Q1_0);
  EXPECT_EQ(row(7).byte_size, 2359296u);
  EXPECT_EQ(row(8).tensor_type, TensorType::Q2_0);
  EXPECT_EQ(row(8).byte_size, 36u);
}

TEST(CompatParse, WideQ2_0FitsItsSmallerExtent) {
  // 128 values in the 34-byte layout end 2 bytes before the table's size.
  Bytes b = Bytes().header(3, 1, 0).tensor("q", {128}, 42, 0).pad_to(32);
  b.zeros(34);
  auto f = parse_ok(b);
  ASSERT_EQ(f.tensors.size(), 1u);
  // 33 data bytes are fewer than even the 34-byte extent, so parsing fails.
  b.b.pop_back();
  EXPECT_FALSE(parse_gguf(b.b).ok());
}

// 16 and 64 are kept, while 48 and 0 fall back to 32. The tensor table here ends at byte 90, so
// data_start is 96 for alignments 16 and 32 and 128 for 64.
TEST(CompatParse, AlignmentIsHonoured) {
  for (uint32_t align : {16u, 64u, 48u, 0u}) {
    Bytes b = Bytes().header(3, 1, 1);
    b.kv("general.alignment", 4).u32(align);
    b.tensor("w", {1}, 0, 0);
    uint64_t end = b.size();
    b.zeros(256);
    auto f = parse_ok(b);
    uint64_t expect_align = (align == 16 || align == 64) ? align : 32;  // invalid values: default
    EXPECT_EQ(f.alignment, expect_align) << align;
    EXPECT_EQ(f.data_start, (end + expect_align - 1) / expect_align * expect_align) << align;
  }
}

// Names match case-insensitively but only whole: "Phi2" and "GPT2" are recognised, "gemma3" and
// "qwen3moe" are not. A missing key and a u32 value both give Other.
TEST(CompatParse, ArchitectureTag) {
  struct Case {
    const char* name;
    CompatArch arch;
  };
  for (const Case& c : std::vector<Case>{{"llama", CompatArch::Llama}, {"MISTRAL", CompatArch::Mistral},
                                         {"Phi2", CompatArch::Phi}, {"phi3", CompatArch::Phi},
                                         {"gemma2", CompatArch::Gemma}, {"gemma3", CompatArch::Other},
                                         {"Qwen2", CompatArch::Qwen}, {"falcon", CompatArch::Falcon},
                                         {"mpt", CompatArch::Mpt}, {"GPT2", CompatArch::Gpt2},
                                         {"qwen3moe", CompatArch::Other}}) {
    Bytes b = one_kv();
    b.kv("general.architecture", 8).str(c.name);
    EXPECT_EQ(parse_ok(b).architecture, c.arch) << c.name;
  }
  Bytes missing = Bytes().header(3, 0, 0);
  EXPECT_EQ(parse_ok(missing).architecture, CompatArch::Other);
  Bytes not_string = one_kv();
  not_string.kv("general.architecture", 4).u32(1);
  GgufFile f = parse_ok(not_string);
  EXPECT_EQ(f.architecture, CompatArch::Other);
  EXPECT_FALSE(get_string(f, "general.architecture").has_value());
}

// Element types 8, 6 and 5 are string, float32 and int32. "mixed" holds two arrays, which
// string_array skips, giving an empty vector and not nullopt. float_array rejects the string array
// outright.
TEST(CompatParse, ArrayAccessors) {
  Bytes b = Bytes().header(3, 0, 4);
  b.kv("tokens", 9).u32(8).u64(3).str("a").str("bc").str("");
  b.kv("scores", 9).u32(6).u64(2).f32(-1.5f).f32(2.0f);
  b.kv("types", 9).u32(5).u64(2).u32(1).put<int32_t>(-3);
  b.kv("mixed", 9).u32(9).u64(2).u32(8).u64(1).str("s").u32(6).u64(1).f32(1.0f);
  GgufFile f = parse_ok(b);
  EXPECT_EQ(string_array(f, "tokens"), (std::vector<std::string>{"a", "bc", ""}));
  EXPECT_EQ(float_array(f, "scores"), (std::vector<float>{-1.5f, 2.0f}));
  EXPECT_EQ(int_array(f, "types"), (std::vector<int64_t>{1, -3}));
  EXPECT_EQ(string_array(f, "mixed"), std::vector<std::string>{});  // no string elements
  EXPECT_FALSE(float_array(f, "tokens").has_value());
  EXPECT_FALSE(string_array(f, "missing").has_value());
}

}  // namespace
}  // namespace quarn::vantor::compat
