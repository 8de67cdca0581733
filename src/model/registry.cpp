// general.architecture -> family. Adding a family: its file under archs/ and
// its line in QUARN_FAMILIES (archs/families.h).
#include <array>
#include <string>

#include "model/archs/families.h"

namespace quarn {
namespace {

struct Entry {
  std::string_view name;
  std::unique_ptr<Architecture> (*make)();
};

#define QUARN_FAMILY_ENTRY(name) {#name, &make_##name},
constexpr Entry kFamilies[] = {QUARN_FAMILIES(QUARN_FAMILY_ENTRY){"nomic-bert", &make_nomic_bert}};
#undef QUARN_FAMILY_ENTRY

// Families whose files are recognised but whose layers this build cannot run.
struct Pending {
  std::string_view name;
  std::string_view reason;
};
// None at present.
constexpr std::array<Pending, 0> kPending{};

}  // namespace

std::unique_ptr<Architecture> make_architecture(std::string_view name) {
  for (const Entry& e : kFamilies)
    if (e.name == name) return e.make();
  return nullptr;
}

std::vector<std::string_view> known_families() {
  std::vector<std::string_view> out;
  for (const Entry& e : kFamilies) out.push_back(e.name);
  return out;
}

std::string_view unsupported_reason(std::string_view name) {
  for (const Pending& p : kPending)
    if (p.name == name) return p.reason;
  return {};
}

}  // namespace quarn
