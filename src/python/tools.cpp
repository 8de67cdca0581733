// Private helpers for `python3 -m quarn`: they return text, never print.
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "loader/model_config.h"
#include "python/module.h"
#include "vantor/compat/parse.h"
#include "vantor/gguf.h"

namespace quarn::py {
namespace {

// Example: a 10-item array prints its first 5 items then ", ..."; an 8-item array prints all 8.
constexpr size_t kMaxShownItems = 8;   // arrays longer than this are summarised
constexpr size_t kShownPrefix = 5;     // items shown of a summarised array
// Input bytes copied before a quoted string is cut off.
constexpr size_t kMaxStringBytes = 96;

// Writes s as a double-quoted literal with quotes, backslashes, newline, tab and other control
// bytes escaped; bytes 0x80 and above pass through unchanged.
void append_quoted(std::string& out, const std::string& s) {
  out += '"';
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i, ++n) {
    // n counts input bytes, so escapes do not shorten the limit; e.g. a 100-byte string keeps its
    // first 96 bytes, then gets a closing quote followed by ...(100 bytes).
    if (n >= kMaxStringBytes) {
      // stop at a character boundary
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) out += s[i++];
      out += "\"...(" + std::to_string(s.size()) + " bytes)";
      return;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Shortest text that reads back as the same value.
template <class F>
std::string float_text(F x) {
  char buf[64];
  // to_chars without a precision gives the shortest round-trip form; 64 bytes exceeds the longest
  // such text for float and double.
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

// ---- values of the standard reader ----

void append_value(std::string& out, const vantor::GgufValue& v);

// item_at appends the i-th item itself; only indices below shown are ever visited.
void append_items(std::string& out, size_t n, const auto& item_at) {
  out += '[';
  size_t shown = n > kMaxShownItems ? kShownPrefix : n;
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    item_at(i);
  }
  if (shown < n) out += ", ...";
  out += ']';
}

void append_value(std::string& out, const vantor::GgufValue& v) {
  using vantor::GgufType;
  switch (v.type()) {
    case GgufType::String: append_quoted(out, *v.as_string()); break;
    case GgufType::Bool: out += *v.as_bool() ? "true" : "false"; break;
    // The float alternatives are read from the variant by index; std::get throws
    // bad_variant_access if the value holds another alternative.
    case GgufType::Float32: out += float_text(std::get<6>(v.v)); break;
    case GgufType::Float64: out += float_text(std::get<12>(v.v)); break;
    case GgufType::UInt64: out += std::to_string(*v.as_uint()); break;
    case GgufType::Array: {
      const auto& items = v.as_array()->items;
      append_items(out, items.size(), [&](size_t i) { append_value(out, items[i]); });
      break;
    }
    // Every type not listed above is printed as a signed integer through as_int.
    default: out += std::to_string(*v.as_int()); break;
  }
}

// Arrays print as arr[element type,count]; for an array of arrays the first item's own text
// replaces the element name, e.g. arr[arr[X,2],3], while an empty one keeps the plain name.
std::string type_text(const vantor::GgufValue& v) {
  if (const auto* a = v.as_array()) {
    std::string t = "arr[";
    t += vantor::gguf_type_name(a->elem_type);
    if (a->elem_type == vantor::GgufType::Array && !a->items.empty()) t = "arr[" + type_text(a->items[0]);
    return t + "," + std::to_string(a->items.size()) + "]";
  }
  return std::string(vantor::gguf_type_name(v.type()));
}

// ---- values of the compatibility reader ----

void append_value(std::string& out, const vantor::compat::GgufValue& v) {
  using K = vantor::compat::GgufValue::Kind;
  switch (v.kind()) {
    case K::String: append_quoted(out, *v.as_string()); break;
    case K::Bool: out += *v.as_bool() ? "true" : "false"; break;
    case K::Float32: out += float_text(*v.as_float()); break;
    case K::UInt32:
    case K::Int64: out += std::to_string(*v.as_uint()); break;
    case K::Int32: out += std::to_string(*v.as_int()); break;
    case K::Array: {
      const auto& items = *v.as_array();
      append_items(out, items.size(), [&](size_t i) { append_value(out, items[i]); });
      break;
    }
  }
}

std::string type_text(const vantor::compat::GgufValue& v) {
  // Indexed by the Kind enumerator's value, so this order must match the enum's declaration order.
  static const char* kNames[] = {"String", "UInt32", "Int32", "Float32", "Int64", "Bool", "Array"};
  std::string t = kNames[static_cast<size_t>(v.kind())];
  if (const auto* a = v.as_array()) t += "[" + std::to_string(a->size()) + "]";
  return t;
}

// Shared by both readers' maps; keys appear in the map's own iteration order.
template <class Map>
void append_metadata(std::string& out, const Map& metadata) {
  out += "metadata (" + std::to_string(metadata.size()) + " keys):\n";
  for (const auto& [key, value] : metadata) {
    out += "  " + key + ": " + type_text(value) + " = ";
    append_value(out, value);
    out += '\n';
  }
}

// One tensor-table line; both readers' tensor records are converted into it.
struct Row {
  std::string name, type, dims;
  uint64_t offset, bytes;
};

void append_tensors(std::string& out, const std::vector<Row>& rows, uint64_t data_offset) {
  out += "tensors (" + std::to_string(rows.size()) + ", data at byte " + std::to_string(data_offset) +
         ", offsets relative to it):\n";
  // Column widths start at 4, the header word length, and grow to the longest entry; pad only
  // extends, so no cell is ever truncated.
  size_t wn = 4, wt = 4, wd = 4;
  for (const auto& r : rows) {
    wn = std::max(wn, r.name.size());
    wt = std::max(wt, r.type.size());
    wd = std::max(wd, r.dims.size());
  }
  auto pad = [](std::string s, size_t w) {
    s.resize(std::max(w, s.size()), ' ');
    return s;
  };
  // The offset column is fixed at 12 characters and the last column, bytes, is not padded.
  out += "  " + pad("name", wn) + "  " + pad("type", wt) + "  " + pad("dims", wd) + "  " +
         pad("offset", 12) + "  bytes\n";
  for (const auto& r : rows) {
    std::string line = "  " + pad(r.name, wn) + "  " + pad(r.type, wt) + "  " + pad(r.dims, wd) + "  " +
                       pad(std::to_string(r.offset), 12) + "  " + std::to_string(r.bytes);
    out += line + "\n";
  }
}

// e.g. {4096, 32} becomes "[4096, 32]"; an empty list becomes "[]".
std::string dims_text(const std::vector<uint64_t>& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

void append_config(std::string& out, const MetadataMap& metadata) {
  out += "configuration:\n";
  auto cfg = read_model_config(metadata);
  // A configuration error becomes a line of the report rather than failing the inspection.
  if (!cfg.ok()) {
    out += "  error: " + cfg.error().text + "\n";
    return;
  }
  out += config_lines(*cfg);
  // The extra line appears only when dual_rope_params yields a value.
  if (auto dual = dual_rope_params(metadata, *cfg)) out += dual_rope_line(*dual);
}

// The whole report, or an error when neither reader can read the file.
Result<std::string> inspect(const std::string& path) {
  auto file = vantor::MappedFile::open(path);
  if (!file.ok()) return Error("Failed to open GGUF file: " + path + ": " + file.error().text);
  const auto bytes = file->bytes();
  std::string out = "file: " + path + " (" + std::to_string(bytes.size()) + " bytes)\n";

  // The standard reader is tried first; the compatibility reader runs only if it fails.
  auto content = vantor::read_gguf(bytes);
  if (content.ok()) {
    const auto& c = *content;
    out += "reader: " + std::string(vantor::kStandardReaderName) + " (GGUF v" + std::to_string(c.version) +
           ", alignment " + std::to_string(c.alignment) + ")\n";
    append_metadata(out, c.metadata);
    append_config(out, metadata_from(c));
    std::vector<Row> rows;
    for (const auto& t : c.tensors)
      rows.push_back({t.name, std::string(type_name(t.type)), dims_text(t.dims), t.offset, t.byte_size});
    append_tensors(out, rows, c.data_offset);
    return out;
  }

  auto compat = vantor::compat::parse_gguf(bytes);
  // When both readers fail, only the compatibility reader's error is returned.
  if (!compat.ok()) return Error("vantor GGUF parse failed: " + compat.error().text);
  const auto& f = *compat;
  out += "reader: vantor compatibility (GGUF v" + std::to_string(f.version) + ", alignment " +
         std::to_string(f.alignment) + ", arch tag " + std::string(vantor::compat::compat_arch_name(f.architecture)) +
         "); the " + std::string(vantor::kStandardReaderName) + " reader failed: " + content.error().text + "\n";
  append_metadata(out, f.metadata);
  append_config(out, metadata_from(f));
  std::vector<Row> rows;
  for (const auto& t : f.tensors) {
    // Types the compatibility reader could not map are shown by their raw code.
    std::string type = t.tensor_type ? std::string(type_name(*t.tensor_type))
                                     : "code " + std::to_string(t.type_code) + " (unknown)";
    rows.push_back({t.name, type, dims_text(t.dims), t.offset, t.byte_size});
  }
  append_tensors(out, rows, f.data_start);
  return out;
}

PyObject* inspect_gguf(PyObject*, PyObject* args) {
  PyObject* path_bytes = nullptr;
  // PyUnicode_FSConverter turns a str or path-like argument into a new bytes object in the
  // filesystem encoding, which is released once copied.
  if (!PyArg_ParseTuple(args, "O&:_inspect_gguf", PyUnicode_FSConverter, &path_bytes)) return nullptr;
  std::string path(PyBytes_AsString(path_bytes), static_cast<size_t>(PyBytes_Size(path_bytes)));
  Py_DECREF(path_bytes);

  Result<std::string> r = Error("");
  // The GIL is released for the file work, so inspect and everything it calls must not touch
  // Python objects.
  Py_BEGIN_ALLOW_THREADS
  r = inspect(path);
  Py_END_ALLOW_THREADS
  if (!r.ok()) {
    const std::string& t = r.error().text;
    // Decoding with "replace" keeps invalid UTF-8 in the text from raising a second error; if even
    // that fails, its own error stays set.
    PyObject* msg = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "replace");
    if (msg != nullptr) {
      PyErr_SetObject(PyExc_RuntimeError, msg);
      Py_DECREF(msg);
    }
    return nullptr;
  }
  // Bytes 0x80 and above from the path or metadata pass through unchanged, so any invalid UTF-8
  // becomes replacement characters here.
  return PyUnicode_DecodeUTF8(r->data(), static_cast<Py_ssize_t>(r->size()), "replace");
}

PyMethodDef kFunctions[] = {
    {"_inspect_gguf", inspect_gguf, METH_VARARGS,
     "_inspect_gguf(path) -> str\n\nDescribe a GGUF file: the reader that read it, its metadata, the "
     "derived configuration and the tensor table. Raises RuntimeError when the file cannot be read."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns 0 on success and -1 with a Python error set, as PyModule_AddFunctions does.
int add_private_functions(PyObject* module) {
  return PyModule_AddFunctions(module, kFunctions);
}

}  // namespace quarn::py
