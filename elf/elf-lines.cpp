// The ELF half of source-line lookup: the nearest-line, find-line and
// inliner operations that ask the debugging readers in turn, the
// symbol-table fallback that names the function holding an address, and
// the close-time release of the readers' state.  The readers keep their
// state behind the pointers of the descriptor's ELF data.
#include <cstdlib>

#include "debug/dwarf2.h"
#include "elf/elf-internal.h"
#include "elf/elf-write.h"

namespace {

// One candidate function symbol of a section, in the order the lookup
// prefers them.
struct function_candidate {
  xol_vma code_off;
  xol_size_type size;
  asymbol *sym;
  const char *file_name;
  uint64_t order;  // place in the symbol table
};

// The function symbols of one section sorted by code offset, so that a
// lookup that misses the one-entry cache is a binary search.  It gives
// what a walk over the whole symbol table gives: the highest code offset
// not above the offset, then the largest size, then the earliest symbol.
struct function_index {
  asection *section;
  asymbol **symbols;
  function_candidate *entries;
  uint64_t count;
  function_index *next;
};

// The one-entry cache of the symbol-table function lookup.
struct elf_find_function_cache {
  asection *section;
  asymbol *function;
  const char *file_name;
  uint64_t function_size;
  function_index *indexes;
};

int compare_candidates(const void *a, const void *b) {
  const function_candidate *x = static_cast<const function_candidate *>(a);
  const function_candidate *y = static_cast<const function_candidate *>(b);
  if (x->code_off != y->code_off)
    return x->code_off < y->code_off ? -1 : 1;
  // Larger sizes first, then table order.
  if (x->size != y->size)
    return x->size > y->size ? -1 : 1;
  return x->order < y->order ? -1 : x->order > y->order ? 1 : 0;
}

function_index *build_function_index(xol *d, elf_find_function_cache *cache,
                                     asymbol **symbols, asection *section) {
  const elf_backend_table *be = elf_backend(d);
  uint64_t n = 0;
  for (asymbol **p = symbols; *p; p++)
    n++;
  function_index *idx = static_cast<function_index *>(xol_zalloc(d, sizeof(function_index)));
  function_candidate *e = static_cast<function_candidate *>(
      xol_alloc(d, (n ? n : 1) * sizeof(function_candidate)));
  if (!idx || !e)
    return nullptr;
  enum { nothing_seen, symbol_seen, file_after_symbol_seen } state = nothing_seen;
  asymbol *file = nullptr;
  uint64_t count = 0;
  for (asymbol **p = symbols; *p; p++) {
    asymbol *sym = *p;
    if (sym->flags & SYF_FILE) {
      file = sym;
      if (state == symbol_seen)
        state = file_after_symbol_seen;
      continue;
    }
    xol_vma code_off = 0;
    xol_size_type size = be && be->maybe_function_sym
                             ? be->maybe_function_sym(sym, section, &code_off)
                             : _xol_elf_maybe_function_sym(sym, section, &code_off);
    if (size != 0) {
      e[count].code_off = code_off;
      e[count].size = size;
      e[count].sym = sym;
      e[count].order = static_cast<uint64_t>(p - symbols);
      e[count].file_name =
          file && ((sym->flags & SYF_LOCAL) || state != file_after_symbol_seen) ? file->name
                                                                                 : nullptr;
      count++;
    }
    if (state == nothing_seen)
      state = symbol_seen;
  }
  qsort(e, count, sizeof(function_candidate), compare_candidates);
  idx->section = section;
  idx->symbols = symbols;
  idx->entries = e;
  idx->count = count;
  idx->next = cache->indexes;
  cache->indexes = idx;
  return idx;
}

}  // namespace

extern "C" {

XOL_API asymbol *_xol_elf_find_function(xol *d, asymbol **symbols, asection *section,
                                           xol_vma offset, const char **filename_ptr,
                                           const char **functionname_ptr) {
  if (!symbols || !xol_is_elf(d) || !elf_private(d))
    return nullptr;
  elf_private_data *tdata = elf_private(d);
  elf_find_function_cache *cache =
      static_cast<elf_find_function_cache *>(tdata->function_lookup_cache);
  if (!cache) {
    cache = static_cast<elf_find_function_cache *>(
        xol_zalloc(d, sizeof(elf_find_function_cache)));
    if (!cache)
      return nullptr;
    tdata->function_lookup_cache = cache;
  }
  if (!(cache->section == section && cache->function && offset >= cache->function->value &&
        offset < cache->function->value + cache->function_size)) {
    cache->section = section;
    cache->function = nullptr;
    cache->file_name = nullptr;
    cache->function_size = 0;
    function_index *idx = cache->indexes;
    while (idx && (idx->section != section || idx->symbols != symbols))
      idx = idx->next;
    if (!idx)
      idx = build_function_index(d, cache, symbols, section);
    if (!idx)
      return nullptr;
    // The last entry whose code offset is not above the offset, then the
    // first of its run of equal code offsets (the largest, earliest one).
    uint64_t lo = 0, hi = idx->count;
    while (lo < hi) {
      uint64_t mid = (lo + hi) / 2;
      if (idx->entries[mid].code_off <= offset)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo > 0) {
      uint64_t i = lo - 1;
      while (i > 0 && idx->entries[i - 1].code_off == idx->entries[i].code_off)
        i--;
      cache->function = idx->entries[i].sym;
      cache->function_size = idx->entries[i].size;
      cache->file_name = idx->entries[i].file_name;
    }
  }
  if (!cache->function)
    return nullptr;
  if (filename_ptr)
    *filename_ptr = cache->file_name;
  if (functionname_ptr)
    *functionname_ptr = cache->function->name;
  return cache->function;
}

bool _xol_elf_find_nearest_line(xol *d, asymbol **symbols, asection *sec, xol_vma offset,
                                const char **file, const char **function,
                                unsigned int *line, unsigned int *discriminator) {
  elf_private_data *td = elf_private(d);
  if (!td)
    return false;
  if (_xol_dwarf2_find_nearest_line(d, symbols, nullptr, sec, offset, file, function, line,
                                    discriminator, debug_section_name_table,
                                    &td->dwarf2_lookup_state))
    return true;
  if (_xol_dwarf1_find_nearest_line(d, symbols, sec, offset, file, function, line,
                                    &td->dwarf1_lookup_state)) {
    if (!*function)
      _xol_elf_find_function(d, symbols, sec, offset, *file ? nullptr : file, function);
    return true;
  }
  bool found = false;
  if (!_xol_stab_section_find_nearest_line(d, symbols, sec, offset, &found, file, function,
                                           line, &td->stabs_lookup_state))
    return false;
  if (found && (*function || *line))
    return true;
  if (!symbols)
    return false;
  if (!_xol_elf_find_function(d, symbols, sec, offset, file, function))
    return false;
  *line = 0;
  return true;
}

bool _xol_elf_find_line(xol *d, asymbol **symbols, asymbol *sym, const char **file,
                        unsigned int *line) {
  elf_private_data *td = elf_private(d);
  if (!td)
    return false;
  return _xol_dwarf2_find_nearest_line(d, symbols, sym, nullptr, 0, file, nullptr, line,
                                       nullptr, debug_section_name_table,
                                       &td->dwarf2_lookup_state) != 0;
}

bool _xol_elf_find_inliner_info(xol *d, const char **file, const char **function,
                                unsigned int *line) {
  elf_private_data *td = elf_private(d);
  if (!td)
    return false;
  return _xol_dwarf2_find_inliner_info(d, file, function, line, &td->dwarf2_lookup_state);
}

bool _xol_elf_close_and_cleanup(xol *d) {
  if ((d->format == xol_object || d->format == xol_core) && xol_is_elf(d) && elf_private(d)) {
    elf_private_data *td = elf_private(d);
    if (td->output_part && td->output_part->strtab_builder)
      _xol_elf_strtab_free(td->output_part->strtab_builder);
    _xol_dwarf2_cleanup_debug_info(d, &td->dwarf2_lookup_state);
    // The symbol index of a link's section matching, when no final link
    // freed it.
    free(td->match_symbol_cache);
    td->match_symbol_cache = nullptr;
  }
  return _xol_archive_close_and_cleanup(d);
}

}  // extern "C"
