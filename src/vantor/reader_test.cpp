/*
 * Tests the standard GGUF reader, the compatibility parser and GgufWriter against hand-built byte
 * strings, writer output and real model files. The byte cases check each reader error text
 * exactly, which tensor type codes are accepted, version-1 narrow counts, and how huge claimed
 * counts end. The writer tests round-trip every value type through both readers and check tensor
 * offsets, sizes and alignment. The real-file tests require both readers to agree on header,
 * metadata and tensor index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include "util/test_paths.h"
#include "vantor/compat/parse.h"
#include "vantor/gguf.h"
#include "vantor/gguf_test_util.h"
#include "vantor/writer.h"

namespace quarn::vantor {
namespace {

using testing::Bytes;
namespace fs = std::filesystem;

// A failed parse is recorded as a test failure but still returns empty content, so the caller's
// later checks run instead of crashing on an error value.
GgufContent read_ok(const std::vector<uint8_t>& b) {
  auto r = read_gguf(b);
  EXPECT_TRUE(r.ok()) << r.error().text;
  return r.ok() ? std::move(r.value()) : GgufContent{};
}

// The "(parsed)" sentinel makes an unexpected success show up as a readable mismatch against the
// expected error text.
std::string read_error(const std::vector<uint8_t>& b) {
  auto r = read_gguf(b);
  return r.ok() ? "(parsed)" : r.error().text;
}

TEST(StandardReader, Errors) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string text;
  };
  // Each case pairs bytes from the Bytes builder with the exact error text. "short file" is 4
  // magic bytes plus 1, and "short v3 header" has 16 of the 24 bytes that magic, version and two
  // 64-bit counts need. "truncated data" gives 31 zero bytes where the tensor needs 32. The two
  // alignment cases show that 48 and a string value are refused with the same message.
  std::vector<Case> cases = {
      {"short file", Bytes().raw("GGUF").u8(3), "need 8 bytes, got 5"},
      {"short v3 header", Bytes().raw("GGUF").u32(3).u64(0), "need 24 bytes, got 16"},
      {"bad magic", Bytes().raw("GGML").u32(3).u64(0).u64(0), "bad GGUF magic: 0x4C4D4747"},
      {"version 0", Bytes().header(0, 0, 0), "unsupported GGUF version: 0"},
      {"version 4", Bytes().header(4, 0, 0), "unsupported GGUF version: 4"},
      {"value type 13", Bytes().header(3, 0, 1).kv("k", 13), "unsupported GGUF KV type: 13"},
      {"empty array of type 99", Bytes().header(3, 0, 1).kv("k", 9).u32(99).u64(0),
       "unsupported GGUF KV type: 99"},
      {"duplicate key", Bytes().header(3, 0, 2).kv("k", 4).u32(1).kv("k", 4).u32(2),
       "duplicate metadata key 'k'"},
      {"Q1_0 tensor", Bytes().header(3, 1, 0).tensor("blk.0.attn_q.weight", {128}, 41, 0).pad_to(32).zeros(32),
       "unknown dtype for tensor blk.0.attn_q.weight"},
      {"I32 tensor", Bytes().header(3, 1, 0).tensor("ids", {8}, 26, 0).pad_to(32).zeros(32),
       "unknown dtype for tensor ids"},
      {"removed code 4", Bytes().header(3, 1, 0).tensor("old", {32}, 4, 0).pad_to(32).zeros(32),
       "unknown dtype for tensor old"},
      {"five dims", Bytes().header(3, 1, 0).tensor("t", {1, 1, 1, 1, 1}, 0, 0),
       "tensor 't' has 5 dimensions (at most 4)"},
      {"row not whole blocks", Bytes().header(3, 1, 0).tensor("q", {16, 2}, 8, 0).pad_to(32).zeros(64),
       "tensor 'q': row of 16 elements is not a multiple of Q8_0 blocks of 32"},
      {"misaligned offset", Bytes().header(3, 1, 0).tensor("w", {1}, 0, 4).pad_to(32).zeros(64),
       "tensor 'w': offset 4 is not a multiple of the alignment 32"},
      {"truncated data", Bytes().header(3, 1, 0).tensor("w", {8}, 0, 0).pad_to(32).zeros(31),
       "tensor 'w': data at offset 0 (32 bytes) lies outside the file (95 bytes)"},
      {"duplicate tensor", Bytes().header(3, 2, 0).tensor("w", {1}, 0, 0).tensor("w", {1}, 0, 32).pad_to(32).zeros(64),
       "duplicate tensor name 'w'"},
      {"alignment 48", Bytes().header(3, 0, 1).kv("general.alignment", 4).u32(48),
       "invalid general.alignment: not a power of two"},
      {"alignment as string", Bytes().header(3, 0, 1).kv("general.alignment", 8).str("32"),
       "invalid general.alignment: not a power of two"},
  };
  // The case name is printed only when a comparison fails.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.bytes.b), c.text) << c.what;
}

// For every code below 64, a one-block tensor is built, using the type table's block sizes for
// known codes and 32/32 otherwise. A code the table knows but that is outside the accepted set
// must still be refused with the dtype error.
TEST(StandardReader, AcceptsExactlyItsTensorTypes) {
  const std::set<uint32_t> accepted = {0, 1, 30, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (uint32_t code = 0; code < 64; ++code) {
    auto tr = type_traits(code);
    uint64_t elems = tr ? tr->block_elems : 32;
    uint64_t bytes = tr ? tr->block_bytes : 32;
    Bytes b = Bytes().header(3, 1, 0).tensor("t", {elems}, code, 0).pad_to(32).zeros(bytes);
    auto r = read_gguf(b.b);
    EXPECT_EQ(r.ok(), accepted.count(code) == 1) << code;
    if (r.ok()) {
      EXPECT_EQ(static_cast<uint32_t>(r->tensors[0].type), code);
      // An accepted one-block tensor must report exactly one block's bytes.
      EXPECT_EQ(r->tensors[0].byte_size, bytes);
    } else {
      EXPECT_EQ(r.error().text, "unknown dtype for tensor t") << code;
    }
  }
}

// The version-1 file here is 12 bytes: magic, version and two 32-bit counts, with no 64-bit
// fields.
TEST(StandardReader, VersionOneHasNarrowCounts) {
  // The smallest version-1 file: magic, version, two 32-bit counts.
  GgufContent empty = read_ok(Bytes().raw("GGUF").u32(1).u32(0).u32(0).b);
  EXPECT_EQ(empty.version, 1u);

  // The writer built with version 1 writes narrow counts, so this also checks that the standard
  // reader reads its own writer's version-1 output.
  GgufWriter w(1);
  w.set_string("general.architecture", "llama");
  w.set_string_array("tokenizer.ggml.tokens", {"<s>", "a"});
  std::vector<float> vals(4, 1.0f);
  ASSERT_TRUE(w.add_tensor_f32("w", {2, 2}, vals, TensorType::F32).ok());
  auto bytes = w.bytes();
  GgufContent c = read_ok(bytes);
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(string_array(c.metadata, "tokenizer.ggml.tokens"), (std::vector<std::string>{"<s>", "a"}));
  ASSERT_EQ(c.tensors.size(), 1u);
  EXPECT_EQ(c.tensors[0].dims, (std::vector<uint64_t>{2, 2}));
  // The compatibility reader only reads versions 2 and 3.
  auto compat_r = compat::parse_gguf(bytes);
  ASSERT_FALSE(compat_r.ok());
  EXPECT_EQ(compat_r.error().text, "unsupported GGUF version: 1");
}

// Each file claims a near-maximal count of keys, tensors, array items, string bytes or dimensions
// with almost no data behind it. The standard reader must end with a "need ..." error, while the
// compatibility parser only has to fail.
TEST(StandardReader, HostileCountsEndInNeedBytes) {
  // Tiny files claiming astronomically many items: both readers stop at the
  // end of the input without reserving for the claimed count.
  std::vector<Bytes> files = {
      Bytes().header(3, 0, ~uint64_t{0}),
      Bytes().header(3, ~uint64_t{0}, 0),
      Bytes().header(3, 0, 1).kv("k", 9).u32(8).u64(~uint64_t{0}).str("a"),
      Bytes().header(3, 0, 1).kv("k", 9).u32(9).u64(uint64_t{1} << 60).u32(0).u64(uint64_t{1} << 60),
      Bytes().header(3, 1, 0).str("t").u32(4).u64(~uint64_t{0}).u64(~uint64_t{0}),
  };
  for (size_t i = 0; i < files.size(); ++i) {
    auto s = read_gguf(files[i].b);
    ASSERT_FALSE(s.ok()) << i;
    // rfind at position 0 tests that the text starts with "need ".
    EXPECT_EQ(s.error().text.rfind("need ", 0), 0u) << i << ": " << s.error().text;
    auto c = compat::parse_gguf(files[i].b);
    ASSERT_FALSE(c.ok()) << i;
  }
}

// ---- writer round trip ----

GgufValue arr(GgufType t, std::vector<GgufValue> items) {
  // No element-type check happens here, so tests can build mixed arrays to hand to the writer.
  GgufArray a;
  a.elem_type = t;
  a.items = std::move(items);
  return GgufValue::make<GgufType::Array>(std::move(a));
}

// The list covers each value type, plus arrays of strings, floats and integers, an empty array and
// a nested array. The readback loop compares them in list order.
TEST(Writer, RoundTripsEveryValueType) {
  using T = GgufType;
  std::vector<std::pair<std::string, GgufValue>> values = {
      {"u8", GgufValue::make<T::UInt8>(uint8_t{250})},
      {"i8", GgufValue::make<T::Int8>(int8_t{-7})},
      {"u16", GgufValue::make<T::UInt16>(uint16_t{65000})},
      {"i16", GgufValue::make<T::Int16>(int16_t{-32000})},
      {"u32", GgufValue::make<T::UInt32>(uint32_t{4000000000u})},
      {"i32", GgufValue::make<T::Int32>(int32_t{-2000000000})},
      {"f32", GgufValue::make<T::Float32>(0.1f)},
      {"bool", GgufValue::make<T::Bool>(true)},
      {"str", GgufValue::make<T::String>(std::string("h\xC3\xA9llo"))},
      {"u64", GgufValue::make<T::UInt64>(uint64_t{1} << 63)},
      {"i64", GgufValue::make<T::Int64>(int64_t{-1})},
      {"f64", GgufValue::make<T::Float64>(0.1)},
      {"arr_str", arr(T::String, {GgufValue::make<T::String>(std::string("a")),
                                  GgufValue::make<T::String>(std::string(""))})},
      {"arr_f32", arr(T::Float32, {GgufValue::make<T::Float32>(-2.5f)})},
      {"arr_i32", arr(T::Int32, {GgufValue::make<T::Int32>(-1), GgufValue::make<T::Int32>(3)})},
      {"arr_empty", arr(T::UInt64, {})},
      {"arr_nested", arr(T::Array, {arr(T::Bool, {GgufValue::make<T::Bool>(false)})})},
  };
  GgufWriter w;
  for (const auto& [k, v] : values) ASSERT_TRUE(w.set(k, v).ok()) << k;
  auto bytes = w.bytes();
  // Two calls on one writer must give equal bytes.
  EXPECT_EQ(bytes, w.bytes());  // deterministic

  GgufContent c = read_ok(bytes);
  ASSERT_EQ(c.metadata.size(), values.size());
  size_t i = 0;
  // Metadata comes back in insertion order, so the i-th key read must be the i-th key written.
  for (const auto& [k, v] : c.metadata) {
    EXPECT_EQ(k, values[i].first);
    EXPECT_EQ(v.type(), values[i].second.type()) << k;
    EXPECT_TRUE(v.v == values[i].second.v) << k;
    ++i;
  }
  EXPECT_EQ(get_string(c.metadata, "str"), "h\xC3\xA9llo");
  // The test expects an i64 of -1 to read back through get_uint as the all-ones u64.
  EXPECT_EQ(get_uint(c.metadata, "i64"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(get_double(c.metadata, "f64"), 0.1);
  EXPECT_EQ(get_bool(c.metadata, "bool"), true);
  EXPECT_EQ(int_array(c.metadata, "arr_i32"), (std::vector<int64_t>{-1, 3}));
  EXPECT_EQ(float_array(c.metadata, "arr_f32"), (std::vector<float>{-2.5f}));

  // The compatibility parser is checked through its own accessors; there the f64 value is compared
  // after narrowing to float.
  auto f = compat::parse_gguf(bytes);
  ASSERT_TRUE(f.ok()) << f.error().text;
  EXPECT_EQ(f->metadata.size(), values.size());
  EXPECT_EQ(f->metadata.find("f64")->as_float(), 0.1f);
  EXPECT_EQ(f->metadata.find("i16")->as_int(), -32000);
  EXPECT_EQ(f->metadata.find("u32")->as_uint(), 4000000000u);
}

// A rejected set must leave the writer unchanged, so its bytes equal those of a fresh writer.
TEST(Writer, RejectsMixedArrays) {
  GgufWriter w;
  auto s = w.set("bad", arr(GgufType::Int32, {GgufValue::make<GgufType::Float32>(1.0f)}));
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(w.bytes(), GgufWriter().bytes());
}

// The layout is checked for the default alignment 32 and for 64 set through general.alignment.
TEST(Writer, TensorLayoutAndPayloads) {
  for (uint32_t align : {32u, 64u}) {
    GgufWriter w;
    if (align != 32) w.set_u32("general.alignment", align);
    std::vector<float> a(10), q(64);
    for (size_t i = 0; i < a.size(); ++i) a[i] = 0.5f * static_cast<float>(i) - 2.0f;
    for (size_t i = 0; i < q.size(); ++i) q[i] = std::sin(static_cast<float>(i));
    ASSERT_TRUE(w.add_tensor_f32("f32", {10}, a, TensorType::F32).ok());
    ASSERT_TRUE(w.add_tensor_f32("f16", {5, 2}, a, TensorType::F16).ok());
    ASSERT_TRUE(w.add_tensor_f32("bf16", {10}, a, TensorType::BF16).ok());
    // 64 Q8_0 values as {32, 2} are two blocks, which the expected sizes below put at 68 bytes.
    ASSERT_TRUE(w.add_tensor_f32("q8", {32, 2}, q, TensorType::Q8_0).ok());
    ASSERT_TRUE(w.add_tensor("odd", {3}, 77u, {1, 2, 3}).ok());  // unknown code: raw bytes
    // dims {3} do not match the 10 values given. The next call's 2-byte payload is too short for 4
    // F32 elements; neither tensor is added.
    EXPECT_FALSE(w.add_tensor_f32("bad", {3}, a, TensorType::F32).ok());
    EXPECT_FALSE(w.add_tensor("short", {4}, TensorType::F32, {0, 0}).ok());
    auto bytes = w.bytes();
    // The writer pads after the last payload too, so the whole file is a multiple of the
    // alignment.
    EXPECT_EQ(bytes.size() % align, 0u);

    auto f = compat::parse_gguf(bytes);
    ASSERT_TRUE(f.ok()) << f.error().text;
    EXPECT_EQ(f->alignment, align);
    // The sizes are F32 10*4, F16 10*2, BF16 10*2, two Q8_0 blocks, and 0 for the unknown code,
    // whose size the parser cannot know.
    std::vector<uint64_t> sizes = {40, 20, 20, 68, 0};
    uint64_t expect_offset = 0;
    ASSERT_EQ(f->tensors.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(f->tensors[i].offset, expect_offset) << i;
      EXPECT_EQ(f->tensors[i].byte_size, sizes[i]) << i;
      // Each tensor starts at the previous offset plus its size rounded up. With align 32 this
      // gives 0, 64, 96, 128 and 224. The unknown tensor's real payload is 3 bytes, not the
      // reported 0.
      expect_offset += (i == 4 ? 3 : sizes[i]) + align - 1;
      expect_offset -= expect_offset % align;
    }
    EXPECT_EQ(f->tensors[4].type_code, 77u);
    const uint8_t* data = bytes.data() + f->data_start;
    float first;
    std::memcpy(&first, data, 4);
    // a[0] = 0.5*0 - 2 = -2.0 is the first float of the first tensor, stored as F32.
    EXPECT_EQ(first, -2.0f);
    // The third raw byte of the unknown tensor is the 3 from its payload.
    EXPECT_EQ(data[f->tensors[4].offset + 2], 3);

    // The standard reader refuses the unknown code, and takes the rest.
    EXPECT_EQ(read_error(bytes), "unknown dtype for tensor odd");
  }
}

// ---- both readers on real files ----

void expect_same_value(const GgufValue& s, const compat::GgufValue& c, const std::string& key) {
  using CK = compat::GgufValue::Kind;
  // The compatibility parser has coarser kinds: both float widths must be Float32 there and are
  // compared after narrowing. Integers are compared as signed values, except 64-bit ones, which
  // are compared as unsigned so their full range survives.
  switch (s.type()) {
    case GgufType::String:
      ASSERT_EQ(c.kind(), CK::String) << key;
      EXPECT_EQ(*s.as_string(), *c.as_string()) << key;
      break;
    case GgufType::Float32:
    case GgufType::Float64:
      ASSERT_EQ(c.kind(), CK::Float32) << key;
      EXPECT_EQ(static_cast<float>(*s.as_double()), *c.as_float()) << key;
      break;
    case GgufType::Bool:
      EXPECT_EQ(s.as_bool(), c.as_bool()) << key;
      break;
    case GgufType::Array: {
      ASSERT_EQ(c.kind(), CK::Array) << key;
      const auto& sa = s.as_array()->items;
      const auto& ca = *c.as_array();
      ASSERT_EQ(sa.size(), ca.size()) << key;
      for (size_t i = 0; i < sa.size(); ++i) {
        expect_same_value(sa[i], ca[i], key);
        // The comparison stops at the first failing element so a bad array does not flood the log.
        if (::testing::Test::HasFailure()) return;
      }
      break;
    }
    default:  // integers
      ASSERT_TRUE(c.as_int().has_value()) << key;
      if (s.type() == GgufType::UInt64 || s.type() == GgufType::Int64)
        EXPECT_EQ(s.as_uint(), c.as_uint()) << key;
      else
        EXPECT_EQ(s.as_int(), c.as_int()) << key;
  }
}

// Both readers give the same header, metadata and tensor index for `path`.
void expect_readers_agree(const std::string& path) {
  // The standard reader reads the path itself, while the compatibility parser gets the bytes of a
  // MappedFile of the same path.
  auto std_r = read_gguf_file(path);
  ASSERT_TRUE(std_r.ok()) << path << ": " << std_r.error().text;
  auto map = MappedFile::open(path);
  ASSERT_TRUE(map.ok()) << path;
  auto compat_r = compat::parse_gguf(map->bytes());
  ASSERT_TRUE(compat_r.ok()) << path << ": " << compat_r.error().text;
  const GgufContent& s = *std_r;
  const compat::GgufFile& c = *compat_r;

  EXPECT_EQ(s.version, c.version) << path;
  EXPECT_EQ(s.data_offset, c.data_start) << path;
  ASSERT_EQ(s.metadata.size(), c.metadata.size()) << path;
  // Keys are looked up by name, so only the sets of keys and their values must match, not the
  // order.
  for (const auto& [key, value] : s.metadata) {
    const compat::GgufValue* cv = c.metadata.find(key);
    ASSERT_NE(cv, nullptr) << path << " " << key;
    expect_same_value(value, *cv, key);
    if (::testing::Test::HasFailure()) return;
  }
  ASSERT_EQ(s.tensors.size(), c.tensors.size()) << path;
  for (const auto& t : s.tensors) {
    // Tensors are matched by name, so the two indexes may list them in different orders.
    auto it = std::find_if(c.tensors.begin(), c.tensors.end(),
                           [&](const compat::GgufTensorInfo& x) { return x.name == t.name; });
    ASSERT_NE(it, c.tensors.end()) << path << " " << t.name;
    EXPECT_EQ(it->dims, t.dims) << t.name;
    EXPECT_EQ(it->offset, t.offset) << t.name;
    EXPECT_EQ(it->byte_size, t.byte_size) << t.name;
    EXPECT_EQ(it->tensor_type, t.type) << t.name;
  }
  // The tokenizer's arrays come out the same from both.
  EXPECT_EQ(string_array(s.metadata, "tokenizer.ggml.tokens"), string_array(c, "tokenizer.ggml.tokens"));
  EXPECT_EQ(string_array(s.metadata, "tokenizer.ggml.merges"), string_array(c, "tokenizer.ggml.merges"));
  EXPECT_EQ(float_array(s.metadata, "tokenizer.ggml.scores"), float_array(c, "tokenizer.ggml.scores"));
  EXPECT_EQ(int_array(s.metadata, "tokenizer.ggml.token_type"), int_array(c, "tokenizer.ggml.token_type"));
  // More than 1000 tokens shows that the file carries a real vocabulary and not a stub.
  EXPECT_GT(string_array(s.metadata, "tokenizer.ggml.tokens").value_or(std::vector<std::string>{}).size(), 1000u)
      << path;
}

// The model file that ships with the package: tensors and a SentencePiece
// vocabulary.
TEST(BothReaders, AgreeOnTheBundledModel) {
  expect_readers_agree(quarn::testing::source_dir() + "/python/quarn/models/default.gguf");
}

TEST(BothReaders, AgreeOnReferenceVocabularies) {
  // Every .gguf file in the shared vocab directory is compared. At least six must exist, so an
  // emptied directory does not pass silently.
  const fs::path dir = fs::path(quarn::testing::shared_dir()) / "vocab";
  QUARN_REQUIRE_SHARED(dir.string());
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".gguf") continue;
    ++files;
    expect_readers_agree(entry.path().string());
    if (HasFailure()) return;
  }
  EXPECT_GE(files, 6u);
}

TEST(MappedFileTest, MissingAndEmptyFiles) {
  // The missing-file error passes the system's error text through unchanged.
  auto missing = read_gguf_file("/nonexistent/quarn.gguf");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "No such file or directory");
  const std::string path = (fs::temp_directory_path() / "quarn_empty_test.gguf").string();
  { std::FILE* f = std::fopen(path.c_str(), "wb"); std::fclose(f); }
  auto m = MappedFile::open(path);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->bytes().size(), 0u);
  // Mapping an empty file succeeds; the failure comes from the parser, which needs 24 header
  // bytes.
  auto r = compat::parse_gguf(m->bytes());
  EXPECT_EQ(r.error().text, "need 24 bytes, got 0");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace quarn::vantor
