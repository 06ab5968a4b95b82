// Symbol versions in a link: .gnu.version, .gnu.version_r for references
// bound to versioned definitions of shared libraries, and .gnu.version_d
// for the version script's nodes.
#include <cstring>
#include <map>
#include <string>

#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

constexpr uint32_t kRoData = SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS | SF_READONLY | SF_DATA;

void put16(std::vector<unsigned char> &v, size_t at, uint16_t x) {
  v[at] = static_cast<unsigned char>(x);
  v[at + 1] = static_cast<unsigned char>(x >> 8);
}
void put32(std::vector<unsigned char> &v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; i++)
    v[at + i] = static_cast<unsigned char>(x >> (8 * i));
}

struct needed_version {
  std::string name;
  uint16_t index;
};

}  // namespace

namespace elflink {

bool size_version_sections(xol *out, xol_link_context *info) {
  elf_link_hash_table *t = elf_hash_table(info);
  elf_link_private *p = private_of(t);
  size_t n = p->dynsyms.size() + 1;

  // Version definitions: the base version (the output's name) and one per
  // named node of the version script.
  std::vector<version_node *> nodes;
  for (version_node *v = info->version_script; v; v = v->next)
    if (v->name && *v->name)
      nodes.push_back(v);

  // References to versioned definitions, by library in input order.
  std::map<xol *, std::vector<needed_version>> refs;
  std::vector<uint16_t> versym(n, 1);
  versym[0] = 0;
  uint16_t next_index = static_cast<uint16_t>(nodes.empty() ? 2 : nodes.size() + 2);
  for (size_t i = 0; i < p->dynsyms.size(); i++) {
    elf_link_entry *h = p->dynsyms[i];
    if (h->made_local) {
      versym[i + 1] = 0;
      continue;
    }
    if (h->defined_regular && !h->needs_copy_reloc) {
      version_node *v = static_cast<version_node *>(h->version_info);
      if (v && v->name && *v->name) {
        for (size_t k = 0; k < nodes.size(); k++)
          if (nodes[k] == v)
            versym[i + 1] = static_cast<uint16_t>(k + 2);
        if (h->version_state == VERSION_HIDDEN)
          versym[i + 1] |= VERSYM_HIDDEN;
      }
      continue;
    }
    const elf_host_verdef *vd = static_cast<const elf_host_verdef *>(h->version_info);
    if (!vd || !vd->owner || !vd->node_name || (vd->flags & VER_FLG_BASE))
      continue;
    std::vector<needed_version> &lst = refs[vd->owner];
    uint16_t idx = 0;
    for (needed_version &nv : lst)
      if (nv.name == vd->node_name)
        idx = nv.index;
    if (!idx) {
      idx = next_index++;
      lst.push_back({vd->node_name, idx});
    }
    versym[i + 1] = idx;
  }
  if (refs.empty() && nodes.empty())
    return true;

  p->versym = make_linker_section(info, ".gnu.version", kRoData, 1);
  if (!p->versym)
    return false;
  elf_section_data(p->versym)->header.type = SHT_GNU_versym;
  p->versym_bytes.assign(2 * n, 0);
  for (size_t i = 0; i < n; i++)
    put16(p->versym_bytes, 2 * i, versym[i]);
  p->versym->size = p->versym_bytes.size();
  _xol_elf_add_dynamic_entry(info, DT_VERSYM, 0);

  if (!nodes.empty()) {
    p->verdef = make_linker_section(info, ".gnu.version_d", kRoData, 2);
    if (!p->verdef)
      return false;
    elf_section_data(p->verdef)->header.type = SHT_GNU_verdef;
    const char *base = xol_link_shared(info) && elf_tdata(out)->needed_name
                           ? elf_tdata(out)->needed_name
                           : out->file_name;
    const char *slash = strrchr(base, '/');
    if (slash)
      base = slash + 1;
    size_t count = nodes.size() + 1;
    p->verdef_bytes.assign(count * 28, 0);
    for (size_t k = 0; k < count; k++) {
      const char *name = k == 0 ? base : nodes[k - 1]->name;
      size_t at = k * 28;
      put16(p->verdef_bytes, at, VER_DEF_CURRENT);
      put16(p->verdef_bytes, at + 2, k == 0 ? VER_FLG_BASE : 0);
      put16(p->verdef_bytes, at + 4, static_cast<uint16_t>(k + 1));
      put16(p->verdef_bytes, at + 6, 1);
      put32(p->verdef_bytes, at + 8, xol_elf_hash(name));
      put32(p->verdef_bytes, at + 12, 20);
      put32(p->verdef_bytes, at + 16, k + 1 < count ? 28 : 0);
      put32(p->verdef_bytes, at + 20, static_cast<uint32_t>(dynstr_add(p, name)));
      put32(p->verdef_bytes, at + 24, 0);
    }
    p->verdef->size = p->verdef_bytes.size();
    p->verdef_count = static_cast<uint32_t>(count);
    _xol_elf_add_dynamic_entry(info, DT_VERDEF, 0);
    _xol_elf_add_dynamic_entry(info, DT_VERDEFNUM, count);
  }

  if (!refs.empty()) {
    p->verneed = make_linker_section(info, ".gnu.version_r", kRoData, 2);
    if (!p->verneed)
      return false;
    elf_section_data(p->verneed)->header.type = SHT_GNU_verneed;
    std::vector<unsigned char> &b = p->verneed_bytes;
    size_t libs = 0;
    for (xol *lib : p->shared_libs) {
      auto it = refs.find(lib);
      if (it == refs.end())
        continue;
      libs++;
      size_t at = b.size();
      b.resize(at + 16 + 16 * it->second.size(), 0);
      put16(b, at, VER_NEED_CURRENT);
      put16(b, at + 2, static_cast<uint16_t>(it->second.size()));
      put32(b, at + 4, static_cast<uint32_t>(dynstr_add(p, elf_tdata(lib)->needed_name)));
      put32(b, at + 8, 16);
      for (size_t k = 0; k < it->second.size(); k++) {
        size_t a = at + 16 + 16 * k;
        const char *vn = it->second[k].name.c_str();
        put32(b, a, xol_elf_hash(vn));
        put16(b, a + 4, 0);
        put16(b, a + 6, it->second[k].index);
        put32(b, a + 8, static_cast<uint32_t>(dynstr_add(p, vn)));
        put32(b, a + 12, k + 1 < it->second.size() ? 16 : 0);
      }
      p->verneed_pending.push_back(at);
    }
    // Chain the records.
    for (size_t k = 0; k + 1 < p->verneed_pending.size(); k++)
      put32(b, p->verneed_pending[k] + 12,
            static_cast<uint32_t>(p->verneed_pending[k + 1] - p->verneed_pending[k]));
    p->verneed->size = b.size();
    p->verneed_count = static_cast<uint32_t>(libs);
    _xol_elf_add_dynamic_entry(info, DT_VERNEED, 0);
    _xol_elf_add_dynamic_entry(info, DT_VERNEEDNUM, libs);
  }
  return true;
}

}  // namespace elflink
