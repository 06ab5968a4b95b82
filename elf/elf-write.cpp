// ELF output: the initial file header, one section header per section,
// section numbering, group contents, the symbol table, the layout driver,
// setting section contents and writing the whole file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "elf/elf-swap.h"
#include "elf/elf-write.h"

namespace {

elf_output_data *out_data(xol *d) { return elf_private(d)->output_part; }

bool starts_with(const char *s, const char *p) { return strncmp(s, p, strlen(p)) == 0; }

// Loops over records reached through pointers fetch the records a few
// steps ahead of the one they work on.
constexpr uint32_t kFetchAhead = 8;

// Both lines of header I of N, when there is one.
inline void prefetch_header(elf_host_shdr *const *headers, uint32_t i, uint32_t n) {
  if (i < n) {
    const char *p = reinterpret_cast<const char *>(headers[i]);
    __builtin_prefetch(p);
    __builtin_prefetch(p + sizeof(elf_host_shdr) - 1);
  }
}

// The hash of the name of section S of a descriptor: its entry in the
// section table holds it while the entry's key is the name.
uint64_t section_name_hash(const asection *s) {
  const auto *e = reinterpret_cast<const xol_section_hash_entry *>(
      reinterpret_cast<const char *>(s) - offsetof(xol_section_hash_entry, section));
  return e->root.key == s->name ? e->root.hash : xol_hash_hash(s->name, nullptr);
}

uint32_t index_of_named(xol *d, const char *name) {
  asection *s = xol_get_section_by_name(d, name);
  if (!s || !elf_section_private(s))
    return 0;
  return elf_section_private(s)->elf_index;
}

// What the header pass learns about the sections for the passes after it:
// the numbering needs the group and header counts up front, the symbol map
// the largest section index, the layout whether anything is compressed.
struct fake_sections_arg {
  xol_link_context *info;
  bool failed;
  bool any_compress;
  uint32_t groups;          // headers of type SHT_GROUP
  uint32_t max_index;       // largest section index
  uint64_t headers;         // section headers plus relocation headers
  uint64_t reloc_count;     // relocations of all sections
  uint32_t grouped;         // sections with SF_GROUP
  uint32_t grouped_untyped; // ... whose header is not SHT_GROUP
  uint32_t sections;        // sections the walk has reached
  uint64_t group_bytes;     // contents that group headers will need
  // The hashes of the names of the sections ahead, worked out by a cursor
  // kNamesAhead sections ahead of the walk so that their buckets are
  // fetched, and half as far ahead their chains; by place in the list.
  static constexpr unsigned kNamesAhead = 8, kRing = 16;
  struct name_ahead {
    const asection *sec;
    const char *name;
    uint64_t hash;
  } ring[kRing];
  const asection *cursor;   // the next section to hash
  uint64_t hashed;          // the sections the cursor has passed
  xol_elf_section_lookahead records;
};

// One section header per section.
void elf_fake_sections(xol *d, asection *asect, void *argp) {
  fake_sections_arg *arg = static_cast<fake_sections_arg *>(argp);
  if (arg->failed)
    return;
  elf_output_data *o = out_data(d);
  uint64_t here = arg->sections++;
  if (here == 0) {
    arg->cursor = asect;
    arg->records.start(asect);
  }
  arg->records.step();
  {
    constexpr unsigned kAhead = fake_sections_arg::kNamesAhead, kRing = fake_sections_arg::kRing;
    static_assert(kRing >= kAhead + 1);
    elf_strtab_hash *names = o->strtab_builder;
    for (; arg->cursor && arg->hashed < here + kAhead; arg->hashed++) {
      const asection *c = arg->cursor;
      auto &slot = arg->ring[arg->hashed % kRing];
      slot = {c, c->name, c->name ? section_name_hash(c) : 0};
      if (c->name)
        _xol_elf_strtab_prefetch(names, slot.hash, 0);
      arg->cursor = c->next;
    }
    if (here + kAhead / 2 < arg->hashed) {
      const auto &mid = arg->ring[(here + kAhead / 2) % kRing];
      if (mid.name)
        _xol_elf_strtab_prefetch(names, mid.hash, 1);
    }
  }
  elf_private_section_data *esd = elf_section_private(asect);
  if (!esd) {
    arg->failed = true;
    return;
  }
  const elf_backend_table *be = elf_backend(d);
  const elf_class_size_info *si = elf_class_sizes(d);
  elf_host_shdr *h = &esd->header;

  // Name.
  bool delay = false;
  const char *name = asect->name;
  if (arg->info == nullptr && (asect->flags & SF_ELF_RENAME)) {
    char *n = nullptr;
    if (d->file_flags & (XF_DECOMPRESS_DEBUG | XF_COMPRESS_WITH_HEADER)) {
      if (name[0] == '.' && name[1] == 'z') {
        n = convert_zdebug_to_debug(d, name);
        if (!n) {
          arg->failed = true;
          return;
        }
      }
    } else if (asect->compress_state != 0) {
      n = convert_debug_to_zdebug(d, name);
      if (!n) {
        arg->failed = true;
        return;
      }
    }
    if (n) {
      xol_rename_section(asect, n);
      name = asect->name;
    }
  }
  // A link asked for compressed debugging information: the .debug_
  // sections are compressed when the file is written, and named then.
  if (arg->info && (arg->info->compress_debug_mode & 1) && (asect->flags & SF_DEBUGGING) &&
      strlen(name) >= 7 && name[1] == 'd' && name[6] == '_')
    asect->flags |= SF_ELF_COMPRESS;
  if (asect->flags & SF_ELF_COMPRESS) {
    delay = true;
    h->name = 0xffffffffu;
  }
  if (!delay) {
    elf_strtab_hash *names = o->strtab_builder;
    const auto &mine = arg->ring[here % fake_sections_arg::kRing];
    uint64_t hash = mine.sec == asect && mine.name == name && here < arg->hashed
                        ? mine.hash
                        : section_name_hash(asect);
    size_t idx = _xol_elf_strtab_add_hashed(names, name, hash, false);
    if (idx == static_cast<size_t>(-1)) {
      arg->failed = true;
      return;
    }
    h->name = static_cast<uint32_t>(idx);
  }

  unsigned opb = xol_octets_per_byte(d, asect);
  if (opb == 0)
    opb = 1;
  if ((asect->flags & SF_ALLOC) || asect->vma_set_by_user)
    h->addr = asect->vma * opb;
  else
    h->addr = 0;
  h->offset = 0;
  h->size = asect->size;
  h->link = 0;
  h->section = asect;
  h->contents = nullptr;

  if (asect->align_power > 62) {
    _xol_error_handler(_("%pB: error: alignment power %d of section `%pA' is too big"), d,
                       asect->align_power, asect);
    arg->failed = true;
    return;
  }
  uint64_t a = h->addr | (uint64_t(1) << asect->align_power);
  h->addralign = a & -a;

  // Type.
  uint32_t sh_type = h->type;
  if ((asect->flags & SF_GROUP) && h->type == SHT_NULL) {
    h->type = SHT_GROUP;
    h->entsize = 4;
  } else {
    unsigned int def = xol_elf_get_default_section_type(asect->flags);
    if (h->type == SHT_NULL)
      h->type = def;
    else if (h->type == SHT_NOBITS && def == SHT_PROGBITS) {
      if (asect->flags & SF_ALLOC) {
        _xol_error_handler(_("warning: section `%pA' type changed to PROGBITS"), asect);
        h->type = SHT_PROGBITS;
      }
    }
  }
  sh_type = h->type;

  switch (h->type) {
    case SHT_RELA:
      if (elf_backend_flag(be, EBF_RELA_ALLOWED))
        h->entsize = si->rela_entry_size;
      break;
    case SHT_REL:
      if (elf_backend_flag(be, EBF_REL_ALLOWED))
        h->entsize = si->rel_entry_size;
      break;
    case SHT_HASH:
      h->entsize = si->hash_entry_size;
      break;
    case SHT_DYNAMIC:
      h->entsize = si->dyn_entry_size;
      break;
    case SHT_DYNSYM:
      h->entsize = si->sym_entry_size;
      break;
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
      h->entsize = si->arch_bits / 8;
      break;
    case SHT_GROUP:
      h->entsize = 4;
      break;
    case SHT_GNU_HASH:
      h->entsize = si->arch_bits == 64 ? 0 : 4;
      break;
    case SHT_GNU_versym:
      h->entsize = 2;
      break;
    case SHT_GNU_verdef:
      h->entsize = 0;
      if (h->info == 0)
        h->info = elf_private(d)->version_definition_count;
      break;
    case SHT_GNU_verneed:
      h->entsize = 0;
      if (h->info == 0)
        h->info = elf_private(d)->version_reference_count;
      break;
    default:
      break;
  }

  // Flags.
  uint32_t f = asect->flags;
  if (f & SF_ALLOC)
    h->flags |= SHF_ALLOC;
  if (!(f & SF_READONLY))
    h->flags |= SHF_WRITE;
  if (f & SF_CODE)
    h->flags |= SHF_EXECINSTR;
  if (f & SF_MERGE) {
    h->flags |= SHF_MERGE;
    h->entsize = asect->entity_size;
  }
  if (f & SF_STRINGS)
    h->flags |= SHF_STRINGS;
  if (!(f & SF_GROUP) && esd->group_name)
    h->flags |= SHF_GROUP;
  if (f & SF_THREAD_LOCAL)
    h->flags |= SHF_TLS;
  if ((f & SF_EXCLUDE) && !(f & SF_GROUP))
    h->flags |= SHF_EXCLUDE;

  // Relocation headers.
  if (f & SF_RELOC) {
    elf_reloc_data *rd = asect->uses_rela ? &esd->rela : &esd->rel;
    if (!rd->header &&
        !_xol_elf_init_reloc_shdr(d, rd, name, asect->uses_rela != 0, delay)) {
      arg->failed = true;
      return;
    }
  }

  if (be->fake_sections && !be->fake_sections(d, h, asect)) {
    arg->failed = true;
    return;
  }
  if (sh_type == SHT_NOBITS && asect->size != 0)
    h->type = SHT_NOBITS;

  arg->groups += h->type == SHT_GROUP;
  arg->headers += 1 + (esd->rel.header != nullptr) + (esd->rela.header != nullptr);
  arg->reloc_count += asect->reloc_count;
  if (asect->index > arg->max_index)
    arg->max_index = asect->index;
  if (asect->flags & SF_ELF_COMPRESS)
    arg->any_compress = true;
  if (asect->flags & SF_GROUP) {
    arg->grouped++;
    arg->grouped_untyped += h->type != SHT_GROUP;
    if (!(asect->flags & SF_LINKER_CREATED) && asect->contents == nullptr) {
      uint64_t sum = arg->group_bytes + asect->size;
      arg->group_bytes = sum < arg->group_bytes ? ~uint64_t(0) : sum;
    }
  }
}

void add_name_ref(elf_output_data *o, const elf_host_shdr *h) {
  if (h->name != 0xffffffffu)
    _xol_elf_strtab_addref(o->strtab_builder, h->name);
}

// The sh_link/sh_info rules that look at other sections: ordering links,
// .stab string tables, and the dynamic sections linked by name.
bool apply_link_rules(xol *d, xol_link_context *info, asection *sec) {
  elf_private_data *td = elf_private(d);
  const elf_backend_table *be = elf_backend(d);
  elf_private_section_data *esd = elf_section_private(sec);

  if (esd->header.flags & SHF_LINK_ORDER) {
    asection *s = esd->link_order_target;
    if (!s) {
      if (be->link_order_error_reporter)
        be->link_order_error_reporter(_("%pB: warning: sh_link not set for section `%pA'"), d,
                                      sec);
    } else if (info == nullptr) {
      asection *os = s->owner == d ? s : s->out_section;
      if (!os || !elf_section_private(os) || os->owner != d) {
        _xol_error_handler(
            _("%pB: sh_link of section `%pA' points to removed section `%pA' of `%pB'"), d, sec,
            s, s->owner);
        xol_set_error(xol_error_bad_value);
        return false;
      }
      esd->header.link = elf_section_private(os)->elf_index;
    } else {
      // A link names the input section; a discarded one stands for its
      // kept copy.
      if (s->out_section && xol_is_abs_section(s->out_section) && !xol_is_abs_section(s) &&
          s->info_kind != SEC_INFO_MERGE && s->info_kind != SEC_INFO_JUST_SYMS) {
        _xol_error_handler(
            _("%pB: sh_link of section `%pA' points to discarded section `%pA' of `%pB'"), d,
            sec, s, s->owner);
        asection *kept = _xol_elf_check_kept_section(s, info);
        if (!kept) {
          xol_set_error(xol_error_bad_value);
          return false;
        }
        s = kept;
      }
      asection *os = s->out_section;
      if (!os || !elf_section_private(os)) {
        xol_assert("elf", __LINE__);
        return false;
      }
      esd->header.link = elf_section_private(os)->elf_index;
    }
  }

  const char *name = sec->name;
  switch (esd->header.type) {
    case SHT_STRTAB: {
      size_t len = strlen(name);
      if (starts_with(name, ".stab") && len > 3 && strcmp(name + len - 3, "str") == 0) {
        char *alc = static_cast<char *>(malloc(len - 2));
        if (!alc)
          return false;
        memcpy(alc, name, len - 3);
        alc[len - 3] = 0;
        asection *s = xol_get_section_by_name(d, alc);
        free(alc);
        if (s && elf_section_private(s)) {
          elf_section_private(s)->header.entsize = 12;
          elf_section_private(s)->header.link = esd->elf_index;
        }
      }
      break;
    }
    case SHT_REL:
    case SHT_RELA: {
      uint32_t dynsym = index_of_named(d, ".dynsym");
      if (dynsym)
        esd->header.link = dynsym;
      const char *prefix = esd->header.type == SHT_RELA ? ".rela" : ".rel";
      if (starts_with(name, prefix)) {
        const elf_backend_table *obe = elf_backend(sec->owner);
        if (obe->plt_get_reloc_section) {
          asection *s = obe->plt_get_reloc_section(sec->owner, name + strlen(prefix));
          if (s && elf_section_private(s) && s->owner == d) {
            esd->header.info = elf_section_private(s)->elf_index;
            esd->header.flags |= SHF_INFO_LINK;
          }
        }
      }
      break;
    }
    case SHT_HASH:
    case SHT_GNU_HASH:
    case SHT_GNU_versym: {
      uint32_t dynsym = index_of_named(d, ".dynsym");
      if (dynsym)
        esd->header.link = dynsym;
      break;
    }
    case SHT_DYNAMIC:
    case SHT_DYNSYM:
    case SHT_GNU_verdef:
    case SHT_GNU_verneed: {
      uint32_t dynstr = index_of_named(d, ".dynstr");
      if (dynstr)
        esd->header.link = dynstr;
      break;
    }
    case SHT_GNU_LIBLIST: {
      uint32_t s = index_of_named(d, (esd->header.flags & SHF_ALLOC) ? ".dynstr" : ".gnu.libstr");
      if (s)
        esd->header.link = s;
      break;
    }
    case SHT_GROUP:
      esd->header.link = td->symtab_index;
      break;
    default:
      break;
  }
  return true;
}

// Whether apply_link_rules does more for a section than give a group
// header the symbol table as sh_link.
bool needs_link_rules(const elf_host_shdr &h) {
  if (h.flags & SHF_LINK_ORDER)
    return true;
  switch (h.type) {
    case SHT_STRTAB:
    case SHT_REL:
    case SHT_RELA:
    case SHT_HASH:
    case SHT_GNU_HASH:
    case SHT_GNU_versym:
    case SHT_DYNAMIC:
    case SHT_DYNSYM:
    case SHT_GNU_verdef:
    case SHT_GNU_verneed:
    case SHT_GNU_LIBLIST:
      return true;
    default:
      return false;
  }
}

// Section numbers, the header array and the sh_link/sh_info rules.  The
// counts gathered by the header pass let one walk over the sections give
// every number (groups first, then each section with its relocation
// headers), fill the header array and link the relocation headers; the
// few sections whose links name other sections follow in list order.
bool assign_section_numbers(xol *d, xol_link_context *info, const fake_sections_arg &counts) {
  elf_private_data *td = elf_private(d);
  elf_output_data *o = out_data(d);

  _xol_elf_strtab_clear_all_refs(o->strtab_builder);

  if (counts.reloc_count == 0)
    d->file_flags &= ~XF_HAS_RELOCS;

  // Numbers after the sections and their relocation headers.
  uint64_t next = 1 + counts.headers;
  bool need_symtab =
      d->symbol_count > 0 ||
      (info == nullptr && (d->file_flags & XF_HAS_RELOCS) &&
       !(d->file_flags & (XF_EXECUTABLE | XF_DYNAMIC)));
  uint32_t symtab_index = 0, shndx_index = 0, strtab_index = 0;
  if (need_symtab) {
    symtab_index = static_cast<uint32_t>(next++);
    if (next > 0xfefe)
      shndx_index = static_cast<uint32_t>(next++);
    strtab_index = static_cast<uint32_t>(next++);
  }
  uint64_t shstrtab_index = next++;
  if (next > 0xfffffeffu) {
    _xol_error_handler(_("%pB: too many sections: %u"), d, static_cast<unsigned>(next));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  uint32_t section_number = static_cast<uint32_t>(next);

  if (need_symtab) {
    td->symtab_index = symtab_index;
    add_name_ref(o, &td->symbol_table_header);
    if (shndx_index) {
      if (td->extended_index_tables)
        xol_assert("elf", __LINE__);
      elf_extended_index_node *n =
          static_cast<elf_extended_index_node *>(xol_zalloc(d, sizeof *n));
      if (!n)
        return false;
      n->next = td->extended_index_tables;
      td->extended_index_tables = n;
      n->index = shndx_index;
      size_t idx = _xol_elf_strtab_add(o->strtab_builder, ".symtab_shndx", false);
      if (idx == static_cast<size_t>(-1))
        return false;
      n->header.name = static_cast<uint32_t>(idx);
    }
    o->strtab_index = strtab_index;
    add_name_ref(o, &td->symbol_names_header);
  } else {
    td->symtab_index = 0;
    o->strtab_index = 0;
  }
  o->shstrtab_index = static_cast<uint32_t>(shstrtab_index);
  add_name_ref(o, &td->section_names_header);
  td->file_header.shstrndx = o->shstrtab_index;
  td->file_header.shnum = section_number;
  td->section_header_count = section_number;
  d->section_count = section_number;

  elf_host_shdr **i_shdrp =
      static_cast<elf_host_shdr **>(xol_zalloc(d, section_number * sizeof(elf_host_shdr *)));
  if (!i_shdrp)
    return false;
  i_shdrp[0] = static_cast<elf_host_shdr *>(xol_zalloc(d, sizeof(elf_host_shdr)));
  if (!i_shdrp[0]) {
    xol_release(d, i_shdrp);
    return false;
  }
  td->section_headers = i_shdrp;
  i_shdrp[o->shstrtab_index] = &td->section_names_header;
  if (need_symtab) {
    i_shdrp[td->symtab_index] = &td->symbol_table_header;
    if (td->extended_index_tables) {
      i_shdrp[td->extended_index_tables->index] = &td->extended_index_tables->header;
      td->extended_index_tables->header.link = td->symtab_index;
    }
    i_shdrp[o->strtab_index] = &td->symbol_names_header;
    td->symbol_table_header.link = o->strtab_index;
  }

  // Sections whose links need every number, in list order.
  asection **linked = nullptr;
  size_t nlinked = 0, linked_cap = 0;
  bool stab_strings = false;
  uint32_t group_number = 1;
  uint32_t other_number = 1 + counts.groups;
  uint32_t limit = static_cast<uint32_t>(1 + counts.headers);
  xol_elf_section_lookahead ahead(d->first_section);
  for (asection *sec = d->first_section; sec; sec = sec->next) {
    ahead.step();
    elf_private_section_data *esd = elf_section_private(sec);
    uint32_t index;
    if (esd->header.type == SHT_GROUP)
      index = group_number++;
    else
      index = other_number++;
    // The header pass counted these sections; a list that changed since
    // would overrun the array.
    if (group_number > 1 + counts.groups || other_number > limit) {
      free(linked);
      xol_assert("elf", __LINE__);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    esd->elf_index = index;
    add_name_ref(o, &esd->header);
    i_shdrp[index] = &esd->header;
    for (elf_reloc_data *rd : {&esd->rel, &esd->rela}) {
      elf_host_shdr *rh = rd->header;
      if (!rh) {
        rd->section_index = 0;
        continue;
      }
      if (other_number >= limit) {
        free(linked);
        xol_assert("elf", __LINE__);
        xol_set_error(xol_error_bad_value);
        return false;
      }
      rd->section_index = other_number++;
      add_name_ref(o, rh);
      i_shdrp[rd->section_index] = rh;
      rh->link = td->symtab_index;
      rh->info = index;
      rh->flags |= SHF_INFO_LINK;
    }
    if (needs_link_rules(esd->header)) {
      if (nlinked == linked_cap) {
        size_t cap = linked_cap ? linked_cap * 2 : 16;
        asection **grown = static_cast<asection **>(realloc(linked, cap * sizeof *grown));
        if (!grown) {
          free(linked);
          xol_set_error(xol_error_no_memory);
          return false;
        }
        linked = grown;
        linked_cap = cap;
      }
      linked[nlinked++] = sec;
      if (esd->header.type == SHT_STRTAB && starts_with(sec->name, ".stab"))
        stab_strings = true;
    } else if (esd->header.type == SHT_GROUP) {
      esd->header.link = td->symtab_index;
    }
  }
  if (group_number != 1 + counts.groups || other_number != limit) {
    free(linked);
    xol_assert("elf", __LINE__);
    xol_set_error(xol_error_bad_value);
    return false;
  }

  bool ok = true;
  if (stab_strings) {
    // A .stab string table sets the link of another section, which that
    // section's own rules may set again: keep the list order for all.
    for (asection *sec = d->first_section; ok && sec; sec = sec->next)
      ok = apply_link_rules(d, info, sec);
  } else {
    for (size_t i = 0; ok && i < nlinked; i++)
      ok = apply_link_rules(d, info, linked[i]);
  }
  free(linked);
  return ok;
}

/* ------------------------------------------------------------------ */
/* The symbol table.                                                   */

inline uintptr_t sym_index(const asymbol *s) { return reinterpret_cast<uintptr_t>(s->backend_data); }
inline void set_sym_index(asymbol *s, uintptr_t v) { s->backend_data = reinterpret_cast<void *>(v); }

elf_symbol_record *as_elf_symbol(asymbol *s) {
  xol *owner = s->owner;
  if (!owner || !xol_is_elf(owner) || !elf_private(owner))
    return nullptr;
  return reinterpret_cast<elf_symbol_record *>(s);
}


bool ignore_section_sym(xol *d, asymbol *sym) {
  if (!sym->section)
    return true;
  elf_symbol_record *e = as_elf_symbol(sym);
  if (e && xol_is_abs_section(sym->section) && e->internal_elf_sym.shndx != 0)
    return true;
  asection *s = sym->section;
  if (s->owner != d) {
    bool placed = s->out_section && s->out_section->owner == d && s->out_offset == 0;
    if (!placed && !xol_is_abs_section(s))
      return true;
  }
  return false;
}

// Also counts the symbols kept that are no section symbols in *PNAMED: at
// least the names a signature index will hold.
bool elf_map_symbols(xol *d, uint32_t max_index, uint32_t nsections, unsigned int *plocals,
                     unsigned int *pnamed) {
  elf_output_data *o = out_data(d);
  unsigned int symcount = d->symbol_count;
  asymbol **syms = d->output_symbols;
  uint32_t nslots = max_index + 1;
  asymbol **sect_syms = static_cast<asymbol **>(xol_zalloc(d, nslots * sizeof(asymbol *)));
  if (!sect_syms)
    return false;
  o->section_symbols = sect_syms;
  o->section_symbol_count = nslots;

  // One walk over the symbols: the section symbols' slots, and the class
  // of each symbol (0 dropped, 1 local, 2 global) for the placing below.
  unsigned char *cls = static_cast<unsigned char *>(malloc(symcount ? symcount : 1));
  if (!cls) {
    xol_set_error(xol_error_no_memory);
    return false;
  }
  unsigned num_locals = 0, num_globals = 0, num_named = 0;
  for (unsigned i = 0; i < symcount; i++) {
    // The symbols ahead, then their sections, then those sections' output
    // sections (which the slots are for), a fetch distance apart.
    if (i + 3 * kFetchAhead < symcount)
      __builtin_prefetch(syms[i + 3 * kFetchAhead]);
    if (i + 2 * kFetchAhead < symcount)
      if (const asection *ns = syms[i + 2 * kFetchAhead]->section) {
        __builtin_prefetch(&ns->flags);
        __builtin_prefetch(&ns->out_section);
        __builtin_prefetch(&ns->owner);
      }
    if (i + kFetchAhead < symcount)
      if (const asection *ns = syms[i + kFetchAhead]->section)
        if (const asection *os = ns->out_section) {
          __builtin_prefetch(&os->index);
          __builtin_prefetch(&os->owner);
        }
    asymbol *sym = syms[i];
    num_named += !(sym->flags & SYF_SECTION_SYM);
    bool ignored = (sym->flags & SYF_SECTION_SYM) && ignore_section_sym(d, sym);
    if ((sym->flags & SYF_SECTION_SYM) && sym->value == 0 && !ignored &&
        !xol_is_abs_section(sym->section)) {
      asection *sec = sym->section;
      if (sec->owner != d)
        sec = sec->out_section;
      if (sec && sec->owner == d && sec->index < nslots && !sect_syms[sec->index])
        sect_syms[sec->index] = sym;
    }
    if (sym_is_global(d, sym)) {
      cls[i] = 2;
      num_globals++;
    } else if (!ignored) {
      cls[i] = 1;
      num_locals++;
    } else {
      cls[i] = 0;
    }
  }

  // The sections left without a symbol get their own, after the caller's
  // locals (or globals).  The new order has room for one per section: the
  // local ones go to their places at once, the (rare) global ones wait in
  // a list.  Their indices are set after those of the caller's symbols, so
  // that a symbol listed twice ends up with its later place.
  uint64_t room = uint64_t(num_locals) + num_globals + nsections + 1;
  asymbol **new_syms = static_cast<asymbol **>(xol_alloc(d, room * sizeof(asymbol *)));
  if (!new_syms) {
    free(cls);
    return false;
  }
  asymbol **globals2 = nullptr;
  size_t globals2_cap = 0;
  unsigned num_locals2 = 0, num_globals2 = 0;
  xol_elf_section_lookahead ahead(d->first_section);
  for (asection *s = d->first_section; s; s = s->next) {
    ahead.step();
    if (const asection *n = s->next) {
      // The next one's symbol only when it will be read: most slots are
      // filled by the caller's symbols.
      if (n->index < nslots && !sect_syms[n->index] && n->symbol)
        __builtin_prefetch(n->symbol);
    }
    if (s->index < nslots && !sect_syms[s->index] && s->symbol) {
      if (num_locals2 + num_globals2 >= nsections) {
        // More sections than the header pass counted.
        free(globals2);
        free(cls);
        xol_assert("elf", __LINE__);
        xol_set_error(xol_error_bad_value);
        return false;
      }
      asymbol *sym = s->symbol;
      sect_syms[s->index] = sym;
      if (!sym_is_global(d, sym)) {
        new_syms[num_locals + num_locals2++] = sym;
        continue;
      }
      if (num_globals2 == globals2_cap) {
        size_t cap = globals2_cap ? globals2_cap * 2 : 16;
        asymbol **grown = static_cast<asymbol **>(realloc(globals2, cap * sizeof *grown));
        if (!grown) {
          free(globals2);
          free(cls);
          xol_set_error(xol_error_no_memory);
          return false;
        }
        globals2 = grown;
        globals2_cap = cap;
      }
      globals2[num_globals2++] = sym;
    }
  }

  unsigned total = num_locals + num_locals2 + num_globals + num_globals2;
  unsigned lidx = 0, gidx = num_locals + num_locals2;
  for (unsigned i = 0; i < symcount; i++) {
    if (cls[i] == 0)
      continue;
    unsigned pos = cls[i] == 2 ? gidx++ : lidx++;
    new_syms[pos] = syms[i];
    set_sym_index(syms[i], pos + 1);
  }
  free(cls);
  for (unsigned pos = num_locals; pos < num_locals + num_locals2; pos++)
    set_sym_index(new_syms[pos], pos + 1);
  for (unsigned k = 0; k < num_globals2; k++) {
    unsigned pos = gidx++;
    new_syms[pos] = globals2[k];
    set_sym_index(globals2[k], pos + 1);
  }
  free(globals2);
  new_syms[total] = nullptr;
  // Not through the generic setter: an output of a link may be in any state.
  d->output_symbols = new_syms;
  d->symbol_count = total;
  *plocals = num_locals + num_locals2;
  *pnamed = num_named;
  return true;
}

uint32_t resolve_abs_index(xol *d, asymbol *sym, uint32_t shndx) {
  elf_private_data *td = elf_private(d);
  const elf_backend_table *be = elf_backend(d);
  if (shndx >= 0xffffff00u && shndx <= 0xffffff3fu) {
    if (be->special_symbol_shndx)
      return be->special_symbol_shndx(d, sym);
    return shndx;
  }
  switch (shndx) {
    case SHN_HOST_SYMTAB_MARK:
      return td->symtab_index ? td->symtab_index : shndx;
    case SHN_HOST_DYNSYM_MARK:
      return td->dynsym_index ? td->dynsym_index : shndx;
    case SHN_HOST_STRTAB_MARK:
      return out_data(d)->strtab_index ? out_data(d)->strtab_index : shndx;
    case SHN_HOST_SHSTRTAB_MARK:
      return out_data(d)->shstrtab_index ? out_data(d)->shstrtab_index : shndx;
    case SHN_HOST_SYMTAB_SHNDX_MARK:
      return td->extended_index_tables ? td->extended_index_tables->index : shndx;
    default:
      break;
  }
  if ((shndx >= 0xffffff45u && shndx <= 0xfffffff0u) ||
      (shndx >= 0xfffffff3u && shndx <= 0xfffffffeu)) {
    _xol_error_handler(_("%pB: Unable to handle section index %x in ELF symbol.  Using ABS instead."),
                       d, shndx);
  }
  return SHN_HOST_ABS;
}

// The signature symbols of the output, by name, for group headers: an
// open-addressed table of symbol indices, the first symbol of a name
// winning.  A slot keeps the name, so that a probe reads the slot and the
// string only (often not even that: a group's signature is mostly the very
// string its symbol has).  The table has half again as many slots as names, and
// a name's first slot is its hash scaled to the table size.  The symbol
// table writer fills it as it goes when the output has groups (`begin`,
// `add`, `finish`); otherwise, or when that was given up, the first lookup
// builds it from the output symbols.
struct signature_index {
#pragma pack(push, 4)
  struct slot {
    const char *name;    // null when empty
    uint32_t symindx;
  };
#pragma pack(pop)
  static_assert(sizeof(slot) == 12, "a slot is a pointer and an index");
  slot *slots = nullptr;
  uint32_t size = 0;
  uint32_t used = 0;
  bool built = false;
  signature_index() = default;
  signature_index(const signature_index &) = delete;
  signature_index &operator=(const signature_index &) = delete;
  ~signature_index() { free(slots); }

  // A word at a time: each eight bytes (the last eight read again where
  // they overlap) multiplied in, the length first.
  static uint32_t hash_of(const char *name) {
    size_t n = strlen(name);
    uint64_t h = (n + 1) * 0x9e3779b97f4a7c15ull;
    auto mix = [&h](uint64_t w) {
      h = (h ^ w) * 0xff51afd7ed558ccdull;
      h ^= h >> 32;
    };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      memcpy(&w, name + i, 8);
      mix(w);
    }
    if (i < n) {
      uint64_t w = 0;
      if (n >= 8)
        memcpy(&w, name + n - 8, 8);
      else
        for (size_t k = 0; k < n; k++)
          w |= uint64_t(static_cast<unsigned char>(name[k])) << (8 * k);
      mix(w);
    }
    return static_cast<uint32_t>(h ^ (h >> 29));
  }
  uint32_t first_slot(uint32_t h) const {
    return static_cast<uint32_t>((uint64_t(h) * size) >> 32);
  }
  static bool named(const asymbol *s) {
    return !(s->flags & SYF_SECTION_SYM) && s->name && *s->name;
  }
  static bool same(const char *a, const char *b) { return a == b || strcmp(a, b) == 0; }

  // Room for N names at a load of at most two thirds.
  bool reserve(uint64_t n) {
    give_up();
    uint64_t want = n + n / 2 + 1 < 16 ? 16 : n + n / 2 + 1;
    if (want > 0xffffffffu)
      return false;
    slots = static_cast<slot *>(calloc(want, sizeof(slot)));
    if (!slots)
      return false;
    size = static_cast<uint32_t>(want);
    return true;
  }

  // Adds NAME unless a symbol of that name came first; false when the table
  // is full.
  bool add(const char *name, uint32_t symindx) { return add(name, hash_of(name), symindx); }
  bool add(const char *name, uint32_t hash, uint32_t symindx) {
    if (uint64_t(used) * 3 >= uint64_t(size) * 2)
      return false;
    uint32_t k = first_slot(hash);
    while (slots[k].name && !same(slots[k].name, name))
      k = k + 1 == size ? 0 : k + 1;
    if (!slots[k].name) {
      slots[k].name = name;
      slots[k].symindx = symindx;
      used++;
    }
    return true;
  }

  void prefetch(uint32_t hash) const {
    if (slots)
      __builtin_prefetch(&slots[first_slot(hash)], 1);
  }

  bool begin(uint64_t bound) {
    built = false;
    return reserve(bound);
  }
  void give_up() {
    free(slots);
    slots = nullptr;
    size = used = 0;
  }
  void finish() { built = slots != nullptr; }

  bool build(xol *d) {
    built = true;
    uint32_t n = 0;
    for (unsigned i = 0; i < d->symbol_count; i++)
      n += named(d->output_symbols[i]);
    if (n == 0) {
      give_up();
      return true;
    }
    if (!reserve(n)) {
      xol_set_error(xol_error_no_memory);
      return false;
    }
    for (unsigned i = 0; i < d->symbol_count; i++) {
      asymbol *s = d->output_symbols[i];
      if (named(s))
        add(s->name, static_cast<uint32_t>(sym_index(s)));
    }
    return true;
  }

  // The symbol index of the first symbol called NAME, or 0.
  uint32_t find(const char *name) const {
    if (!slots)
      return 0;
    for (uint32_t k = first_slot(hash_of(name)); slots[k].name; k = k + 1 == size ? 0 : k + 1)
      if (same(slots[k].name, name))
        return slots[k].symindx;
    return 0;
  }
};

// The fields of a string table's header but its size.
void set_strtab_header(elf_host_shdr *h, const elf_backend_table *be) {
  h->type = SHT_STRTAB;
  h->flags = be->strtab_section_flags;
  h->addr = 0;
  h->entsize = 0;
  h->link = 0;
  h->info = 0;
  h->addralign = 1;
}

// The names of the output symbols go into .strtab first, which is then
// finalised; the symbols are converted and written later, a piece at a
// time, once the table has its file position (write_out_syms), so that no
// copy of the whole table is held.  *NAMESP gets the .strtab offset of
// each symbol's name (0: none), by its place in the output symbols.
// With SIGS, the named symbols also go into that signature index, which
// is sized for NAMED_BOUND of them.
bool swap_out_syms(xol *d, elf_strtab_hash **sttp, unsigned int num_locals,
                   signature_index *sigs, unsigned int named_bound, uint32_t **namesp) {
  elf_private_data *td = elf_private(d);
  const elf_backend_table *be = elf_backend(d);
  const elf_class_size_info *si = elf_class_sizes(d);
  unsigned int symcount = d->symbol_count;
  asymbol **syms = d->output_symbols;

  elf_strtab_hash *stt = _xol_elf_strtab_init();
  if (!stt)
    return false;
  // Section symbols go without a name.
  _xol_elf_strtab_reserve(stt, named_bound);

  elf_host_shdr *symtab_hdr = &td->symbol_table_header;
  symtab_hdr->type = SHT_SYMTAB;
  symtab_hdr->entsize = si->sym_entry_size;
  symtab_hdr->size = (uint64_t(symcount) + 1) * si->sym_entry_size;
  symtab_hdr->info = num_locals + 1;
  symtab_hdr->addralign = uint64_t(1) << si->file_align_log2;

  elf_host_shdr *symstrtab_hdr = &td->symbol_names_header;
  symstrtab_hdr->type = SHT_STRTAB;

  elf_extended_index_node *xn = td->extended_index_tables;
  if (xn && xn->header.name != 0) {
    xn->header.type = SHT_SYMTAB_SHNDX;
    xn->header.size = (uint64_t(symcount) + 1) * 4;
    xn->header.addralign = 4;
    xn->header.entsize = 4;
  }

  uint32_t *names = static_cast<uint32_t *>(xol_malloc((uint64_t(symcount) + 1) * 4));
  if (!names) {
    _xol_elf_strtab_free(stt);
    return false;
  }
  bool keep_section_names = be->local_section_sym_names && be->local_section_sym_names(d);
  if (sigs && !sigs->begin(named_bound))
    sigs = nullptr;

  // The name of SYM that goes into .strtab, or null.
  auto name_of = [keep_section_names](const asymbol *sym) -> const char * {
    if ((sym->flags & SYF_SECTION_SYM) && !(sym->flags & SYF_GLOBAL) && !keep_section_names)
      return nullptr;
    return sym->name && *sym->name ? sym->name : nullptr;
  };
  // The hashes of the names of the symbols two fetch distances ahead,
  // whose buckets and then (a distance later) chains are fetched before
  // they are added.
  constexpr unsigned kAhead = 2 * kFetchAhead;
  uint64_t ahead[kAhead] = {};
  auto hash_ahead = [&](unsigned i) {
    if (i >= symcount)
      return;
    const char *n = name_of(syms[i]);
    uint64_t h = n ? xol_hash_hash(n, nullptr) : 0;
    ahead[i % kAhead] = h;
    if (n)
      _xol_elf_strtab_prefetch(stt, h, 0);
  };
  for (unsigned i = 0; i < kAhead; i++)
    hash_ahead(i);

  // Until the table is finalised a name is its builder index.
  for (unsigned idx = 0; idx < symcount; idx++) {
    if (idx + 4 * kFetchAhead < symcount)
      __builtin_prefetch(syms[idx + 4 * kFetchAhead]);
    if (idx + 3 * kFetchAhead < symcount)
      if (const char *n = syms[idx + 3 * kFetchAhead]->name)
        __builtin_prefetch(n);
    asymbol *sym = syms[idx];
    uint32_t flags = sym->flags;
    uint32_t name_index = 0;
    const char *name = name_of(sym);
    uint64_t name_hash = ahead[idx % kAhead];
    hash_ahead(idx + kAhead);
    if (idx + kFetchAhead < symcount)
      _xol_elf_strtab_prefetch(stt, ahead[(idx + kFetchAhead) % kAhead], 1);
    if (name) {
      // The signature slot is fetched while the name goes into .strtab.
      bool signature = sigs && !(flags & SYF_SECTION_SYM);
      uint32_t h = 0;
      if (signature) {
        h = signature_index::hash_of(sym->name);
        sigs->prefetch(h);
      }
      size_t n = _xol_elf_strtab_add_hashed(stt, name, name_hash, false);
      if (n == static_cast<size_t>(-1)) {
        free(names);
        _xol_elf_strtab_free(stt);
        return false;
      }
      name_index = static_cast<uint32_t>(n);
      if (signature && !sigs->add(sym->name, h, static_cast<uint32_t>(sym_index(sym)))) {
        sigs->give_up();
        sigs = nullptr;
      }
    }
    names[idx] = name_index;
  }

  if (sigs)
    sigs->finish();

  _xol_elf_strtab_finalize(stt);
  for (unsigned idx = 0; idx < symcount; idx++)
    if (names[idx])
      names[idx] = static_cast<uint32_t>(_xol_elf_strtab_offset(stt, names[idx]));

  *sttp = stt;
  *namesp = names;
  symstrtab_hdr->size = _xol_elf_strtab_size(stt);
  set_strtab_header(symstrtab_hdr, be);
  return true;
}

// The symbol table (and its extended index table) in pieces: each piece
// of records is converted into a buffer and written at its place.  NAMES
// are the .strtab offsets swap_out_syms gave.
struct symbol_piece_writer {
  static constexpr uint32_t kPiece = 2048;
  xol *d;
  unsigned entry_size;
  uint64_t symtab_at, shndx_at;
  unsigned char *syms = nullptr, *shndx = nullptr;
  uint32_t first = 0, held = 0;
  symbol_piece_writer(xol *desc, unsigned size, uint64_t at, uint64_t x_at)
      : d(desc), entry_size(size), symtab_at(at), shndx_at(x_at) {}
  symbol_piece_writer(const symbol_piece_writer &) = delete;
  symbol_piece_writer &operator=(const symbol_piece_writer &) = delete;
  ~symbol_piece_writer() {
    free(syms);
    free(shndx);
  }
  bool start(bool with_shndx) {
    syms = static_cast<unsigned char *>(xol_zmalloc(uint64_t(kPiece) * entry_size));
    if (with_shndx)
      shndx = static_cast<unsigned char *>(xol_zmalloc(uint64_t(kPiece) * 4));
    if (!syms || (with_shndx && !shndx))
      return false;
    held = 1;  // the null symbol, zeroed
    return true;
  }
  unsigned char *record() { return syms + uint64_t(held) * entry_size; }
  void *shndx_slot() { return shndx ? shndx + uint64_t(held) * 4 : nullptr; }
  bool put() { return ++held < kPiece || flush(); }
  bool flush() {
    if (held == 0)
      return true;
    uint64_t n = held;
    uint64_t at = first;
    first += held;
    held = 0;
    if (!contents_write_at(d, symtab_at + at * entry_size, syms, n * entry_size))
      return false;
    return !shndx || contents_write_at(d, shndx_at + at * 4, shndx, n * 4);
  }
  static bool contents_write_at(xol *d, uint64_t at, const void *p, uint64_t n) {
    return xol_seek(d, static_cast<xol_file_ptr>(at), SEEK_SET) == 0 &&
           xol_bwrite(p, static_cast<int64_t>(n), d) == static_cast<int64_t>(n);
  }
};

bool write_out_syms(xol *d, const uint32_t *names) {
  elf_private_data *td = elf_private(d);
  const elf_backend_table *be = elf_backend(d);
  const elf_class_size_info *si = elf_class_sizes(d);
  unsigned int symcount = d->symbol_count;
  asymbol **syms = d->output_symbols;
  elf_extended_index_node *xn = td->extended_index_tables;
  bool with_shndx = xn && xn->header.name != 0;
  symbol_piece_writer out_piece(d, si->sym_entry_size, td->symbol_table_header.offset,
                                with_shndx ? xn->header.offset : 0);
  if (!out_piece.start(with_shndx))
    return false;
  bool relocatable = !(d->file_flags & (XF_EXECUTABLE | XF_DYNAMIC));
  const xol_elf::symbol_writer writer(d, si);

  for (unsigned idx = 0; idx < symcount; idx++) {
    // The records of the symbols ahead, then of their sections, their
    // output sections and the ELF data that gives the index, are fetched
    // while this one is converted: each level a whole fetch distance after
    // the one it reads the pointer from, so that the pointer is in.
    if (idx + 4 * kFetchAhead < symcount)
      __builtin_prefetch(syms[idx + 4 * kFetchAhead]);
    if (idx + 3 * kFetchAhead < symcount) {
      const asymbol *next = syms[idx + 3 * kFetchAhead];
      if (const asection *ns = next->section) {
        __builtin_prefetch(&ns->flags);
        __builtin_prefetch(&ns->out_section);
        __builtin_prefetch(&ns->backend_data);
      }
    }
    if (idx + 2 * kFetchAhead < symcount)
      if (const asection *ns = syms[idx + 2 * kFetchAhead]->section)
        if (const asection *os = ns->out_section) {
          __builtin_prefetch(&os->backend_data);
          __builtin_prefetch(&os->owner);
        }
    if (idx + kFetchAhead < symcount)
      if (const asection *ns = syms[idx + kFetchAhead]->section) {
        const asection *os = ns->out_section ? ns->out_section : ns;
        if (const elf_private_section_data *e = elf_section_private(os))
          __builtin_prefetch(&e->elf_index);
      }
    asymbol *sym = syms[idx];
    uint32_t flags = sym->flags;
    elf_symbol_record *esym = as_elf_symbol(sym);
    elf_host_sym symbol{};
    elf_host_sym *out = &symbol;

    asection *sec = sym->section;
    if (!sec)
      sec = xol_abs_section_ptr;
    bool is_common = (sec->flags & SF_IS_COMMON) != 0;
    if ((flags & SYF_SECTION_SYM) || !is_common) {
      xol_vma value = sym->value;
      out->size = esym ? esym->internal_elf_sym.size : 0;
      if (sec->out_section) {
        value += sec->out_offset;
        sec = sec->out_section;
      }
      if (!relocatable)
        value += sec->vma;
      out->value = value;
      uint32_t shndx;
      if (esym && xol_is_abs_section(sec) && esym->internal_elf_sym.shndx != SHN_UNDEF) {
        shndx = resolve_abs_index(d, sym, esym->internal_elf_sym.shndx);
      } else {
        shndx = static_cast<uint32_t>(_xol_elf_section_from_xol_section(d, sec));
        if (shndx == SHN_HOST_BAD) {
          asection *s2 = xol_get_section_by_name(d, sec->name);
          if (s2)
            shndx = static_cast<uint32_t>(_xol_elf_section_from_xol_section(d, s2));
          if (!s2 || shndx == SHN_HOST_BAD) {
            _xol_error_handler(
                _("unable to find equivalent output section for symbol '%s' from section '%s'"),
                sym->name ? sym->name : "<Local sym>", sec->name);
            xol_set_error(xol_error_invalid_operation);
            return false;
          }
        }
      }
      out->shndx = shndx;
    } else {
      out->size = sym->value;
      uint64_t align = esym ? esym->internal_elf_sym.value : 0;
      if (align == 0) {
        if (out->size >= 16)
          align = 16;
        else {
          align = 1;
          while (align < out->size)
            align <<= 1;
        }
      }
      out->value = align;
      out->shndx = static_cast<uint32_t>(_xol_elf_section_from_xol_section(d, sec));
    }

    uint8_t type;
    if (flags & SYF_THREAD_LOCAL)
      type = STT_TLS;
    else if (flags & SYF_INDIRECT_FUNCTION)
      type = STT_GNU_IFUNC;
    else if (flags & SYF_FUNCTION)
      type = STT_FUNC;
    else if (flags & SYF_OBJECT)
      type = STT_OBJECT;
    else if (flags & SYF_RELC)
      type = STT_RELC;
    else if (flags & SYF_SRELC)
      type = STT_SRELC;
    else
      type = STT_NOTYPE;
    if (sym->section && (sym->section->flags & SF_THREAD_LOCAL))
      type = STT_TLS;
    if (esym && be->output_symbol_type)
      type = be->output_symbol_type(&esym->internal_elf_sym, type);

    if (flags & SYF_SECTION_SYM) {
      out->info = (flags & SYF_GLOBAL) ? ELF_ST_INFO(STB_GLOBAL, STT_SECTION)
                                       : ELF_ST_INFO(STB_LOCAL, STT_SECTION);
    } else if (is_common) {
      if (type == STT_TLS)
        out->info = ELF_ST_INFO(STB_GLOBAL, STT_TLS);
      else if (d->file_flags & XF_CONVERT_ELF_COMMON)
        out->info = (d->file_flags & XF_USE_STT_COMMON) ? ELF_ST_INFO(STB_GLOBAL, STT_COMMON)
                                                        : ELF_ST_INFO(STB_GLOBAL, STT_OBJECT);
      else
        out->info = (flags & SYF_ELF_COMMON) ? ELF_ST_INFO(STB_GLOBAL, STT_COMMON)
                                             : ELF_ST_INFO(STB_GLOBAL, STT_OBJECT);
    } else if (xol_is_und_section(sec)) {
      out->info = ELF_ST_INFO((flags & SYF_WEAK) ? STB_WEAK : STB_GLOBAL, type);
    } else if (flags & SYF_FILE) {
      out->info = ELF_ST_INFO(STB_LOCAL, STT_FILE);
    } else {
      uint8_t bind;
      if (flags & SYF_LOCAL)
        bind = STB_LOCAL;
      else if (flags & SYF_UNIQUE)
        bind = STB_GNU_UNIQUE;
      else if (flags & SYF_WEAK)
        bind = STB_WEAK;
      else if (flags & SYF_GLOBAL)
        bind = STB_GLOBAL;
      else
        bind = STB_LOCAL;
      out->info = ELF_ST_INFO(bind, type);
    }
    if (type == STT_GNU_IFUNC)
      td->has_ifunc_symbols = 1;
    if (ELF_ST_BIND(out->info) == STB_GNU_UNIQUE)
      td->has_unique_symbols = 1;
    out->other = esym ? esym->internal_elf_sym.other : 0;
    out->target_internal = esym ? esym->internal_elf_sym.target_internal : 0;
    out->name = names[idx];
    writer.put(out, out_piece.record(), out_piece.shndx_slot());
    if (!out_piece.put())
      return false;
  }
  return out_piece.flush();
}

/* ------------------------------------------------------------------ */
/* Group contents.                                                     */

// The records that the contents of group header I of N read, one level
// of pointers per STAGE (0 to 3) so that each level is in by the time the
// next one is read: the group's header and section; its first member (an
// input section when copying) and that member's output section; their ELF
// data; the relocation headers.
inline void prefetch_group(elf_host_shdr *const *headers, uint32_t i, uint32_t n, int stage) {
  if (i >= n)
    return;
  const elf_host_shdr *h = headers[i];
  // The header starts the group's ELF data.
  const elf_private_section_data *esd = reinterpret_cast<const elf_private_section_data *>(h);
  if (stage == 0) {
    for (size_t k = 0; k < sizeof(elf_private_section_data); k += 64)
      __builtin_prefetch(reinterpret_cast<const char *>(esd) + k);
    if (h->section)
      __builtin_prefetch(&h->section->flags);
    return;
  }
  // Only groups whose contents are filled (as set_group_contents decides).
  const asection *gs = h->section;
  if (!gs || (gs->flags & (SF_GROUP | SF_LINKER_CREATED)) != SF_GROUP)
    return;
  const asection *first = esd->next_in_group;
  if (!first)
    return;
  if (stage == 1) {
    __builtin_prefetch(&first->out_section);
    __builtin_prefetch(&first->backend_data);
    return;
  }
  const elf_private_section_data *ied = elf_section_private(first);
  const asection *out = first->out_section;
  const elf_private_section_data *oed = out ? elf_section_private(out) : nullptr;
  if (stage == 2) {
    if (ied) {
      __builtin_prefetch(&ied->rel);
      __builtin_prefetch(&ied->group_name);
    }
    if (out)
      __builtin_prefetch(&out->backend_data);
    return;
  }
  if (ied && ied->rela.header)
    __builtin_prefetch(&ied->rela.header->flags);
  if (ied && ied->rel.header)
    __builtin_prefetch(&ied->rel.header->flags);
  if (oed) {
    __builtin_prefetch(&oed->rel);
    __builtin_prefetch(&oed->elf_index);
  }
}

struct group_arg {
  bool failed;
  signature_index *sigs;
  // Zeroed room for the contents of the groups, shared out in turn.
  unsigned char *room = nullptr;
  uint64_t room_left = 0;
};

void set_group_contents(xol *d, asection *sec, group_arg *ga) {
  if (ga->failed || !(sec->flags & SF_GROUP) || (sec->flags & SF_LINKER_CREATED) ||
      sec->size == 0)
    return;
  elf_private_section_data *esd = elf_section_private(sec);
  elf_output_data *o = out_data(d);
  if (esd->header.info == 0) {
    uint32_t symindx = 0;
    asection *first = esd->next_in_group;
    const char *sig = first && elf_section_private(first) ? elf_section_private(first)->group_name
                                                          : esd->group_name;
    if (sig && ga->sigs) {
      if (!ga->sigs->built && !ga->sigs->build(d)) {
        ga->failed = true;
        return;
      }
      symindx = ga->sigs->find(sig);
    }
    if (symindx == 0) {
      if (!o->section_symbols) {
        ga->failed = true;
        return;
      }
      if (sec->index < o->section_symbol_count && o->section_symbols[sec->index])
        symindx = static_cast<uint32_t>(sym_index(o->section_symbols[sec->index]));
    }
    esd->header.info = symindx;
  }

  bool gas = true;
  if (sec->contents == nullptr) {
    gas = false;
    if (ga->room && sec->size <= ga->room_left) {
      sec->contents = ga->room;
      ga->room += sec->size;
      ga->room_left -= sec->size;
    } else {
      sec->contents = static_cast<unsigned char *>(xol_zalloc(d, sec->size));
    }
    esd->header.contents = sec->contents;
    if (!sec->contents) {
      ga->failed = true;
      return;
    }
  } else {
    esd->header.contents = sec->contents;
  }
  unsigned char *base = sec->contents;
  uint64_t loc = sec->size;
  asection *first = esd->next_in_group;
  asection *elt = first;
  auto put_word = [&](uint32_t v) {
    if (loc < 8 || loc - 4 < 4) {
      loc = 0;   // would overrun the flag word
      return false;
    }
    loc -= 4;
    d->target->header_write_u32(v, base + loc);
    return true;
  };
  bool overflow = false;
  // The member list is circular; a damaged one must not loop for ever.
  uint64_t guard = first && first->owner ? uint64_t(first->owner->section_count) + 1 : 1;
  while (elt && !overflow && guard-- > 0) {
    asection *s = elt;
    if (!gas)
      s = s->out_section;
    if (s && !xol_is_abs_section(s) && s->owner == d && elf_section_private(s)) {
      elf_private_section_data *ed = elf_section_private(s);
      elf_private_section_data *ied = elf_section_private(elt);
      if (ed->rel.header && (gas || (ied && ied->rel.header && (ied->rel.header->flags & SHF_GROUP)))) {
        ed->rel.header->flags |= SHF_GROUP;
        if (!put_word(ed->rel.section_index))
          overflow = true;
      }
      if (!overflow && ed->rela.header &&
          (gas || (ied && ied->rela.header && (ied->rela.header->flags & SHF_GROUP)))) {
        ed->rela.header->flags |= SHF_GROUP;
        if (!put_word(ed->rela.section_index))
          overflow = true;
      }
      if (!overflow && !put_word(ed->elf_index))
        overflow = true;
    }
    elt = elf_section_private(elt) ? elf_section_private(elt)->next_in_group : nullptr;
    if (elt == first)
      break;
  }
  if (overflow || loc != 4)
    xol_assert("elf", __LINE__);
  d->target->header_write_u32((sec->flags & SF_LINK_ONCE) ? GRP_COMDAT : 0, base);
}

/* ------------------------------------------------------------------ */
/* Layout of relocatable files.                                        */

// SECTIONS_MAY_DEFER false says that no section is compressed and the
// output is no linker output: only the tables and relocation headers
// without a section are then placed later.
bool deferred_header(xol *d, elf_host_shdr *h, bool sections_may_defer = true) {
  elf_private_data *td = elf_private(d);
  if ((h->type == SHT_REL || h->type == SHT_RELA) && h->section == nullptr)
    return true;
  if (sections_may_defer) {
    if (h->section && (h->section->flags & SF_ELF_COMPRESS))
      return true;
    if (h->section && d->linker_output && is_ctf_name(h->section->name))
      return true;
  }
  return h == &td->symbol_table_header || h == &td->symbol_names_header ||
         h == &td->section_names_header ||
         (td->extended_index_tables && h == &td->extended_index_tables->header);
}

}  // namespace

bool _xol_elf_is_deferred_header(xol *d, elf_host_shdr *h) { return deferred_header(d, h); }

extern "C" {

unsigned int xol_elf_get_default_section_type(uint32_t flags) {
  if ((flags & (SF_ALLOC | SF_IS_COMMON)) && !(flags & (SF_LOAD | SF_HAS_CONTENTS)))
    return SHT_NOBITS;
  return SHT_PROGBITS;
}

bool _xol_elf_init_file_header(xol *d, xol_link_context *info) {
  elf_private_data *td = elf_private(d);
  elf_output_data *o = td->output_part;
  const elf_class_size_info *si = elf_class_sizes(d);
  const elf_backend_table *be = elf_backend(d);
  if (!o->strtab_builder) {
    o->strtab_builder = _xol_elf_strtab_init();
    if (!o->strtab_builder)
      return false;
    // Most sections bring a name of their own; the writer adds a few.
    _xol_elf_strtab_reserve(o->strtab_builder, uint64_t(d->section_count) + 8);
  }
  elf_host_ehdr *h = &td->file_header;
  h->ident[EI_MAG0] = ELFMAG0;
  h->ident[EI_MAG1] = ELFMAG1;
  h->ident[EI_MAG2] = ELFMAG2;
  h->ident[EI_MAG3] = ELFMAG3;
  h->ident[EI_CLASS] = si->class_byte;
  h->ident[EI_DATA] = d->target->data_order == XOL_ENDIAN_BIG ? ELFDATA2MSB : ELFDATA2LSB;
  h->ident[EI_VERSION] = si->version_byte;
  if (d->file_flags & XF_DYNAMIC)
    h->type = ET_DYN;
  else if (d->file_flags & XF_EXECUTABLE)
    h->type = ET_EXEC;
  else if (d->format == xol_core)
    h->type = ET_CORE;
  else
    h->type = ET_REL;
  h->machine = (d->arch && d->arch->arch != xol_arch_unknown) ? be->machine_code : EM_NONE;
  h->version = EV_CURRENT;
  h->entry = d->start_address;
  h->phoff = 0;
  h->ehsize = si->ehdr_size;
  h->phentsize = 0;
  h->phnum = 0;
  h->shentsize = si->shdr_size;
  size_t a = _xol_elf_strtab_add(o->strtab_builder, ".symtab", false);
  size_t b = _xol_elf_strtab_add(o->strtab_builder, ".strtab", false);
  size_t c = _xol_elf_strtab_add(o->strtab_builder, ".shstrtab", false);
  td->symbol_table_header.name = static_cast<uint32_t>(a);
  td->symbol_names_header.name = static_cast<uint32_t>(b);
  td->section_names_header.name = static_cast<uint32_t>(c);
  return a != static_cast<size_t>(-1) && b != static_cast<size_t>(-1) &&
         c != static_cast<size_t>(-1);
}

int _xol_elf_section_from_xol_section(xol *d, asection *sec) {
  elf_private_section_data *esd = sec ? elf_section_private(sec) : nullptr;
  if (sec && !xol_is_const_section(sec) && sec->owner && xol_is_elf(sec->owner) && esd &&
      esd->elf_index != 0)
    return static_cast<int>(esd->elf_index);
  const elf_backend_table *be = elf_backend(d);
  int index;
  if (xol_is_abs_section(sec))
    index = static_cast<int>(SHN_HOST_ABS);
  else if (sec && (sec->flags & SF_IS_COMMON))
    index = static_cast<int>(SHN_HOST_COMMON);
  else if (xol_is_und_section(sec))
    index = static_cast<int>(SHN_UNDEF);
  else {
    index = static_cast<int>(SHN_HOST_BAD);
    if (be->section_from_xol_section) {
      int retval = index;
      if (be->section_from_xol_section(d, sec, &retval))
        return retval;
    }
    xol_set_error(xol_error_nonrepresentable_section);
    return index;
  }
  if (be->section_from_xol_section) {
    int retval = index;
    if (be->section_from_xol_section(d, sec, &retval))
      return retval;
  }
  return index;
}

int _xol_elf_symbol_from_xol_symbol(xol *d, asymbol **asym_ptr_ptr) {
  asymbol *sym = *asym_ptr_ptr;
  uintptr_t idx = sym_index(sym);
  if (idx != 0)
    return static_cast<int>(idx);
  if ((sym->flags & SYF_SECTION_SYM) && sym->section) {
    asection *sec = sym->section;
    if (sec->owner != d)
      sec = sec->out_section;
    elf_output_data *o = elf_private(d)->output_part;
    if (sec && sec->owner == d && o && sec->index < o->section_symbol_count &&
        o->section_symbols[sec->index]) {
      idx = sym_index(o->section_symbols[sec->index]);
      set_sym_index(sym, idx);
      if (idx != 0)
        return static_cast<int>(idx);
    }
  }
  _xol_error_handler(_("%pB: symbol `%s' required but not present"), d,
                     sym->name ? sym->name : "");
  xol_set_error(xol_error_no_symbols);
  return -1;
}

void xol_elf_set_group_contents(xol *d, asection *sec, void *failedptr) {
  int *failed = static_cast<int *>(failedptr);
  signature_index sigs;
  group_arg ga{*failed != 0, &sigs};
  set_group_contents(d, sec, &ga);
  if (ga.failed)
    *failed = 1;
}

xol_file_ptr _xol_elf_assign_file_position_for_section(elf_host_shdr *h, xol_file_ptr offset,
                                                       bool align) {
  uint64_t off = static_cast<uint64_t>(offset);
  if (align && h->addralign > 1) {
    uint64_t a = h->addralign;
    uint64_t r = (off + a - 1) & ~(a - 1);
    if (r < off || (a & (a - 1)) != 0) {
      // Not a power of two: round the plain way.
      uint64_t m = (off + a - 1) / a * a;
      r = m < off ? ~uint64_t(0) : m;
    }
    off = r;
  }
  h->offset = off;
  if (h->section)
    h->section->contents_pos = static_cast<xol_file_ptr>(off);
  if (h->type != SHT_NOBITS)
    off += h->size;
  return static_cast<xol_file_ptr>(off);
}

bool _xol_elf_modify_headers(xol *d, xol_link_context *info) {
  // A position-independent executable that is not placed at 0 is an
  // ordinary executable; only a link knows the output kind.
  if (!info || info->output_kind != XOL_OUTPUT_PIE)
    return true;
  elf_private_data *td = elf_private(d);
  uint64_t lowest = ~uint64_t(0);
  for (uint32_t i = 0; td->program_headers && i < td->file_header.phnum; i++)
    if (td->program_headers[i].type == PT_LOAD && td->program_headers[i].vaddr < lowest)
      lowest = td->program_headers[i].vaddr;
  if (lowest != 0)
    td->file_header.type = ET_EXEC;
  return true;
}

namespace {

// The layout.
bool compute_positions(xol *d, xol_link_context *info) {
  if (d->output_begun)
    return true;
  elf_private_data *td = elf_private(d);
  if (!td || !td->output_part) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  elf_output_data *o = td->output_part;
  const elf_backend_table *be = elf_backend(d);

  if (be->write_start_hook)
    be->write_start_hook(d);
  bool (*init)(xol *, xol_link_context *) =
      be->init_file_header ? be->init_file_header : _xol_elf_init_file_header;
  if (!init(d, info))
    return false;

  fake_sections_arg fsargs{info, false, false, 0, 0, 0, 0, 0, 0, 0, 0};
  xol_map_over_sections(d, elf_fake_sections, &fsargs);
  if (fsargs.failed)
    return false;

  if (!assign_section_numbers(d, info, fsargs))
    return false;

  bool need_symtab = td->symtab_index != 0;
  elf_strtab_hash *strtab = nullptr;
  signature_index sigs;
  // The symbols' .strtab offsets, until the symbols are written below.
  struct name_offsets {
    uint32_t *p = nullptr;
    ~name_offsets() { free(p); }
  } names;
  if (need_symtab && info == nullptr) {
    unsigned int num_locals = 0, num_named = 0;
    if (!elf_map_symbols(d, fsargs.max_index, fsargs.sections, &num_locals, &num_named) ||
        !swap_out_syms(d, &strtab, num_locals, fsargs.grouped ? &sigs : nullptr, num_named,
                       &names.p))
      return false;
  }

  if (info == nullptr) {
    group_arg ga{false, &sigs};
    // One block for all group contents; without it each group gets its own.
    if (fsargs.group_bytes != 0 && fsargs.group_bytes <= (uint64_t(1) << 32)) {
      xol_error_code before = xol_get_error();
      ga.room = static_cast<unsigned char *>(xol_zalloc(d, fsargs.group_bytes));
      if (ga.room)
        ga.room_left = fsargs.group_bytes;
      else
        xol_set_error(before);
    }
    if (fsargs.grouped_untyped == 0) {
      // Every section with SF_GROUP has a SHT_GROUP header, and those are
      // numbered first, in list order.
      uint32_t end = fsargs.groups + 1;
      for (uint32_t i = 1; i < end; i++) {
        prefetch_group(td->section_headers, i + 4 * kFetchAhead, end, 0);
        prefetch_group(td->section_headers, i + 3 * kFetchAhead, end, 1);
        prefetch_group(td->section_headers, i + 2 * kFetchAhead, end, 2);
        prefetch_group(td->section_headers, i + kFetchAhead, end, 3);
        if (asection *s = td->section_headers[i]->section)
          set_group_contents(d, s, &ga);
      }
    } else {
      for (asection *s = d->first_section; s; s = s->next)
        set_group_contents(d, s, &ga);
    }
    if (ga.failed) {
      _xol_elf_strtab_free(strtab);
      return false;
    }
  }

  set_strtab_header(&td->section_names_header, be);

  bool ok;
  if (!(d->file_flags & (XF_EXECUTABLE | XF_DYNAMIC)) && d->format != xol_core) {
    uint64_t off = td->file_header.ehsize;
    bool sections_may_defer = fsargs.any_compress || d->linker_output;
    uint32_t n = td->section_header_count;
    for (uint32_t i = 1; i < n; i++) {
      prefetch_header(td->section_headers, i + 4 * kFetchAhead, n);
      if (i + 2 * kFetchAhead < n)
        if (const asection *ns = td->section_headers[i + 2 * kFetchAhead]->section) {
          __builtin_prefetch(&ns->flags);
          __builtin_prefetch(&ns->contents_pos, 1);
        }
      elf_host_shdr *h = td->section_headers[i];
      if (deferred_header(d, h, sections_may_defer)) {
        h->offset = ELF_OFFSET_LATER;
        if (h->section)
          h->section->contents_pos = static_cast<xol_file_ptr>(-1);
      } else {
        off = static_cast<uint64_t>(_xol_elf_assign_file_position_for_section(
            h, static_cast<xol_file_ptr>(off), true));
      }
    }
    o->next_file_position = off;
    o->program_header_size = 0;
    ok = true;
  } else {
    ok = true;
    // A link editor that made no segment map gets the default one for its
    // link.
    if ((info == nullptr || !elf_private(d)->output_part->segment_map) &&
        !_xol_elf_map_sections_to_segments(d, info))
      ok = false;
    if (ok)
      ok = _xol_elf_assign_file_positions_for_load_sections(d, info) &&
           _xol_elf_assign_file_positions_for_non_load_sections(d, info);
  }
  // Sections compressed at close gather their bytes in a buffer of their own.
  for (asection *s = fsargs.any_compress ? d->first_section : nullptr; ok && s; s = s->next) {
    elf_host_shdr *h = &elf_section_private(s)->header;
    if ((s->flags & SF_ELF_COMPRESS) && !h->contents && h->size != 0) {
      // On the heap: compression takes the buffer over.
      h->contents = static_cast<unsigned char *>(xol_zmalloc(h->size));
      if (!h->contents)
        ok = false;
    }
  }
  if (!ok) {
    _xol_elf_strtab_free(strtab);
    return false;
  }

  bool (*modify)(xol *, xol_link_context *) =
      be->modify_headers ? be->modify_headers : _xol_elf_modify_headers;
  if (!modify(d, info)) {
    _xol_elf_strtab_free(strtab);
    return false;
  }

  if (td->file_header.phnum != 0) {
    const elf_class_size_info *si = elf_class_sizes(d);
    if (xol_seek(d, static_cast<xol_file_ptr>(td->file_header.phoff), SEEK_SET) != 0 ||
        si->write_out_phdrs(d, td->program_headers, td->file_header.phnum) != 0) {
      _xol_elf_strtab_free(strtab);
      return false;
    }
  }

  if (strtab) {
    uint64_t off = o->next_file_position;
    off = static_cast<uint64_t>(_xol_elf_assign_file_position_for_section(
        &td->symbol_table_header, static_cast<xol_file_ptr>(off), true));
    if (td->extended_index_tables && td->extended_index_tables->header.size != 0)
      off = static_cast<uint64_t>(_xol_elf_assign_file_position_for_section(
          &td->extended_index_tables->header, static_cast<xol_file_ptr>(off), true));
    off = static_cast<uint64_t>(_xol_elf_assign_file_position_for_section(
        &td->symbol_names_header, static_cast<xol_file_ptr>(off), true));
    o->next_file_position = off;
    bool wrote = xol_seek(d, static_cast<xol_file_ptr>(td->symbol_names_header.offset), SEEK_SET) == 0 &&
                 _xol_elf_strtab_emit(d, strtab);
    _xol_elf_strtab_free(strtab);
    if (!wrote || !write_out_syms(d, names.p))
      return false;
  }
  d->output_begun = 1;
  return true;
}

}  // namespace

bool _xol_elf_compute_section_file_positions(xol *d, xol_link_context *info) {
  return compute_positions(d, info);
}

int _xol_elf_sizeof_headers(xol *d, xol_link_context *info) {
  const elf_class_size_info *si = elf_class_sizes(d);
  int ret = si->ehdr_size;
  elf_output_data *o = elf_private(d)->output_part;
  if (!o)
    return ret;
  if (o->program_header_size == ~uint64_t(0)) {
    unsigned n = 0;
    for (elf_segment_record *m = o->segment_map; m; m = m->next)
      n++;
    if (n)
      o->program_header_size = uint64_t(n) * si->phdr_size;
    else
      o->program_header_size = get_program_header_size(d, info);
  }
  return ret + static_cast<int>(o->program_header_size);
}

}  // extern "C"

namespace {

// _xol_elf_set_section_contents of a section that is not placed yet, or
// before the output is begun.
[[gnu::noinline]] bool set_contents_elsewhere(xol *d, asection *sec, const void *data,
                                              xol_file_ptr offset, xol_size_type count) {
  if (!d->output_begun && !_xol_elf_compute_section_file_positions(d, nullptr))
    return false;
  if (count == 0)
    return true;
  elf_host_shdr *h = &elf_section_private(sec)->header;
  if (h->offset != ELF_OFFSET_LATER)
    return _xol_write_at(d, static_cast<xol_file_ptr>(h->offset) + offset, data, count);
  if (is_ctf_name(sec->name))
    return true;
  if (!(sec->flags & SF_ELF_COMPRESS)) {
    _xol_error_handler(_("%pB:%pA: error: attempting to write into an unallocated compressed section"),
                       d, sec);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (static_cast<uint64_t>(offset) + count > h->size ||
      static_cast<uint64_t>(offset) + count < count) {
    _xol_error_handler(_("%pB:%pA: error: attempting to write over the end of the section"), d,
                       sec);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (!h->contents) {
    _xol_error_handler(_("%pB:%pA: error: attempting to write section into an empty buffer"), d,
                       sec);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  memcpy(h->contents + offset, data, count);
  return true;
}

}  // namespace

extern "C" {

bool _xol_elf_set_section_contents(xol *d, asection *sec, const void *data, xol_file_ptr offset,
                                   xol_size_type count) {
  // The usual write: bytes of a placed section of an output begun.
  if (d->output_begun && count != 0)
    if (uint64_t at = elf_section_private(sec)->header.offset; at != ELF_OFFSET_LATER)
      return _xol_write_at(d, static_cast<xol_file_ptr>(at) + offset, data, count);
  return set_contents_elsewhere(d, sec, data, offset, count);
}

bool _xol_elf_final_write_processing(xol *d) {
  elf_private_data *td = elf_private(d);
  const elf_backend_table *be = elf_backend(d);
  unsigned char *ident = td->file_header.ident;
  if (ident[EI_OSABI] == ELFOSABI_NONE)
    ident[EI_OSABI] = static_cast<unsigned char>(be->os_abi);
  bool any = td->has_mbind_sections || td->has_ifunc_symbols || td->has_unique_symbols;
  if (!any)
    return true;
  if (ident[EI_OSABI] == ELFOSABI_NONE) {
    ident[EI_OSABI] = ELFOSABI_GNU;
    return true;
  }
  if (ident[EI_OSABI] == ELFOSABI_GNU || ident[EI_OSABI] == ELFOSABI_FREEBSD)
    return true;
  if (td->has_mbind_sections)
    _xol_error_handler(_("GNU_MBIND section is unsupported"));
  if (td->has_ifunc_symbols)
    _xol_error_handler(_("symbol type STT_GNU_IFUNC is unsupported"));
  if (td->has_unique_symbols)
    _xol_error_handler(_("symbol binding STB_GNU_UNIQUE is unsupported"));
  xol_set_error(xol_error_sorry);
  return false;
}

}  // extern "C"

namespace {

// The file header of a file of BITS.
bool write_file_header(xol *d, unsigned bits) {
  const elf_class_size_info *si = elf_class_sizes(d);
  unsigned char ext[64];
  memset(ext, 0, sizeof ext);
  if (bits == 64)
    xol_elf::Swap<64>::elf_swap_ehdr_out(d, &elf_private(d)->file_header, ext);
  else
    xol_elf::Swap<32>::elf_swap_ehdr_out(d, &elf_private(d)->file_header, ext);
  return xol_seek(d, 0, SEEK_SET) == 0 &&
         xol_bwrite(ext, si->ehdr_size, d) == static_cast<int64_t>(si->ehdr_size);
}

// The section-header table, header by header in number order: swapped into
// a buffer of a few hundred headers, each full buffer written at its place.
// `start` also puts the counts that do not fit the file header into header
// 0.
struct shdr_table_writer {
  xol *d = nullptr;
  unsigned char *buf = nullptr;
  unsigned bits = 0, size = 0;
  bool in_place = false;  // the headers stored in the host's order
  uint32_t cap = 0, held = 0, first = 0;
  shdr_table_writer() = default;
  shdr_table_writer(const shdr_table_writer &) = delete;
  shdr_table_writer &operator=(const shdr_table_writer &) = delete;
  ~shdr_table_writer() { free(buf); }

  bool start(xol *desc, unsigned b) {
    d = desc;
    bits = b;
    in_place = xol_elf::writes_in_host_order(d, xol_elf::HF_U32 | xol_elf::HF_U64);
    elf_private_data *td = elf_private(d);
    elf_host_ehdr *eh = &td->file_header;
    elf_host_shdr **shdrs = td->section_headers;
    if (eh->phnum >= PN_XNUM)
      shdrs[0]->info = eh->phnum;
    if (eh->shnum >= SHN_LORESERVE)
      shdrs[0]->size = eh->shnum;
    if (eh->shstrndx >= SHN_LORESERVE)
      shdrs[0]->link = eh->shstrndx;
    constexpr uint32_t kPiece = 512;
    size = elf_class_sizes(d)->shdr_size;
    cap = eh->shnum < kPiece ? (eh->shnum ? eh->shnum : 1) : kPiece;
    buf = static_cast<unsigned char *>(xol_malloc(uint64_t(cap) * size));
    return buf != nullptr;
  }
  bool put(const elf_host_shdr *h) {
    unsigned char *at = buf + uint64_t(held) * size;
    if (in_place && bits == 64)
      xol_elf::Swap<64>::shdr_out<xol_elf::HostOrder>(d, h, at);
    else if (in_place)
      xol_elf::Swap<32>::shdr_out<xol_elf::HostOrder>(d, h, at);
    else if (bits == 64)
      xol_elf::Swap<64>::elf_swap_shdr_out(d, h, at);
    else
      xol_elf::Swap<32>::elf_swap_shdr_out(d, h, at);
    return ++held < cap || flush();
  }
  // Out of line: put stays a leaf between flushes.
  [[gnu::noinline]] bool flush() {
    if (held == 0)
      return true;
    int64_t amt = int64_t(held) * size;
    xol_file_ptr at =
        static_cast<xol_file_ptr>(elf_private(d)->file_header.shoff + uint64_t(first) * size);
    first += held;
    held = 0;
    return xol_seek(d, at, SEEK_SET) == 0 && xol_bwrite(buf, amt, d) == amt;
  }
  bool finish() { return flush(); }
};

// Contents written at their file positions, the small pieces that follow
// one another (relocations, group words) gathered into one write.
struct contents_writer {
  static constexpr uint64_t kPiece = 65536;
  xol *d;
  unsigned char *buf = nullptr;
  uint64_t start = 0, held = 0;
  explicit contents_writer(xol *desc) : d(desc) {}
  contents_writer(const contents_writer &) = delete;
  contents_writer &operator=(const contents_writer &) = delete;
  ~contents_writer() { free(buf); }

  static bool write_at(xol *d, uint64_t at, const void *p, uint64_t n) {
    return xol_seek(d, static_cast<xol_file_ptr>(at), SEEK_SET) == 0 &&
           xol_bwrite(p, n, d) == static_cast<int64_t>(n);
  }
  bool flush() {
    if (held == 0)
      return true;
    uint64_t n = held;
    held = 0;
    return write_at(d, start, buf, n);
  }
  bool put(uint64_t at, const void *p, uint64_t n) {
    if (held && (at != start + held || n > kPiece - held) && !flush())
      return false;
    if (n >= kPiece / 4)
      return write_at(d, at, p, n);
    if (!buf) {
      buf = static_cast<unsigned char *>(malloc(kPiece));
      if (!buf)
        return write_at(d, at, p, n);
    }
    if (held == 0)
      start = at;
    memcpy(buf + held, p, n);
    held += n;
    return true;
  }
};

}  // namespace

extern "C" {

bool _xol_elf_write_object_contents(xol *d) {
  elf_private_data *td = elf_private(d);
  const elf_backend_table *be = elf_backend(d);
  const elf_class_size_info *si = elf_class_sizes(d);
  if (!d->output_begun && !_xol_elf_compute_section_file_positions(d, nullptr))
    return false;
  if (d->direction == xol_both_direction) {
    if (!d->output_begun)
      xol_assert("elf", __LINE__);
    return true;
  }
  elf_output_data *o = td->output_part;

  bool failed = false;
  xol_elf_section_lookahead ahead(d->first_section);
  for (asection *s = d->first_section; s; s = s->next) {
    ahead.step();
    si->write_relocs(d, s, &failed);
  }
  if (failed)
    return false;

  // Headers placed now.
  uint64_t off = o->next_file_position;
  for (uint32_t i = 1; i < td->section_header_count; i++) {
    prefetch_header(td->section_headers, i + kFetchAhead, td->section_header_count);
    elf_host_shdr *h = td->section_headers[i];
    if (h->offset != ELF_OFFSET_LATER)
      continue;
    asection *sec = h->section;
    if (sec && d->linker_output && is_ctf_name(sec->name)) {
      h->size = sec->size;
      h->contents = sec->contents;
      off = static_cast<uint64_t>(
          _xol_elf_assign_file_position_for_section(h, static_cast<xol_file_ptr>(off), true));
    } else if (h->type == SHT_REL || h->type == SHT_RELA) {
      off = static_cast<uint64_t>(
          _xol_elf_assign_file_position_for_section(h, static_cast<xol_file_ptr>(off), true));
    } else if (sec && (sec->flags & SF_ELF_COMPRESS)) {
      // A link gathered the bytes through the section's contents too.
      if (sec->contents == h->contents)
        sec->contents = nullptr;
      if (!xol_compress_section(d, sec, h->contents))
        return false;
      if (h->name != 0xffffffffu) {
        _xol_error_handler(_("%pB: internal error: %s"), d,
                           "_xol_elf_assign_file_positions_for_non_load");
        return false;
      }
      const char *name = sec->name;
      if (sec->compress_state != 0 && !(d->file_flags & XF_COMPRESS_WITH_HEADER)) {
        char *n = convert_debug_to_zdebug(d, name);
        if (!n)
          return false;
        name = n;
      }
      size_t idx = _xol_elf_strtab_add(o->strtab_builder, name, false);
      if (idx == static_cast<size_t>(-1))
        return false;
      h->name = static_cast<uint32_t>(idx);
      elf_private_section_data *esd = elf_section_private(sec);
      if (esd->rel.header && !_xol_elf_set_reloc_sh_name(d, esd->rel.header, name, false))
        return false;
      if (esd->rela.header && !_xol_elf_set_reloc_sh_name(d, esd->rela.header, name, true))
        return false;
      h->size = sec->size;
      h->contents = sec->contents;
      sec->contents = nullptr;
      off = static_cast<uint64_t>(
          _xol_elf_assign_file_position_for_section(h, static_cast<xol_file_ptr>(off), true));
    }
  }

  _xol_elf_strtab_finalize(o->strtab_builder);
  td->section_names_header.size = _xol_elf_strtab_size(o->strtab_builder);
  off = static_cast<uint64_t>(_xol_elf_assign_file_position_for_section(
      &td->section_names_header, static_cast<xol_file_ptr>(off), true));
  uint64_t align = uint64_t(1) << si->file_align_log2;
  off = (off + align - 1) & ~(align - 1);
  td->file_header.shoff = off;
  o->next_file_position = off + uint64_t(td->file_header.shnum) * td->file_header.shentsize;

  // With the default steps after this loop, nothing changes a header once
  // its name is resolved and its contents written: the loop then also
  // puts it into the section-header table, and only the file header is
  // left for the end.
  unsigned bits = si->write_shdrs_and_ehdr == xol_elf64_write_shdrs_and_ehdr   ? 64
                  : si->write_shdrs_and_ehdr == xol_elf32_write_shdrs_and_ehdr ? 32
                                                                               : 0;
  // The default last step changes only the file header.
  bool default_last_step = !be->final_write_processing ||
                           be->final_write_processing == _xol_elf_final_write_processing;
  bool table_in_loop = bits != 0 && default_last_step && !be->section_write_hook &&
                       td->file_header.shnum == td->section_header_count;
  shdr_table_writer table;
  contents_writer contents(d);
  if (table_in_loop) {
    if (!table.start(d, bits))
      return false;
    table.put(td->section_headers[0]);
  }
  for (uint32_t i = 1; i < td->section_header_count; i++) {
    prefetch_header(td->section_headers, i + kFetchAhead, td->section_header_count);
    elf_host_shdr *h = td->section_headers[i];
    if (h->name != 0xffffffffu)
      h->name = static_cast<uint32_t>(_xol_elf_strtab_offset(o->strtab_builder, h->name));
    else
      h->name = 0;
    if (be->section_write_hook && !be->section_write_hook(d, h))
      return false;
    if (h->contents && h->type != SHT_NOBITS && h->size != 0 &&
        !contents.put(h->offset, h->contents, h->size))
      return false;
    // Contents go out before the table piece that they precede.
    if (table_in_loop && table.held + 1 == table.cap && !contents.flush())
      return false;
    if (table_in_loop && !table.put(h))
      return false;
  }
  if (!contents.flush() || (table_in_loop && !table.finish()))
    return false;
  if (o->strtab_builder) {
    if (xol_seek(d, static_cast<xol_file_ptr>(td->section_names_header.offset), SEEK_SET) != 0 ||
        !_xol_elf_strtab_emit(d, o->strtab_builder))
      return false;
  }
  bool (*fwp)(xol *) =
      be->final_write_processing ? be->final_write_processing : _xol_elf_final_write_processing;
  if (!fwp(d))
    return false;
  if (table_in_loop ? !write_file_header(d, bits) : !si->write_shdrs_and_ehdr(d))
    return false;
  if (o->after_write)
    return o->after_write(d);
  return true;
}

bool _xol_elf_write_corefile_contents(xol *d) { return _xol_elf_write_object_contents(d); }

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Class routines: file header, section headers and program headers.  */

namespace {

template <unsigned Bits>
bool write_shdrs_and_ehdr(xol *d) {
  elf_private_data *td = elf_private(d);
  if (!write_file_header(d, Bits))
    return false;
  shdr_table_writer table;
  if (!table.start(d, Bits))
    return false;
  for (uint32_t i = 0; i < td->file_header.shnum; i++)
    if (!table.put(td->section_headers[i]))
      return false;
  return table.finish();
}

template <unsigned Bits>
int write_out_phdrs(xol *d, const elf_host_phdr *phdrs, unsigned int count) {
  const unsigned size = Bits == 64 ? 56 : 32;
  if (count == 0)
    return 0;
  unsigned char *buf = static_cast<unsigned char *>(calloc(count, size));
  if (!buf) {
    xol_set_error(xol_error_no_memory);
    return -1;
  }
  for (unsigned i = 0; i < count; i++) {
    if (Bits == 64)
      xol_elf64_swap_phdr_out(d, &phdrs[i], buf + i * size);
    else
      xol_elf32_swap_phdr_out(d, &phdrs[i], buf + i * size);
  }
  int64_t want = int64_t(count) * size;
  int r = xol_bwrite(buf, want, d) == want ? 0 : -1;
  free(buf);
  return r;
}

}  // namespace

extern "C" {

bool xol_elf64_write_shdrs_and_ehdr(xol *d) { return write_shdrs_and_ehdr<64>(d); }
bool xol_elf32_write_shdrs_and_ehdr(xol *d) { return write_shdrs_and_ehdr<32>(d); }
int xol_elf64_write_out_phdrs(xol *d, const elf_host_phdr *phdrs, unsigned int count) {
  return write_out_phdrs<64>(d, phdrs, count);
}
int xol_elf32_write_out_phdrs(xol *d, const elf_host_phdr *phdrs, unsigned int count) {
  return write_out_phdrs<32>(d, phdrs, count);
}

}  // extern "C"

bool sym_is_global(xol *d, asymbol *sym) {
  const elf_backend_table *be = elf_backend(d);
  if (be->global_symbol_test)
    return be->global_symbol_test(d, sym);
  return (sym->flags & (SYF_GLOBAL | SYF_WEAK | SYF_UNIQUE)) != 0 ||
         xol_is_und_section(sym->section) || (sym->section && (sym->section->flags & SF_IS_COMMON));
}
