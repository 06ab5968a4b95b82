// ELF printing (symbols, program headers, .dynamic, versions), architecture
// setting and the image rebuilt from another process's memory.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cursor.h"
#include "elf/elf-internal.h"
#include "elf/elf-write.h"

namespace {


// Prints a readable dump of an ELF object and serves a few target calls. The private-data entry
// point runs the program headers, then the .dynamic section, then the version tables, and stops at
// a part that fails. Text goes straight to the stream, so what was printed before a failure stays
// there. The tag table gives .dynamic tags a label and tells whether the value is a string table
// offset or a plain number. The other functions print one symbol, check an architecture change and
// hand a remote-memory request to the backend.
struct DynTag {
  uint64_t tag;
  const char *name;
  bool string;
};

// DT_NULL has no row because print_dynamic stops on it before the lookup. A true flag sends the
// value through the linked string table, so setting it for an address or a size would make the
// dump fail or print unrelated text.
const DynTag dyn_tags[] = {
    {1, "NEEDED", true},        {2, "PLTRELSZ", false},      {3, "PLTGOT", false},
    {4, "HASH", false},         {5, "STRTAB", false},        {6, "SYMTAB", false},
    {7, "RELA", false},         {8, "RELASZ", false},        {9, "RELAENT", false},
    {10, "STRSZ", false},       {11, "SYMENT", false},       {12, "INIT", false},
    {13, "FINI", false},        {14, "SONAME", true},        {15, "RPATH", true},
    {16, "SYMBOLIC", false},    {17, "REL", false},          {18, "RELSZ", false},
    {19, "RELENT", false},      {20, "PLTREL", false},       {21, "DEBUG", false},
    {22, "TEXTREL", false},     {23, "JMPREL", false},       {24, "BIND_NOW", false},
    {25, "INIT_ARRAY", false},  {26, "FINI_ARRAY", false},   {27, "INIT_ARRAYSZ", false},
    {28, "FINI_ARRAYSZ", false}, {29, "RUNPATH", true},      {30, "FLAGS", false},
    {32, "PREINIT_ARRAY", false}, {33, "PREINIT_ARRAYSZ", false},
    {0x6ffffdf8, "CHECKSUM", false}, {0x6ffffdf9, "PLTPADSZ", false},
    {0x6ffffdfa, "MOVEENT", false},  {0x6ffffdfb, "MOVESZ", false},
    {0x6ffffdfc, "FEATURE", false},  {0x6ffffdfd, "POSFLAG_1", false},
    {0x6ffffdfe, "SYMINSZ", false},  {0x6ffffdff, "SYMINENT", false},
    {0x6ffffef5, "GNU_HASH", false}, {0x6ffffefa, "CONFIG", true},
    {0x6ffffefb, "DEPAUDIT", true},  {0x6ffffefc, "AUDIT", true},
    {0x6ffffefd, "PLTPAD", false},   {0x6ffffefe, "MOVETAB", false},
    {0x6ffffeff, "SYMINFO", false},  {0x6ffffff0, "VERSYM", false},
    {0x6ffffff9, "RELACOUNT", false}, {0x6ffffffa, "RELCOUNT", false},
    {0x6ffffffb, "FLAGS_1", false},  {0x6ffffffc, "VERDEF", false},
    {0x6ffffffd, "VERDEFNUM", false}, {0x6ffffffe, "VERNEED", false},
    {0x6fffffff, "VERNEEDNUM", false}, {0x7ffffffd, "AUXILIARY", true},
    {0x7ffffffe, "USED", false},     {0x7fffffff, "FILTER", true},
};

const DynTag *find_dyn_tag(uint64_t tag) {
  for (const DynTag &t : dyn_tags)
    if (t.tag == tag)
      return &t;
  return nullptr;
}

void print_program_headers(xol *d, FILE *f) {
  elf_private_data *td = elf_private(d);
  fprintf(f, "%s", _("\nProgram Header:\n"));
  for (uint32_t i = 0; i < td->file_header.phnum; i++) {
    const elf_host_phdr *p = &td->program_headers[i];
    const char *name = get_segment_type(static_cast<unsigned int>(p->type));
    // Holds 0x, up to 16 hex digits and the terminator, 19 bytes in all. It must last for the
    // whole pass because name may point into it.
    char buf[24];
    if (!name) {
      snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(p->type));
      name = buf;
    }
    fprintf(f, "%8s off    0x", name);
    xol_fprintf_vma(d, f, p->offset);
    fprintf(f, " vaddr 0x");
    xol_fprintf_vma(d, f, p->vaddr);
    fprintf(f, " paddr 0x");
    xol_fprintf_vma(d, f, p->paddr);
    fprintf(f, " align 2**%u\n", xol_log2(p->align));
    fprintf(f, "         filesz 0x");
    xol_fprintf_vma(d, f, p->filesz);
    fprintf(f, " memsz 0x");
    xol_fprintf_vma(d, f, p->memsz);
    fprintf(f, " flags %c%c%c", (p->flags & PF_R) ? 'r' : '-', (p->flags & PF_W) ? 'w' : '-',
            (p->flags & PF_X) ? 'x' : '-');
    // The letters cover the low three bits, R 4, W 2 and X 1, and the rest follows as bare hex.
    // Flags of 0x100005 print as r-x 100000.
    if (p->flags & ~uint64_t(7))
      fprintf(f, " %lx", static_cast<unsigned long>(p->flags & ~uint64_t(7)));
    fprintf(f, "\n");
  }
}

// Walks the raw entries up to DT_NULL or the end of the section. It fails when the section cannot
// be read, has no usable header, is shorter than one entry or refers to a string that is not
// found. Both exits free buf, which starts null for the earliest failure.
bool print_dynamic(xol *d, FILE *f, asection *s) {
  fprintf(f, "%s", _("\nDynamic Section:\n"));
  unsigned char *buf = nullptr;
  if (!xol_malloc_and_get_section(d, s, &buf))
    goto fail;
  {
    int elfsec = _xol_elf_section_from_xol_section(d, s);
    if (elfsec == -1 || elfsec == static_cast<int>(SHN_HOST_BAD))
      goto fail;
    // The header is needed for its link field, the index of the string table section. An index can
    // be within the count and still have a null slot, so both are tested.
    elf_host_shdr *h = xol_internal::range_ok(static_cast<unsigned>(elfsec), 1,
                                              elf_private(d)->section_header_count)
                           ? elf_private(d)->section_headers[elfsec]
                           : nullptr;
    if (!h)
      goto fail;
    unsigned int link = h->link;
    const elf_class_size_info *si = elf_class_sizes(d);
    xol_size_type esz = si->dyn_entry_size;
    if (s->size < esz)
      goto fail;
    const elf_backend_table *be = elf_backend(d);
    // Testing off + esz keeps the read inside the section and ignores a short tail. With 16-byte
    // entries and 40 bytes, offsets 0 and 16 are read, but 32 is not, since 48 exceeds 40.
    for (xol_size_type off = 0; off + esz <= s->size; off += esz) {
      elf_host_dyn dyn;
      si->swap_dyn_in(d, buf + off, &dyn);
      if (dyn.tag == DT_NULL)
        break;
      const DynTag *t = find_dyn_tag(dyn.tag);
      char ab[24];
      const char *name = t ? t->name : nullptr;
      // The backend is asked only about tags the table lacks, and an empty name counts as none.
      // These tags leave t null, so their value is printed as a number.
      if (!name && be->dynamic_tag_name) {
        name = be->dynamic_tag_name(dyn.tag);
        if (name && !*name)
          name = nullptr;
      }
      if (!name) {
        snprintf(ab, sizeof ab, "%#lx", static_cast<unsigned long>(dyn.tag));
        name = ab;
      }
      fprintf(f, "  %-20s ", name);
      if (t && t->string) {
        // The string lookup gets a 32-bit offset. Without this test 0x100000005 would be cut to 5
        // and print an unrelated string.
        if (dyn.value > 0xffffffffu)
          goto fail;
        const char *str =
            xol_elf_string_from_elf_section(d, link, static_cast<unsigned int>(dyn.value));
        if (!str)
          goto fail;
        fprintf(f, "%s", str);
      } else {
        fprintf(f, "0x");
        xol_fprintf_vma(d, f, dyn.value);
      }
      fprintf(f, "\n");
    }
  }
  free(buf);
  return true;
fail:
  free(buf);
  return false;
}

bool print_versions(xol *d, FILE *f) {
  elf_private_data *td = elf_private(d);
  // A nonzero index with a null list means the table exists but is not loaded yet, so it is read
  // on demand. An object with neither table prints nothing and succeeds.
  if ((td->verdef_index != 0 && !td->version_definitions) ||
      (td->verneed_index != 0 && !td->version_references)) {
    if (!_xol_elf_slurp_version_tables(d, false))
      return false;
  }
  if (td->version_definitions) {
    fprintf(f, "%s", _("\nVersion definitions:\n"));
    for (elf_host_verdef *v = td->version_definitions; v; v = v->next) {
      fprintf(f, "%d 0x%2.2x 0x%8.8lx %s\n", v->index, v->flags,
              static_cast<unsigned long>(v->hash), v->node_name ? v->node_name : "<corrupt>");
      // The first aux entry names the version itself, so the list starts at the second, with the
      // versions it inherits from.
      if (v->aux && v->aux->next) {
        fprintf(f, "\t");
        for (elf_host_verdaux *a = v->aux->next; a; a = a->next)
          fprintf(f, "%s ", a->name ? a->name : "<corrupt>");
        fprintf(f, "\n");
      }
    }
  }
  if (td->version_references) {
    fprintf(f, "%s", _("\nVersion References:\n"));
    for (elf_host_verneed *n = td->version_references; n; n = n->next) {
      fprintf(f, _("  required from %s:\n"), n->file_name ? n->file_name : "<corrupt>");
      for (elf_host_vernaux *a = n->aux; a; a = a->next)
        fprintf(f, "    0x%8.8lx 0x%2.2x %2.2d %s\n", static_cast<unsigned long>(a->hash),
                a->flags, a->other, a->name ? a->name : "<corrupt>");
    }
  }
  return true;
}

}  // namespace

extern "C" {

XOL_API void xol_elf_print_symbol(xol *d, void *stream, asymbol *sym,
                                  xol_print_symbol_type how) {
  FILE *f = static_cast<FILE *>(stream);
  switch (how) {
    case xol_print_symbol_name:
      fputs(sym->name ? sym->name : "", f);
      break;
    case xol_print_symbol_more:
      fprintf(f, "elf ");
      xol_fprintf_vma(d, f, sym->value);
      fprintf(f, " %x", sym->flags);
      break;
    case xol_print_symbol_all: {
      const elf_backend_table *be = elf_backend(d);
      const char *name = nullptr;
      // A backend that returns a name is taken to have printed the leading columns itself; null
      // leaves them to the common code below.
      if (be && be->print_symbol_extra)
        name = be->print_symbol_extra(d, f, sym);
      if (!name) {
        name = sym->name;
        xol_print_symbol_vandf(d, f, sym);
      }
      fprintf(f, " %s\t", sym->section ? sym->section->name : "(*none*)");
      const elf_symbol_record *es = reinterpret_cast<const elf_symbol_record *>(sym);
      // The ELF record behind sym is read only once its owner proves to be ELF; other symbols show
      // zero here. For a common symbol the ELF value field holds the alignment, which is shown
      // instead of the size.
      bool is_elf = sym->owner && xol_is_elf(sym->owner);
      xol_vma val = 0;
      if (is_elf)
        val = sym->section && (sym->section->flags & SF_IS_COMMON) ? es->internal_elf_sym.value
                                                                   : es->internal_elf_sym.size;
      xol_fprintf_vma(d, f, val);
      if (is_elf) {
        bool hidden = false;
        const char *v = _xol_elf_get_symbol_version_string(d, sym, true, &hidden);
        if (v) {
          // Both forms fill 13 columns. A hidden version of 9 characters takes 12 with its space
          // and parentheses, plus 1 of padding; a plain one takes two spaces and a field of 11.
          // Beyond 10 characters pad is zero or less and the loop adds nothing.
          if (hidden) {
            fprintf(f, " (%s)", v);
            int pad = 10 - static_cast<int>(strlen(v));
            for (int i = 0; i < pad; i++)
              putc(' ', f);
          } else {
            fprintf(f, "  %-11s", v);
          }
        }
        // The whole byte is compared, so visibility mixed with other bits falls to the default: 2
        // prints .hidden, but 0x82 prints 0x82.
        switch (es->internal_elf_sym.other) {
          case 0: break;
          case STV_INTERNAL: fprintf(f, " .internal"); break;
          case STV_HIDDEN: fprintf(f, " .hidden"); break;
          case STV_PROTECTED: fprintf(f, " .protected"); break;
          default: fprintf(f, " 0x%02x", es->internal_elf_sym.other); break;
        }
      }
      fprintf(f, " %s", name ? name : "");
      break;
    }
    default:
      break;
  }
}

// An object without ELF private data succeeds with no output, and a missing .dynamic section is
// passed over.
bool _xol_elf_print_private_xol_data(xol *d, void *stream) {
  FILE *f = static_cast<FILE *>(stream);
  elf_private_data *td = elf_private(d);
  if (!td)
    return true;
  if (td->program_headers)
    print_program_headers(d, f);
  asection *dyn = xol_get_section_by_name(d, ".dynamic");
  if (dyn && !print_dynamic(d, f, dyn))
    return false;
  return print_versions(d, f);
}

void *_xol_elf_get_lineno(xol *d, asymbol *sym) {
  xol_set_error(xol_error_invalid_operation);
  return nullptr;
}

// Refuses only a clash between two known architectures; an unknown one on either side goes on to
// the default setter. A refusal returns before that call, so nothing is changed here.
bool _xol_elf_set_arch_mach(xol *d, int arch, unsigned long mach) {
  const elf_backend_table *be = elf_backend(d);
  if (be && be->target_arch != xol_arch_unknown && arch != xol_arch_unknown &&
      static_cast<uint32_t>(arch) != be->target_arch)
    return false;
  return xol_default_set_arch_mach(d, arch, mach);
}

XOL_API xol *xol_elf_xol_from_remote_memory(xol *templ, xol_vma ehdr_vma,
                                            xol_size_type size, xol_vma *loadbase,
                                            int (*read_memory)(xol_vma vma,
                                                               unsigned char *buf,
                                                               xol_size_type size)) {
  const elf_backend_table *be = templ ? elf_backend(templ) : nullptr;
  // A null template gives a null backend, and testing that first keeps xol_is_elf from being
  // called on null.
  if (!be || !xol_is_elf(templ) || !be->from_remote_memory) {
    xol_set_error(xol_error_invalid_operation);
    return nullptr;
  }
  return be->from_remote_memory(templ, ehdr_vma, size, loadbase, read_memory);
}

}  // extern "C"
