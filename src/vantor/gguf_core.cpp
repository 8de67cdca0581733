/*
 * Parses the fixed GGUF header, the key/value records and the tensor-info records from one byte
 * span, leaving tensor data untouched. Parser drives the walk and reads through Cursor, which
 * range-checks every read and writes the failure reason into the shared CoreError, so a false
 * result comes with err filled. The version sets Cursor's count width, arrays recurse with a depth
 * counter, and CoreOptions set the version range, dimension limit and array-type check.
 */
#include "vantor/gguf_core.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

namespace quarn::vantor::detail {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

class Cursor {
 public:
  Cursor(std::span<const uint8_t> b, CoreError* err) : b_(b), err_(err) {}

  uint64_t pos() const { return pos_; }
  void set_wide(bool w) { wide_ = w; }

  // Ensures n more bytes exist at the cursor.
  bool need(uint64_t n) {
    uint64_t size = b_.size();
    // pos_ <= size is tested first so size - pos_ cannot wrap, and n is compared with the
    // remainder instead of being added to pos_.
    if (pos_ <= size && n <= size - pos_) return true;
    err_->kind = CoreError::Kind::NeedBytes;
    // Saturates when pos_ + n would overflow. E.g. 20 bytes, cursor at 16, 8 needed: the error
    // reports need 24, got 20.
    err_->need = n > kU64Max - pos_ ? kU64Max : pos_ + n;
    err_->got = size;
    return false;
  }

  template <class T>
  bool read(T* out) {
    if (!need(sizeof(T))) return false;
    std::memcpy(out, b_.data() + pos_, sizeof(T));  // little-endian host
    pos_ += sizeof(T);
    return true;
  }

  // A count or length: 64-bit from version 2 on, 32-bit in version 1.
  bool read_count(uint64_t* out) {
    if (wide_) return read(out);
    uint32_t v;
    if (!read(&v)) return false;
    *out = v;
    return true;
  }

  bool read_string(std::string* out) {
    uint64_t len;
    // The length is checked against the remaining bytes before anything is allocated, so a huge
    // declared length fails without allocating it.
    if (!read_count(&len) || !need(len)) return false;
    const uint8_t* p = b_.data() + pos_;
    if (!valid_utf8(p, len)) {
      err_->kind = CoreError::Kind::InvalidUtf8;
      return false;
    }
    out->assign(reinterpret_cast<const char*>(p), len);
    pos_ += len;
    return true;
  }

 private:
  std::span<const uint8_t> b_;
  CoreError* err_;
  uint64_t pos_ = 0;
  bool wide_ = true;
};

class Parser {
 public:
  Parser(std::span<const uint8_t> b, const CoreOptions& opt, CoreError* err)
      : c_(b, err), opt_(opt), err_(err) {}

  bool run(CoreParse* out) {
    // The whole fixed header first, so a short file reports its size.
    if (opt_.require_full_header && !c_.need(24)) return false;
    if (!c_.read(&out->magic)) return false;
    if (out->magic != kGgufMagic) return fail_code(CoreError::Kind::BadMagic, out->magic);
    if (!c_.read(&out->version)) return false;
    if (out->version < opt_.min_version || out->version > opt_.max_version)
      return fail_code(CoreError::Kind::UnsupportedVersion, out->version);
    // Set only after the version check, since the width depends on it; every later count, length
    // and dimension uses it.
    c_.set_wide(out->version >= 2);
    if (!c_.read_count(&out->tensor_count) || !c_.read_count(&out->kv_count)) return false;

    out->kvs.reserve(std::min(out->kv_count, kMaxReserve));
    for (uint64_t i = 0; i < out->kv_count; ++i) {
      std::string key;
      uint32_t type;
      GgufValue value;
      if (!c_.read_string(&key) || !c_.read(&type) || !read_value(type, 0, &value)) return false;
      out->kvs.emplace_back(std::move(key), std::move(value));
    }

    out->tensors.reserve(std::min(out->tensor_count, kMaxReserve));
    for (uint64_t i = 0; i < out->tensor_count; ++i) {
      CoreTensor t;
      uint32_t n_dims;
      // n_dims and type_code are 32-bit and offset 64-bit in every version; only dimension values
      // follow the count width.
      if (!c_.read_string(&t.name) || !c_.read(&n_dims)) return false;
      // The tensor name is kept so the error can name it.
      if (opt_.max_dims != 0 && n_dims > opt_.max_dims) {
        err_->kind = CoreError::Kind::TooManyDims;
        err_->code = n_dims;
        err_->tensor = t.name;
        return false;
      }
      t.dims.reserve(std::min<uint64_t>(n_dims, 8));
      for (uint32_t d = 0; d < n_dims; ++d) {
        uint64_t dim;
        if (!c_.read_count(&dim)) return false;
        t.dims.push_back(dim);
      }
      if (!c_.read(&t.type_code) || !c_.read(&t.offset)) return false;
      out->tensors.push_back(std::move(t));
    }
    // read_gguf pads this position to the alignment to find where tensor data begins.
    out->infos_end = c_.pos();
    return true;
  }

 private:
  bool fail_code(CoreError::Kind k, uint32_t code) {
    err_->kind = k;
    err_->code = code;
    return false;
  }

  template <GgufType T, class X>
  bool scalar(GgufValue* out) {
    X x;
    if (!c_.read(&x)) return false;
    out->v.emplace<static_cast<size_t>(T)>(x);
    return true;
  }

  bool read_value(uint32_t type, uint32_t depth, GgufValue* out) {
    // The file's code is cast straight to the enum; codes outside the listed cases fall past the
    // switch to UnsupportedKvType.
    switch (static_cast<GgufType>(type)) {
      case GgufType::UInt8: return scalar<GgufType::UInt8, uint8_t>(out);
      case GgufType::Int8: return scalar<GgufType::Int8, int8_t>(out);
      case GgufType::UInt16: return scalar<GgufType::UInt16, uint16_t>(out);
      case GgufType::Int16: return scalar<GgufType::Int16, int16_t>(out);
      case GgufType::UInt32: return scalar<GgufType::UInt32, uint32_t>(out);
      case GgufType::Int32: return scalar<GgufType::Int32, int32_t>(out);
      case GgufType::Float32: return scalar<GgufType::Float32, float>(out);
      case GgufType::UInt64: return scalar<GgufType::UInt64, uint64_t>(out);
      case GgufType::Int64: return scalar<GgufType::Int64, int64_t>(out);
      case GgufType::Float64: return scalar<GgufType::Float64, double>(out);
      case GgufType::Bool: {
        uint8_t b;
        if (!c_.read(&b)) return false;
        // Any nonzero byte reads as true.
        out->v.emplace<static_cast<size_t>(GgufType::Bool)>(b != 0);
        return true;
      }
      case GgufType::String: {
        std::string s;
        if (!c_.read_string(&s)) return false;
        out->v.emplace<static_cast<size_t>(GgufType::String)>(std::move(s));
        return true;
      }
      case GgufType::Array: return read_array(depth, out);
    }
    return fail_code(CoreError::Kind::UnsupportedKvType, type);
  }

  bool read_array(uint32_t depth, GgufValue* out) {
    // Checked before the array header is read; the top-level value has depth 0, so kMaxArrayDepth
    // nested array levels parse and one more fails.
    if (depth >= kMaxArrayDepth) {
      err_->kind = CoreError::Kind::NestingTooDeep;
      err_->code = kMaxArrayDepth;
      return false;
    }
    uint32_t elem;
    uint64_t count;
    if (!c_.read(&elem) || !c_.read_count(&count)) return false;
    if (opt_.check_array_type_upfront && elem >= kGgufTypeCount)
      return fail_code(CoreError::Kind::UnsupportedKvType, elem);
    GgufArray arr;
    arr.elem_type = static_cast<GgufType>(elem);
    // Every element occupies at least one byte, so the loop ends with the
    // input even for a hostile count; memory grows only with real elements.
    arr.items.reserve(std::min(count, kMaxReserve));
    for (uint64_t i = 0; i < count; ++i) {
      GgufValue item;
      if (!read_value(elem, depth + 1, &item)) return false;
      arr.items.push_back(std::move(item));
    }
    out->v.emplace<static_cast<size_t>(GgufType::Array)>(std::move(arr));
    return true;
  }

  Cursor c_;
  const CoreOptions& opt_;
  CoreError* err_;
};

}  // namespace

std::string CoreError::text() const {
  // 128 bytes bound the two snprintf messages; the other kinds build std::string directly.
  char buf[128];
  switch (kind) {
    case Kind::NeedBytes:
      std::snprintf(buf, sizeof buf, "need %" PRIu64 " bytes, got %" PRIu64, need, got);
      return buf;
    case Kind::BadMagic:
      std::snprintf(buf, sizeof buf, "bad GGUF magic: 0x%08X", code);
      return buf;
    case Kind::UnsupportedVersion:
      return "unsupported GGUF version: " + std::to_string(code);
    case Kind::InvalidUtf8:
      return "invalid UTF-8 in GGUF string";
    case Kind::UnsupportedKvType:
      return "unsupported GGUF KV type: " + std::to_string(code);
    case Kind::NestingTooDeep:
      return "GGUF arrays nested more than " + std::to_string(code) + " deep";
    case Kind::TooManyDims:
      return "tensor '" + tensor + "' has " + std::to_string(code) + " dimensions (at most 4)";
  }
  return "GGUF parse error";
}

bool parse_core(std::span<const uint8_t> bytes, const CoreOptions& opt, CoreParse* out,
                CoreError* err) {
  Parser p(bytes, opt, err);
  return p.run(out);
}

bool valid_utf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    // ASCII takes one byte; otherwise the lead byte fixes the sequence length and its payload
    // bits.
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte (10xxxxxx) or a byte of 0xF8 or above cannot start a sequence.
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      uint8_t cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // kMin is indexed by length to reject overlong forms, e.g. C0 80 decodes to 0, below 0x80;
    // surrogates D800-DFFF and values above 10FFFF, such as F4 90 80 80, also fail.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool element_count(const std::vector<uint64_t>& dims, uint64_t* n) {
  // A zero dimension gives 0 elements at once, which keeps d = 0 out of the division below and
  // lets an otherwise overflowing shape pass.
  if (std::find(dims.begin(), dims.end(), uint64_t{0}) != dims.end()) {
    *n = 0;
    return true;
  }
  uint64_t total = 1;
  for (uint64_t d : dims) {
    // Checked before multiplying: dims 2^32 and 2^32 fail because 2^32 exceeds (2^64-1)/2^32.
    if (total > kU64Max / d) return false;
    total *= d;
  }
  *n = total;
  return true;
}

std::optional<uint64_t> usable_alignment(std::optional<uint64_t> v) {
  // Zero is rejected first because 0 & (0 - 1) is 0 and would pass the power-of-two test; 64 & 63
  // is 0 and passes, 48 & 47 is 32 and fails.
  if (!v || *v == 0 || *v > (uint64_t{1} << 30) || (*v & (*v - 1)) != 0) return std::nullopt;
  return v;
}

}  // namespace quarn::vantor::detail
