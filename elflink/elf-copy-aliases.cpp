// Copy relocations and the other names of the copied data: a shared
// library often defines one object under several names (environ, _environ
// and __environ).  When the output takes a copy of the object under one
// name, every other name the library defines at that place moves to the
// copy and is exported, so that the library's own references, bound
// through its dynamic symbols, reach the copy too.
#include <map>
#include <utility>

#include "elflink/elf-link-private.h"

namespace elflink {

bool redirect_copy_aliases(xol_link_context *info, const std::vector<copied_symbol> &copies) {
  if (copies.empty())
    return true;
  struct state {
    xol_link_context *info;
    std::map<std::pair<const asection *, uint64_t>, elf_link_entry *> at;
    bool failed = false;
  } st{info, {}};
  for (const copied_symbol &c : copies)
    st.at.emplace(std::make_pair(c.lib_section, c.lib_value), c.h);
  for (const copied_symbol &c : copies) {
    // A second copy of the same place (two names referenced directly)
    // shares the first one's.
    elf_link_entry *first = st.at[{c.lib_section, c.lib_value}];
    if (first != c.h) {
      c.h->root.u.def.section = first->root.u.def.section;
      c.h->root.u.def.value = first->root.u.def.value;
    }
  }
  xol_link_hash_traverse(
      &elf_hash_table(info)->root,
      [](xol_link_entry *e, void *data) {
        state *s = static_cast<state *>(data);
        elf_link_entry *h = reinterpret_cast<elf_link_entry *>(e);
        if (!elf_entry_is_defined(h) || !h->defined_dynamic || h->defined_regular ||
            h->needs_copy_reloc)
          return true;
        auto it = s->at.find({h->root.u.def.section, h->root.u.def.value});
        if (it == s->at.end())
          return true;
        elf_link_entry *c = it->second;
        h->root.u.def.section = c->root.u.def.section;
        h->root.u.def.value = c->root.u.def.value;
        if (!h->symbol_size)
          h->symbol_size = c->symbol_size;
        h->needs_copy_reloc = 1;
        h->defined_regular = 1;
        if (h->dynamic_symbol_index == -1 && !xol_elf_link_record_dynamic_symbol(s->info, h)) {
          s->failed = true;
          return false;
        }
        return true;
      },
      &st);
  return !st.failed;
}

}  // namespace elflink
