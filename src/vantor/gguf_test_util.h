// For tests: builds GGUF bytes by hand, including malformed ones.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quarn::vantor::testing {

struct Bytes {
  std::vector<uint8_t> b;

  // Copies the value's bytes in host order, so the output is little-endian only on little-endian
  // hosts.
  template <class T>
  Bytes& put(T v) {
    size_t at = b.size();
    b.resize(at + sizeof(T));
    std::memcpy(b.data() + at, &v, sizeof(T));
    return *this;
  }
  Bytes& u8(uint8_t v) { return put(v); }
  Bytes& u32(uint32_t v) { return put(v); }
  Bytes& u64(uint64_t v) { return put(v); }
  Bytes& f32(float v) { return put(v); }
  Bytes& f64(double v) { return put(v); }
  Bytes& raw(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Writes a 64-bit length, the version-2 layout; version-1 strings need u32 and raw instead.
  Bytes& str(const std::string& s) { return u64(s.size()).raw(s); }
  // magic, version, tensor count, kv count
  Bytes& header(uint32_t version, uint64_t n_tensors, uint64_t n_kv) {
    // Counts are always written 64-bit, so a version-1 header must be built by hand.
    return raw("GGUF").u32(version).u64(n_tensors).u64(n_kv);
  }
  // key and type code; the value follows
  Bytes& kv(const std::string& key, uint32_t type) { return str(key).u32(type); }
  // dims.size() becomes the 32-bit n_dims; each dimension is written 64-bit.
  Bytes& tensor(const std::string& name, std::vector<uint64_t> dims, uint32_t type, uint64_t offset) {
    str(name).u32(static_cast<uint32_t>(dims.size()));
    for (uint64_t d : dims) u64(d);
    return u32(type).u64(offset);
  }
  Bytes& pad_to(size_t align) {
    // Rounds the size up with zero bytes, e.g. 37 with align 32 becomes 64.
    b.resize((b.size() + align - 1) / align * align, 0);
    return *this;
  }
  Bytes& zeros(size_t n) {
    b.resize(b.size() + n, 0);
    return *this;
  }
  size_t size() const { return b.size(); }
};

}  // namespace quarn::vantor::testing
