// The generic final link and the link services every linker shares: link
// orders, output symbols of a generic link, the already-linked table of
// link-once sections, symbols of excluded sections, commons, start and stop
// symbols, and the generic defaults of the link slots.
//
// The output symbol array of a generic final link is the output's symbol
// array on its arena; it ends with one null slot that the count leaves out.
#include <cstdlib>
#include <cstring>

#include "libxol.h"

namespace {

// Writes the output of a generic link and offers the section and symbol services that linkers
// share. The final link settles and collects the symbols of the inputs, adds the globals not yet
// written, counts relocations if the output is relocatable, and then carries out the link orders
// that write bytes and relocations. That order matters: a relocation order needs its symbol
// handled and its section's array allocated beforehand. A written mark in each generic hash entry
// keeps a global from being output twice. The table of link-once sections is static state with a
// life of its own, made on first use and freed by an explicit call.
bool is_common_sec(const asection *s) { return s && (s->flags & SF_IS_COMMON) != 0; }

// A missing table matches no name, so strip mode 2 without keep_names removes every symbol that
// lacks SYF_KEEP.
bool in_names(xol_hash_table *names, const char *name) {
  return names && name && xol_hash_lookup(names, name, false, false) != nullptr;
}

constexpr uint32_t kLinkedFlags =
    SYF_GLOBAL | SYF_WEAK | SYF_INDIRECT | SYF_WARNING | SYF_CONSTRUCTOR;

// Symbols for which this is false, such as plain locals, keep the value and section their input
// gave them. Undefined, common and indirect sections count even when no flag is set.
bool takes_entry(const asymbol *sym) {
  return (sym->flags & kLinkedFlags) || xol_is_und_section(sym->section) ||
         is_common_sec(sym->section) || xol_is_ind_section(sym->section);
}

// The entry of an input symbol: the one the adder recorded, else a lookup.
xol_link_entry *entry_of(xol *input, xol_link_context *info, asymbol *sym) {
  // Using the recorded entry saves a lookup and stays with the one the symbol was added to.
  if (sym->backend_data)
    return static_cast<xol_link_entry *>(sym->backend_data);
  if (sym->flags & SYF_CONSTRUCTOR)
    return nullptr;
  // References must go through the same wrapped lookup as when they were added, or a wrapped name
  // would find the wrong entry.
  if (xol_is_und_section(sym->section))
    return xol_wrapped_link_hash_lookup(input, info, sym->name, false, false, true);
  return xol_link_hash_lookup(info->link_table, sym->name, false, false, true);
}

// Returns null for a null entry or a chain of more than 1,048,576 links; the symbol pass treats
// null like a new entry and leaves the symbol alone.
xol_link_entry *real_entry(xol_link_entry *h) {
  unsigned steps = 0;
  while (h && (h->kind == link_hash_indirect || h->kind == link_hash_warning)) {
    if (++steps > (1u << 20))
      return nullptr;
    h = h->u.i.link;
  }
  return h;
}

// A section taken out of the list keeps its own prev pointer, but its old neighbour no longer
// points back at it, and that is what is tested. Sections owned by another descriptor count as
// listed.
bool section_listed(xol *out, asection *o) {
  if (o->owner != out)
    return true;
  return o->prev ? o->prev->next == o : out->first_section == o;
}

// The contents buffer of section copies, kept across the copies of one
// final link (the library runs one link at a time).
struct Scratch {
  // The size is the capacity of the buffer, not the bytes in use, and is zero whenever data is
  // null.
  unsigned char *data = nullptr;
  xol_size_type size = 0;
} scratch;

// The old bytes need not survive, so a larger request frees first and then allocates. A pointer
// from an earlier call is dead after such growth, and a failure leaves an empty buffer that can
// still be released.
unsigned char *scratch_get(xol_size_type want) {
  if (want > scratch.size) {
    free(scratch.data);
    scratch.data = static_cast<unsigned char *>(xol_malloc(want));
    scratch.size = scratch.data ? want : 0;
  }
  return scratch.data;
}

void scratch_release() {
  free(scratch.data);
  scratch.data = nullptr;
  scratch.size = 0;
}

// The failed flag carries an error out of the table walk, because the final link does not look at
// a result of the walk itself.
struct GlobalWriteState {
  xol_link_context *info;
  xol *out;
  size_t *capacity;
  bool failed;
};

}  // namespace

extern "C" {

bool generic_add_output_symbol(xol *out, size_t *capacity, asymbol *sym) {
  if (out->symbol_count >= *capacity) {
    // Capacity runs 124, 248, 496 and so on. The smaller arrays stay on the output's arena and are
    // not freed one by one.
    size_t want = *capacity == 0 ? 124 : *capacity * 2;
    auto *grown = static_cast<asymbol **>(xol_alloc(out, want * sizeof(asymbol *)));
    if (!grown)
      return false;
    if (out->output_symbols && out->symbol_count)
      memcpy(grown, out->output_symbols, out->symbol_count * sizeof(asymbol *));
    out->output_symbols = grown;
    *capacity = want;
  }
  // The closing null is stored but not counted. It still passes the capacity check above, so there
  // is room for it.
  out->output_symbols[out->symbol_count] = sym;
  if (sym)
    out->symbol_count++;
  return true;
}

// Gives SYM the state of H. Indirect and warning entries fall to the default and change nothing,
// so a caller that wants the target's state must follow the links first.
void set_symbol_from_hash(asymbol *sym, xol_link_entry *h) {
  switch (h->kind) {
    case link_hash_new:
      // An entry that is still new can only belong to a constructor symbol, which goes out as
      // absolute with value zero.
      if (sym->section)
        XOL_ASSERT(sym->flags & SYF_CONSTRUCTOR);
      sym->flags |= SYF_CONSTRUCTOR;
      sym->section = xol_abs_section_ptr;
      sym->value = 0;
      break;
    case link_hash_undefined:
      sym->section = xol_und_section_ptr;
      sym->value = 0;
      break;
    case link_hash_weak_undefined:
      sym->section = xol_und_section_ptr;
      sym->value = 0;
      sym->flags |= SYF_WEAK;
      break;
    case link_hash_defined:
      sym->section = h->u.def.section;
      sym->value = h->u.def.value;
      break;
    case link_hash_weak_defined:
      sym->flags |= SYF_WEAK;
      sym->section = h->u.def.section;
      sym->value = h->u.def.value;
      break;
    case link_hash_common:
      // The value of a common symbol is its size. A common section the symbol already has is kept,
      // since a target may have more than one; otherwise the standard one is used.
      sym->value = h->u.c.size;
      if (!sym->section)
        sym->section = xol_com_section_ptr;
      else if (!is_common_sec(sym->section)) {
        XOL_ASSERT(xol_is_und_section(sym->section));
        sym->section = xol_com_section_ptr;
      }
      break;
    default:
      break;
  }
}

// Settles each symbol of INPUT from its hash entry and decides whether it goes out now. Globals
// are left to _xol_generic_link_write_global_symbol unless they carry SYF_NOT_AT_END. Symbols are
// updated even when they are not output, because the relocation steps use the same array.
bool _xol_generic_link_output_symbols(xol *out, xol *input, xol_link_context *info,
                                      size_t *capacity) {
  if (!xol_generic_link_read_symbols(input))
    return false;

  // The first section of INPUT placed in the chosen output section gives one symbol with the
  // file's name; the break keeps it to one for each input.
  if (info->file_symbol_section) {
    for (asection *sec = input->first_section; sec; sec = sec->next) {
      if (sec->out_section != info->file_symbol_section)
        continue;
      asymbol *fs = input->target->new_symbol(input);
      if (!fs)
        return false;
      fs->name = input->file_name;
      fs->value = 0;
      fs->flags = SYF_LOCAL | SYF_FILE;
      fs->section = sec;
      if (!generic_add_output_symbol(out, capacity, fs))
        return false;
      break;
    }
  }

  // Only a generic table has entries with the sym and written fields, so this must be true before
  // either is read or set through the cast.
  bool generic_table = info->link_table->table_type == XOL_GENERIC_LINK_TABLE;
  asymbol **slots = input->output_symbols;
  for (uint32_t i = 0; i < input->symbol_count; i++) {
    asymbol *sym = slots[i];
    if (!sym || !sym->section) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    xol_link_entry *h = nullptr;
    if (takes_entry(sym)) {
      h = entry_of(input, info, sym);
      if (h) {
        auto *g = reinterpret_cast<generic_link_entry *>(h);
        // Inputs of the output's own target share one symbol for each entry. Replacing the slot as
        // well makes relocations that point at the slot see the shared symbol.
        if (generic_table && input->target == out->target && g->sym) {
          slots[i] = g->sym;
          sym = g->sym;
        }
        xol_link_entry *r = real_entry(h);
        switch (r ? r->kind : link_hash_new) {
          case link_hash_undefined:
          case link_hash_new:
            break;
          case link_hash_weak_undefined:
            sym->flags |= SYF_WEAK;
            break;
          // A mere reference takes on the section and value of the definition found elsewhere. The
          // value stays relative to the input section that defines it.
          case link_hash_defined:
            sym->flags |= SYF_GLOBAL;
            sym->flags &= ~(SYF_WEAK | SYF_CONSTRUCTOR);
            sym->value = r->u.def.value;
            sym->section = r->u.def.section;
            break;
          case link_hash_weak_defined:
            sym->flags |= SYF_WEAK;
            sym->flags &= ~SYF_CONSTRUCTOR;
            sym->value = r->u.def.value;
            sym->section = r->u.def.section;
            break;
          case link_hash_common:
            sym->value = r->u.c.size;
            sym->flags |= SYF_GLOBAL;
            if (!is_common_sec(sym->section)) {
              XOL_ASSERT(xol_is_und_section(sym->section));
              sym->section = xol_com_section_ptr;
            }
            break;
          default:
            break;
        }
      }
    }

    uint32_t flags = sym->flags;
    asection *sec = sym->section;
    // The first matching test decides. Stripping comes first, and only SYF_KEEP escapes it. For a
    // global, the owner test keeps a symbol shared by several inputs from being output once for
    // each of them.
    bool output;
    if (!(flags & SYF_KEEP) &&
        (info->strip_mode == 3 || (info->strip_mode == 2 && !in_names(info->keep_names, sym->name))))
      output = false;
    else if (flags & (SYF_GLOBAL | SYF_WEAK | SYF_UNIQUE))
      output = sym->owner == input && (flags & SYF_NOT_AT_END);
    else if (flags & SYF_KEEP)
      output = true;
    else if (xol_is_ind_section(sec))
      output = false;
    else if (flags & SYF_DEBUGGING)
      output = info->strip_mode == 0;
    else if (xol_is_und_section(sec) || is_common_sec(sec))
      output = false;
    else if (flags & SYF_LOCAL) {
      if (flags & SYF_WARNING)
        output = false;
      else
        switch (info->discard_mode) {
          case 3:
            output = false;
            break;
          case 1:
            output = true;
            break;
          case 2:
            output = !xol_is_local_label(input, sym);
            break;
          default:
            // By default local labels are dropped only from mergeable sections of a final link,
            // where merging can move or remove the data they name.
            if (!xol_link_relocatable(info) && (sec->flags & SF_MERGE))
              output = !xol_is_local_label(input, sym);
            else
              output = true;
            break;
        }
    } else if (flags & SYF_CONSTRUCTOR)
      output = info->strip_mode != 3;
    else if (flags == 0 && sec->owner && (sec->owner->file_flags & XF_PLUGIN))
      output = false;
    else {
      // A symbol of no known class (an ELF symbol of an unknown binding):
      // refuse the input rather than guess.
      _xol_error_handler(_("%pB: symbol `%s' has no binding the linker knows"), input,
                         sym->name ? sym->name : "");
      xol_set_error(xol_error_bad_value);
      return false;
    }

    // A symbol has no place in the output if its section was not mapped or its output section has
    // left the list. Absolute symbols need no section and skip the test.
    if (output && !xol_is_abs_section(sec)) {
      asection *o = sec->out_section;
      if (!o || !section_listed(out, o))
        output = false;
    }
    if (output) {
      if (!generic_add_output_symbol(out, capacity, sym))
        return false;
      // Makes the later walk over the hash table pass this entry by.
      if (h && generic_table)
        reinterpret_cast<generic_link_entry *>(h)->written = 1;
    }
  }
  return true;
}

// Called for each hash entry after all inputs are done, it outputs the globals that the input pass
// held back.
bool _xol_generic_link_write_global_symbol(xol_link_entry *h, void *data) {
  auto *st = static_cast<GlobalWriteState *>(data);
  auto *g = reinterpret_cast<generic_link_entry *>(h);
  if (g->written)
    return true;
  // Set even for an entry that is stripped just below, so the mark means handled and not present
  // in the output.
  g->written = 1;
  xol_link_context *info = st->info;
  if (info->strip_mode == 3 || (info->strip_mode == 2 && !in_names(info->keep_names, h->root.key)))
    return true;
  asymbol *sym = g->sym;
  // An entry without a recorded symbol gets a fresh one from the output's target, with the entry's
  // key as its name.
  if (!sym) {
    sym = st->out->target->new_symbol(st->out);
    if (!sym) {
      st->failed = true;
      return false;
    }
    sym->name = h->root.key;
    sym->flags = 0;
  }
  // The entry's state adds the weak flag where it applies, and SYF_GLOBAL is then set in every
  // case.
  set_symbol_from_hash(sym, h);
  sym->flags |= SYF_GLOBAL;
  if (!generic_add_output_symbol(st->out, st->capacity, sym)) {
    st->failed = true;
    return false;
  }
  return true;
}

bool _xol_section_size_fits_file(xol *d, asection *sec, xol_size_type size) {
  // Only bytes read from the file as they are stored are bounded by it.
  if (sec->contents || (sec->flags & (SF_LINKER_CREATED | SF_IN_MEMORY)) ||
      !(sec->flags & SF_HAS_CONTENTS) || sec->compress_state != CSTAT_NONE)
    return true;
  xol_size_type filesize = xol_get_file_size(d);
  // A file size of zero gives nothing to compare with, so the section passes.
  if (filesize == 0 || size <= filesize)
    return true;
  _xol_error_handler(_("error: %pB(%pA) section size (%#lx bytes) is larger than file size "
                       "(%#lx bytes)"),
                     d, sec, static_cast<unsigned long>(size),
                     static_cast<unsigned long>(filesize));
  xol_set_error(xol_error_file_truncated);
  return false;
}

// The order lives on the output's arena and goes to the end of the section's list, which is the
// sequence in which the final link runs it. The caller has to fill in kind, offset and size.
xol_link_order *xol_new_link_order(xol *out, asection *sec) {
  auto *p = static_cast<xol_link_order *>(xol_alloc(out, sizeof(xol_link_order)));
  if (!p)
    return nullptr;
  memset(p, 0, sizeof *p);  // of known size: a few stores
  p->kind = link_order_none;
  if (sec->order_tail)
    sec->order_tail->next = p;
  else
    sec->order_head = p;
  sec->order_tail = p;
  return p;
}

// Counts only relocations that the orders make themselves; those inside copied sections are not
// included.
unsigned int _xol_count_link_order_relocs(xol_link_order *first) {
  unsigned int c = 0;
  for (xol_link_order *p = first; p; p = p->next)
    if (p->kind == link_order_section_reloc || p->kind == link_order_symbol_reloc)
      c++;
  return c;
}

bool _xol_default_link_order(xol *out, xol_link_context *info, asection *o,
                             xol_link_order *p) {
  // Fills are the one kind handled here. Copies and relocations must have been sent elsewhere by
  // the caller.
  if (p->kind != link_order_fill) {
    xol_assert("linker", __LINE__);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  XOL_ASSERT(o->flags & SF_HAS_CONTENTS);
  xol_size_type size = p->size;
  if (size == 0)
    return true;
  unsigned int opb = xol_octets_per_byte(out, o);
  unsigned char *buf;
  bool owned = true;
  uint32_t fsize = p->u.fill.size;
  // Without a pattern the architecture supplies the bytes and is told whether the section holds
  // code, so that it can pick a filling that suits instructions.
  if (fsize == 0) {
    const xol_arch_info *arch = xol_get_arch_info(out);
    buf = static_cast<unsigned char *>(
        arch && arch->fill ? arch->fill(size, info->big_endian_output, (o->flags & SF_CODE) != 0)
                           : xol_arch_default_fill(size, false, false));
    if (!buf)
      return false;
  } else if (fsize < size) {
    buf = static_cast<unsigned char *>(xol_malloc(size));
    if (!buf)
      return false;
    if (fsize == 1) {
      memset(buf, p->u.fill.data[0], size);
    } else {
      xol_size_type at = 0;
      // With size 10 and a pattern of 4, whole copies land at 0 and 4, and the last copy puts 2
      // bytes at 8. Comparing the rest, not at + fsize, keeps the sum from overflowing.
      for (; size - at >= fsize; at += fsize)
        memcpy(buf + at, p->u.fill.data, fsize);
      memcpy(buf + at, p->u.fill.data, size - at);
    }
  } else {
    // A pattern at least as long as the piece: only the piece's bytes.
    buf = p->u.fill.data;
    // The bytes belong to the link order and must not be freed here.
    owned = false;
  }
  // Offsets count addressable units and the writer takes octets: with two octets to a unit, offset
  // 8 becomes 16.
  bool ok = xol_set_section_contents(out, o, buf, p->offset * opb, size);
  if (owned)
    free(buf);
  return ok;
}

// Copies one input section, relocated, to its place in O. GENERIC_LINKER says that the symbols
// have been settled by the final link and that the scratch buffer will be released by it.
bool default_indirect_link_order(xol *out, xol_link_context *info, asection *o,
                                 xol_link_order *p, bool generic_linker) {
  XOL_ASSERT(o->flags & SF_HAS_CONTENTS);
  asection *input = p->u.section;
  xol *in = input->owner;
  if (input->size == 0)
    return true;
  XOL_ASSERT(input->out_section == o);
  XOL_ASSERT(input->out_offset == p->offset);
  XOL_ASSERT(input->size == p->size);

  // Without an output relocation array there is nowhere to put the relocations that a relocatable
  // link has to keep.
  if (xol_link_relocatable(info) && input->reloc_count > 0 && !o->out_relocs) {
    _xol_error_handler(_("attempt to do relocatable link with %s input and %s output"),
                       in->target->target_name, out->target->target_name);
    xol_set_error(xol_error_wrong_format);
    return false;
  }

  // For another linker the symbols still hold what their input said, so they get their final state
  // here, before the relocations are applied.
  if (!generic_linker) {
    if (!xol_generic_link_read_symbols(in))
      return false;
    for (uint32_t i = 0; i < in->symbol_count; i++) {
      asymbol *sym = in->output_symbols[i];
      if (!sym || !sym->section || !takes_entry(sym))
        continue;
      xol_link_entry *h = entry_of(in, info, sym);
      if (h)
        set_symbol_from_hash(sym, h);
    }
  }

  unsigned int opb = xol_octets_per_byte(out, o);
  if ((o->flags & SF_GROUP) && !(o->flags & SF_LINKER_CREATED)) {
    // Writing one byte starts the output if nothing has done so yet. The contents pointer is
    // examined only after that, and the full write below covers the byte.
    if (!out->output_begun && !xol_set_section_contents(out, o, "", 0, 1))
      return false;
    // The group's contents are the output section's own buffer.
    if (!o->contents || input->out_offset != 0) {
      xol_assert("linker", __LINE__);
      xol_set_error(xol_error_invalid_operation);
      return false;
    }
    return xol_set_section_contents(out, o, o->contents, input->out_offset * opb, input->size);
  }

  // The buffer must hold the section at the larger of its two sizes: raw size 120 and size 100 ask
  // for 120 bytes. The check against the file comes before the allocation, so an absurd size fails
  // early.
  xol_size_type want = input->raw_size > input->size ? input->raw_size : input->size;
  if (!_xol_section_size_fits_file(in, input, want))
    return false;
  // One buffer serves every section of a final link (see scratch_release).
  unsigned char *buf = scratch_get(want ? want : 1);
  if (!buf)
    return false;
  unsigned char *contents = xol_get_relocated_section_contents(
      out, info, p, buf, xol_link_relocatable(info), in->output_symbols);
  // What gets written is the returned pointer, which is null on failure, and only the final size
  // is written even if the buffer is larger.
  bool ok = contents && xol_set_section_contents(out, o, contents, input->out_offset * opb,
                                                 input->size);
  // A final link keeps the buffer for the next section, but other callers have no closing step
  // that would free it.
  if (!generic_linker)
    scratch_release();
  return ok;
}

// Turns one relocation order into an entry of O's output array. The final link must have counted
// and allocated that array first.
bool _xol_generic_reloc_link_order(xol *out, xol_link_context *info, asection *o,
                                   xol_link_order *p) {
  if (!o->out_relocs) {
    xol_assert("linker", __LINE__);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  auto *r = static_cast<xol_reloc_entry *>(xol_zalloc(out, sizeof(xol_reloc_entry)));
  if (!r)
    return false;
  r->address = p->offset;
  r->howto = xol_reloc_type_lookup(out, p->u.reloc->code);
  if (!r->howto) {
    xol_set_error(xol_error_bad_value);
    return false;
  }
  if (p->kind == link_order_section_reloc) {
    // The relocation holds the address of a symbol pointer and not the symbol, so a later change
    // of that pointer is seen.
    r->symbol_slot = &p->u.reloc->target.section->symbol;
  } else {
    auto *g = reinterpret_cast<generic_link_entry *>(xol_wrapped_link_hash_lookup(
        out, info, p->u.reloc->target.name, false, false, true));
    // A name that is missing from the table, or whose entry was never handled, has no output
    // symbol to attach to.
    if (!g || !g->written) {
      if (info->callback_table->unattached_reloc)
        info->callback_table->unattached_reloc(info, p->u.reloc->target.name, nullptr, nullptr,
                                               0);
      xol_set_error(xol_error_bad_value);
      return false;
    }
    r->symbol_slot = &g->sym;
  }

  // Some relocation types keep the addend in the section's bytes. It is then encoded into a zeroed
  // field and written in place, and the entry's own addend is set to zero so that it is not
  // applied twice.
  if (r->howto->addend_in_contents) {
    unsigned int size = xol_get_reloc_size(r->howto);
    auto *buf = static_cast<unsigned char *>(xol_zmalloc(size ? size : 1));
    if (!buf)
      return false;
    xol_reloc_status rs = _xol_relocate_contents(r->howto, out, p->u.reloc->addend, buf);
    // An overflow is reported, but the relocation is still written and the link goes on.
    if (rs == RS_OVERFLOW && info->callback_table->reloc_overflow)
      info->callback_table->reloc_overflow(
          info, nullptr,
          p->kind == link_order_section_reloc ? p->u.reloc->target.section->name
                                              : p->u.reloc->target.name,
          r->howto->name, p->u.reloc->addend, nullptr, nullptr, 0);
    bool ok = xol_set_section_contents(out, o, buf, p->offset * xol_octets_per_byte(out, o),
                                       size);
    free(buf);
    if (!ok)
      return false;
    r->addend = 0;
  } else {
    r->addend = p->u.reloc->addend;
  }
  // There is no bounds check here: the count made by the final link has to cover each append.
  o->out_relocs[o->reloc_count++] = r;
  return true;
}

// Failures before the last loop return at once, since the scratch buffer is not used until the
// link orders run.
bool _xol_generic_final_link(xol *out, xol_link_context *info) {
  out->output_symbols = nullptr;
  out->symbol_count = 0;
  size_t capacity = 0;

  // The marks are set on all copied sections before the first input's symbols are read.
  for (asection *o = out->first_section; o; o = o->next)
    for (xol_link_order *p = o->order_head; p; p = p->next)
      if (p->kind == link_order_section_copy)
        p->u.section->link_mark = 1;

  // Inputs come before the table walk, so their locals go ahead of the globals held back, and the
  // written marks are in place when the walk starts.
  for (xol *sub = info->first_input; sub; sub = static_cast<xol *>(sub->link_next))
    if (!_xol_generic_link_output_symbols(out, sub, info, &capacity))
      return false;

  GlobalWriteState st{info, out, &capacity, false};
  xol_link_hash_traverse(info->link_table, _xol_generic_link_write_global_symbol, &st);
  if (st.failed)
    return false;
  if (!generic_add_output_symbol(out, &capacity, nullptr))
    return false;

  // Space for relocations must be known before any order runs, so this pass adds one for each
  // relocation order and the number found in each copied section.
  if (xol_link_relocatable(info)) {
    for (asection *o = out->first_section; o; o = o->next) {
      uint64_t count = 0;
      for (xol_link_order *p = o->order_head; p; p = p->next) {
        if (p->kind == link_order_section_reloc || p->kind == link_order_symbol_reloc) {
          count++;
        } else if (p->kind == link_order_section_copy) {
          asection *input = p->u.section;
          xol *in = input->owner;
          // The bound is in bytes; a negative value is an error and zero means no relocations.
          long relsize = xol_get_reloc_upper_bound(in, input);
          if (relsize < 0)
            return false;
          if (relsize == 0)
            continue;
          auto *relocs = static_cast<xol_reloc_entry **>(xol_malloc(relsize));
          if (!relocs)
            return false;
          if (!xol_generic_link_read_symbols(in)) {
            free(relocs);
            return false;
          }
          // Only the number is used here, and the array of pointers is freed at once.
          long n = xol_canonicalize_reloc(in, input, relocs, in->output_symbols);
          free(relocs);
          if (n < 0)
            return false;
          XOL_ASSERT(static_cast<uint64_t>(n) == input->reloc_count);
          count += static_cast<uint64_t>(n);
        }
      }
      if (count) {
        o->out_relocs =
            static_cast<xol_reloc_entry **>(xol_alloc(out, count * sizeof(xol_reloc_entry *)));
        if (!o->out_relocs)
          return false;
        o->flags |= SF_RELOC;
      }
      // The count restarts at zero because it serves as the append index while the orders run.
      o->reloc_count = 0;
    }
  }

  // The first failure ends both loops, but control still reaches the release of the scratch
  // buffer.
  bool ok = true;
  for (asection *o = out->first_section; ok && o; o = o->next)
    for (xol_link_order *p = o->order_head; ok && p; p = p->next) {
      switch (p->kind) {
        case link_order_section_reloc:
        case link_order_symbol_reloc:
          ok = _xol_generic_reloc_link_order(out, info, o, p);
          break;
        case link_order_section_copy:
          ok = default_indirect_link_order(out, info, o, p, true);
          break;
        // Fills are done here, and an order of an unexpected kind is refused by the callee.
        default:
          ok = _xol_default_link_order(out, info, o, p);
          break;
      }
    }
  scratch_release();
  return ok;
}

/* The already-linked table.  */

static xol_hash_table *already_linked_table;
// Counts the tables made and freed, so that what a caller keeps of one
// table is known not to belong to the next.
static uint64_t already_linked_generation;

// The value is 0 at the start, 1 while the first table lives and 2 once it is freed. A caller that
// saved the value along with an entry can tell by comparing whether the entry still belongs to the
// present table.
uint64_t _xol_already_linked_table_generation(void) { return already_linked_generation; }

xol_hash_node *already_linked_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                      const char *name) {
  if (!entry)
    entry = static_cast<xol_hash_node *>(xol_hash_allocate(table, sizeof(already_linked_entry)));
  // An empty list of records marks a name that has not been seen, which is how the link-once check
  // recognises the first section of a name.
  if (entry)
    reinterpret_cast<already_linked_entry *>(entry)->records = nullptr;
  return entry;
}

// A table left from before is freed first, which ends the life of its entries and records.
bool xol_section_already_linked_table_init(void) {
  if (already_linked_table)
    xol_section_already_linked_table_free();
  auto *t = static_cast<xol_hash_table *>(xol_zmalloc(sizeof(xol_hash_table)));
  if (!t)
    return false;
  if (!xol_hash_table_init_n(t, already_linked_newfunc, sizeof(already_linked_entry), 42)) {
    free(t);
    return false;
  }
  already_linked_table = t;
  already_linked_generation++;
  return true;
}

void xol_section_already_linked_table_free(void) {
  if (!already_linked_table)
    return;
  xol_hash_table_free(already_linked_table);
  free(already_linked_table);
  already_linked_table = nullptr;
  already_linked_generation++;
}

already_linked_entry *xol_section_already_linked_table_lookup(const char *name) {
  if (!already_linked_table && !xol_section_already_linked_table_init())
    return nullptr;
  return reinterpret_cast<already_linked_entry *>(
      xol_hash_lookup(already_linked_table, name, true, false));
}

// The caller supplies hash and length to save computing them. They must be what the table itself
// would compute for NAME, or the same name could end up in two entries.
already_linked_entry *_xol_already_linked_table_lookup_hashed(const char *name, uint64_t hash,
                                                              size_t len) {
  if (!already_linked_table && !xol_section_already_linked_table_init())
    return nullptr;
  return reinterpret_cast<already_linked_entry *>(
      _xol_hash_lookup_hashed(already_linked_table, name, hash, len, true, false));
}

// This is only a hint for the cache, so it does not create a missing table.
void _xol_already_linked_table_prefetch(uint64_t hash, int stage) {
  if (already_linked_table)
    _xol_hash_prefetch(already_linked_table, hash, stage);
}

// The newest record goes to the front of the list, where the link-once check looks. Records come
// from the table's own memory, so ENTRY must belong to the present table.
bool xol_section_already_linked_table_insert(already_linked_entry *entry, asection *sec) {
  auto *r = static_cast<already_linked_record *>(
      xol_hash_allocate(already_linked_table, sizeof(already_linked_record)));
  if (!r)
    return false;
  r->section = sec;
  r->next = entry->records;
  entry->records = r;
  return true;
}

void xol_section_already_linked_table_traverse(bool (*routine)(already_linked_entry *, void *),
                                               void *data) {
  if (!already_linked_table)
    return;
  // The cast of the routine works only while the hash node is the first member of
  // already_linked_entry.
  xol_hash_traverse(already_linked_table,
                    reinterpret_cast<xol_hash_traverse_routine>(routine), data);
}

// Returns true when SEC is to be dropped in favour of the recorded copy, and false when SEC takes
// over the record and stays in the link.
bool _xol_handle_already_linked(asection *sec, already_linked_record *l,
                                xol_link_context *info) {
  auto einfo = info->callback_table->einfo;
  asection *kept = l->section;
  // Read only where a case needs it: the kept copy's input is seldom in
  // the cache when a group of the same name comes again.
  auto plugin_copy = [kept] { return kept->owner && (kept->owner->file_flags & XF_PLUGIN); };
  switch (sec->flags & SF_DUPLICATES) {
    case SF_DUP_DISCARD:
      // The object made by link-time optimisation replaces the copy that the plugin's input had
      // claimed, so the record is changed to the real section.
      if (sec->owner->lto_output_file && plugin_copy()) {
        l->section = sec;
        return false;
      }
      break;
    case SF_DUP_ONE_ONLY:
      einfo(_("%pB: ignoring duplicate section `%pA'\n"), sec->owner, sec);
      break;
    case SF_DUP_SAME_SIZE:
      // The size of a plugin's copy is not compared with that of a real section.
      if (!plugin_copy() && sec->size != kept->size)
        einfo(_("%pB: duplicate section `%pA' has different size\n"), sec->owner, sec);
      break;
    case SF_DUP_SAME_CONTENTS:
      if (plugin_copy())
        break;
      if (sec->size != kept->size) {
        einfo(_("%pB: duplicate section `%pA' has different size\n"), sec->owner, sec);
      } else if (sec->size != 0) {
        // Both pointers start as null so that the two frees hold on each path, also when the first
        // read fails and the second is not tried.
        unsigned char *a = nullptr, *b = nullptr;
        if (!xol_malloc_and_get_section(sec->owner, sec, &a))
          einfo(_("%pB: could not read contents of section `%pA'\n"), sec->owner, sec);
        else if (!xol_malloc_and_get_section(kept->owner, kept, &b))
          einfo(_("%pB: could not read contents of section `%pA'\n"), kept->owner, kept);
        else if (memcmp(a, b, sec->size) != 0)
          einfo(_("%pB: duplicate section `%pA' has different contents\n"), sec->owner, sec);
        free(a);
        free(b);
      }
      break;
  }
  // Mapping SEC to the absolute section keeps it out of the output, and kept_copy leads to the
  // section that stands in for it. The messages above do not change this result.
  sec->out_section = xol_abs_section_ptr;
  sec->kept_copy = kept;
  return true;
}

bool _xol_generic_section_already_linked(xol *d, asection *sec, xol_link_context *info) {
  // Group sections are left out here even when they carry the link-once flag.
  if (!(sec->flags & SF_LINK_ONCE) || (sec->flags & SF_GROUP))
    return false;
  already_linked_entry *e = xol_section_already_linked_table_lookup(sec->name);
  if (!e) {
    info->callback_table->einfo(_("%F%P: already_linked_table: %E\n"));
    return false;
  }
  // Only the front record is compared. The first section of a name finds none, is recorded below
  // and stays in the link.
  if (e->records)
    return _xol_handle_already_linked(sec, e->records, info);
  if (!xol_section_already_linked_table_insert(e, sec))
    info->callback_table->einfo(_("%F%P: already_linked_table: %E\n"));
  return false;
}

/* Symbols of excluded sections.  */

static bool kept_section(xol *out, asection *s) {
  return !(s->flags & SF_EXCLUDE) && section_listed(out, s);
}

// Picks the kept section of OUT that best stands in for S, which may already be out of the list.
// The rules run from the most important flags to the address, and the absolute section is the
// answer when no neighbour is left.
asection *_xol_nearby_section(xol *out, asection *s, xol_vma addr) {
  asection *prev = s->prev;
  while (prev && !kept_section(out, prev))
    prev = prev->prev;
  // The previous section's link gives what follows now, even if S has been removed and its own
  // next pointer is out of date. The loop skips S for the case where it is still listed.
  asection *next = s->prev ? s->prev->next : out->first_section;
  while (next && (next == s || !kept_section(out, next)))
    next = next->next;
  if (!prev && !next)
    return xol_abs_section_ptr;
  if (!prev)
    return next;
  if (!next)
    return prev;
  const uint32_t major = SF_ALLOC | SF_LOAD | SF_THREAD_LOCAL;
  // When the neighbours differ in these flags, the next one is taken unless it disagrees with S on
  // allocation or thread-local storage, or would give up a loaded section for one that is not.
  if ((prev->flags ^ next->flags) & major) {
    if (((next->flags ^ s->flags) & (SF_ALLOC | SF_THREAD_LOCAL)) ||
        ((prev->flags & SF_LOAD) && !(next->flags & SF_LOAD)))
      return prev;
    return next;
  }
  if ((prev->flags ^ next->flags) & SF_READONLY)
    return ((next->flags ^ s->flags) & SF_READONLY) ? prev : next;
  if ((prev->flags ^ next->flags) & SF_CODE)
    return ((next->flags ^ s->flags) & SF_CODE) ? prev : next;
  // With like flags the address decides: for a next section at 0x2000, 0x1ff0 goes to the previous
  // one and 0x2000 to the next.
  return addr < next->vma ? prev : next;
}

bool fix_syms(xol_link_entry *h, void *data) {
  xol *out = static_cast<xol *>(data);
  if (h->kind != link_hash_defined && h->kind != link_hash_weak_defined)
    return true;
  asection *s = h->u.def.section;
  if (!s || !s->out_section)
    return true;
  asection *o = s->out_section;
  // Only symbols in an excluded section that has really been removed from OUT are moved.
  if (!(o->flags & SF_EXCLUDE) || o->owner != out || section_listed(out, o))
    return true;
  // The address stays the same and only its base changes. Value 0x10 at offset 0x20 in a section
  // at 0x1000 is 0x1030; against a neighbour at 0x800 it is stored as 0x830.
  xol_vma value = h->u.def.value + s->out_offset + o->vma;
  asection *n = _xol_nearby_section(out, o, value);
  h->u.def.section = n;
  h->u.def.value = value - (xol_is_abs_section(n) ? 0 : n->vma);
  return true;
}

void _xol_fix_excluded_sec_syms(xol *out, xol_link_context *info) {
  xol_link_hash_traverse(info->link_table, fix_syms, out);
}

/* Commons, start and stop symbols, byte order.  */

bool xol_generic_define_common_symbol(xol *out, xol_link_context *info, xol_link_entry *h) {
  if (h->kind != link_hash_common || !h->u.c.p || !h->u.c.p->section) {
    xol_assert("linker", __LINE__);
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  // Size, alignment and section are read out first, because storing the definition below
  // overwrites the common's part of the union.
  xol_size_type size = h->u.c.size;
  unsigned int power = h->u.c.p->alignment_power;
  asection *section = h->u.c.p->section;
  if (power > 63) {
    xol_assert("linker", __LINE__);
    power = 63;
  }
  xol_vma alignment = static_cast<xol_vma>(xol_octets_per_byte(out, section)) << power;
  XOL_ASSERT(alignment != 0 && (alignment & (alignment - 1)) == 0);
  // Two octets to a unit shifted by 63 leaves 0, and the mask below would then clear the section's
  // size. An alignment of 1 avoids that.
  if (alignment == 0)
    alignment = 1;
  // Rounding up needs a power of two. At section size 20 and alignment 16 the symbol is placed at
  // 32, and with size 8 the section then ends at 40.
  section->size = (section->size + alignment - 1) & ~(alignment - 1);
  if (power > section->align_power)
    section->align_power = power;
  h->kind = link_hash_defined;
  h->u.def.section = section;
  h->u.def.value = section->size;
  section->size += size;
  section->flags |= SF_ALLOC;
  // From here on the section is an ordinary allocated one without stored bytes, so its commons
  // take memory but no room in the file.
  section->flags &= ~(SF_IS_COMMON | SF_HAS_CONTENTS);
  return true;
}

// The symbol is defined only if something refers to it and nothing has defined it; in other cases
// the result is null and the table is unchanged.
xol_link_entry *xol_generic_define_start_stop(xol_link_context *info, const char *name,
                                              asection *sec) {
  xol_link_entry *h = xol_link_hash_lookup(info->link_table, name, false, false, true);
  if (h && (h->kind == link_hash_undefined || h->kind == link_hash_weak_undefined)) {
    h->kind = link_hash_defined;
    h->u.def.section = sec;
    h->u.def.value = 0;
    return h;
  }
  return nullptr;
}

bool _xol_generic_verify_endian_match(xol *in, xol_link_context *info) {
  int a = in->target->data_order, b = info->output_file->target->data_order;
  // An unknown byte order on either side matches anything.
  if (a != XOL_ENDIAN_UNKNOWN && b != XOL_ENDIAN_UNKNOWN && a != b) {
    _xol_error_handler(a == XOL_ENDIAN_LITTLE
                           ? _("%pB: compiled for a little endian system and target is big endian")
                           : _("%pB: compiled for a big endian system and target is little endian"),
                       in);
    xol_set_error(xol_error_wrong_format);
    return false;
  }
  return true;
}

/* Generic defaults of the link slots.  */

void _xol_generic_link_hide_symbol(xol *out, xol_link_context *info, xol_link_entry *h) {}

bool _xol_generic_link_split_section(xol *d, asection *sec) { return false; }

bool xol_generic_relax_section(xol *d, asection *sec, xol_link_context *info, bool *again) {
  // Nothing is relaxed here. Clearing AGAIN tells the caller that no further pass is wanted.
  if (xol_link_relocatable(info))
    info->callback_table->einfo(_("%P%F: --relax and -r may not be used together\n"));
  *again = false;
  return true;
}

bool xol_generic_gc_sections(xol *d, xol_link_context *info) { return true; }

bool xol_generic_lookup_section_flags(xol_link_context *info, xol_flag_info *flags,
                                      asection *sec) {
  // A request for section flags is refused, since ignoring it would select the wrong sections.
  if (flags) {
    _xol_error_handler(_("INPUT_SECTION_FLAGS are not supported"));
    return false;
  }
  return true;
}

bool xol_generic_merge_sections(xol *d, xol_link_context *info) { return true; }

bool _xol_generic_link_check_relocs(xol *d, xol_link_context *info) { return true; }

bool xol_link_check_relocs(xol *in, xol_link_context *info) {
  // The input's own target does the check, so inputs of different formats each get the code that
  // knows their relocations.
  return in->target->check_link_relocs(in, info);
}

}  // extern "C"
