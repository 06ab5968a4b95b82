// Symbol versions in a link: .gnu.version_d for the version script's nodes,
// .gnu.version_r for references bound to versioned definitions of shared
// libraries, and the .gnu.version entry of each dynamic symbol.
#include <cstring>
#include <map>
#include <string>

#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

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

// Gives the dynamic owner's version section NAME the contents BYTES, or
// leaves it out of the output when there are none.
bool set_contents(xol_link_context *info, const char *name,
                  const std::vector<unsigned char> &bytes) {
  asection *s = dynamic_owner_section(info, name);
  if (!s)
    return false;
  if (bytes.empty()) {
    s->flags |= SF_EXCLUDE;
    return true;
  }
  s->contents = static_cast<unsigned char *>(xol_alloc(s->owner, bytes.size()));
  if (!s->contents)
    return false;
  memcpy(s->contents, bytes.data(), bytes.size());
  s->size = bytes.size();
  return true;
}

// The version definition of a library that H is bound to, or null.
const elf_host_verdef *library_version(const elf_link_entry *h) {
  if (h->made_local || (h->defined_regular && !h->needs_copy_reloc))
    return nullptr;
  const elf_host_verdef *vd = static_cast<const elf_host_verdef *>(h->version_info);
  if (!vd || !vd->owner || !vd->node_name || (vd->flags & VER_FLG_BASE))
    return nullptr;
  return vd;
}

}  // namespace

namespace elflink {

bool size_version_sections(xol *out, xol_link_context *info) {
  elf_link_hash_table *t = elf_hash_table(info);
  elf_link_private *p = private_of(t);
  std::vector<unsigned char> verdef_bytes, verneed_bytes;

  // Version definitions: the base version (the output's name) and one per
  // named node of the version script.
  p->version_nodes.clear();
  for (version_node *v = info->version_script; v; v = v->next)
    if (v->name && *v->name)
      p->version_nodes.push_back(v);

  // References to versioned definitions, by library in input order.
  struct collect {
    std::map<xol *, std::vector<needed_version>> refs;
    uint16_t next_index;
  } c{{}, static_cast<uint16_t>(p->version_nodes.empty() ? 2 : p->version_nodes.size() + 2)};
  xol_link_hash_traverse(
      &t->root,
      [](xol_link_entry *e, void *data) {
        collect *c = static_cast<collect *>(data);
        elf_link_entry *h = reinterpret_cast<elf_link_entry *>(e);
        const elf_host_verdef *vd =
            h->dynamic_symbol_index != -1 ? library_version(h) : nullptr;
        if (!vd)
          return true;
        std::vector<needed_version> &lst = c->refs[vd->owner];
        for (needed_version &nv : lst)
          if (nv.name == vd->node_name)
            return true;
        lst.push_back({vd->node_name, c->next_index++});
        return true;
      },
      &c);
  p->needed_versions.clear();
  for (auto &[lib, lst] : c.refs)
    for (needed_version &nv : lst)
      p->needed_versions[{lib, nv.name}] = nv.index;

  elf_private_data *td = elf_tdata(out);
  if (!p->version_nodes.empty()) {
    const char *base = xol_link_shared(info) && td->needed_name ? td->needed_name
                                                                : out->file_name;
    const char *slash = strrchr(base, '/');
    if (slash)
      base = slash + 1;
    size_t count = p->version_nodes.size() + 1;
    verdef_bytes.assign(count * 28, 0);
    for (size_t k = 0; k < count; k++) {
      const char *name = k == 0 ? base : p->version_nodes[k - 1]->name;
      size_t at = k * 28;
      put16(verdef_bytes, at, VER_DEF_CURRENT);
      put16(verdef_bytes, at + 2, k == 0 ? VER_FLG_BASE : 0);
      put16(verdef_bytes, at + 4, static_cast<uint16_t>(k + 1));
      put16(verdef_bytes, at + 6, 1);
      put32(verdef_bytes, at + 8, xol_elf_hash(name));
      put32(verdef_bytes, at + 12, 20);
      put32(verdef_bytes, at + 16, k + 1 < count ? 28 : 0);
      put32(verdef_bytes, at + 20, static_cast<uint32_t>(dynstr_add(info, name)));
      put32(verdef_bytes, at + 24, 0);
    }
    td->version_definition_count = static_cast<uint32_t>(count);
  }

  if (!c.refs.empty()) {
    std::vector<unsigned char> &b = verneed_bytes;
    std::vector<size_t> starts;
    for (xol *lib : p->shared_libs) {
      auto it = c.refs.find(lib);
      if (it == c.refs.end())
        continue;
      size_t at = b.size();
      b.resize(at + 16 + 16 * it->second.size(), 0);
      put16(b, at, VER_NEED_CURRENT);
      put16(b, at + 2, static_cast<uint16_t>(it->second.size()));
      put32(b, at + 4, static_cast<uint32_t>(dynstr_add(info, elf_tdata(lib)->needed_name)));
      put32(b, at + 8, 16);
      for (size_t k = 0; k < it->second.size(); k++) {
        size_t a = at + 16 + 16 * k;
        const char *vn = it->second[k].name.c_str();
        put32(b, a, xol_elf_hash(vn));
        put16(b, a + 4, 0);
        put16(b, a + 6, it->second[k].index);
        put32(b, a + 8, static_cast<uint32_t>(dynstr_add(info, vn)));
        put32(b, a + 12, k + 1 < it->second.size() ? 16 : 0);
      }
      starts.push_back(at);
    }
    // Chain the records.
    for (size_t k = 0; k + 1 < starts.size(); k++)
      put32(b, starts[k] + 12, static_cast<uint32_t>(starts[k + 1] - starts[k]));
    td->version_reference_count = static_cast<uint32_t>(starts.size());
  }
  return set_contents(info, ".gnu.version_d", verdef_bytes) &&
         set_contents(info, ".gnu.version_r", verneed_bytes);
}

uint16_t version_index(xol_link_context *info, const elf_link_entry *h) {
  elf_link_private *p = private_of(elf_hash_table(info));
  if (h->made_local)
    return 0;
  if (h->defined_regular && !h->needs_copy_reloc) {
    const version_node *v = static_cast<const version_node *>(h->version_info);
    uint16_t index = 1;
    if (v && v->name && *v->name)
      for (size_t k = 0; k < p->version_nodes.size(); k++)
        if (p->version_nodes[k] == v)
          index = static_cast<uint16_t>(k + 2);
    if (index != 1 && h->version_state == VERSION_HIDDEN)
      index |= VERSYM_HIDDEN;
    return index;
  }
  const elf_host_verdef *vd = library_version(h);
  if (!vd)
    return 1;
  auto it = p->needed_versions.find({vd->owner, vd->node_name});
  return it == p->needed_versions.end() ? 1 : it->second;
}

}  // namespace elflink

extern "C" bool _xol_elf_link_hide_sym_by_version(xol_link_context *info, elf_link_entry *h) {
  version_node *vs = info->version_script;
  if (!vs)
    return false;
  bool hide = false;
  version_node *v = xol_find_version_for_sym(vs, elf_entry_name(h), &hide);
  if (v && !hide) {
    h->version_info = v;
    return false;
  }
  return hide;
}
