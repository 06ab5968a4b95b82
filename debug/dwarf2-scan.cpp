// DWARF 2 to 5 reader: the DIE pass over a unit, abstract instances, the
// per-unit lookups and the name hash tables.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cursor.h"
#include "dwarf2-internal.h"

using xol_internal::ByteCursor;

namespace xol_dwarf {

namespace {

// Clamps to 0 when p has passed end; the plain subtraction would turn negative and become a huge
// unsigned length.
inline uint64_t avail(const uint8_t *p, const uint8_t *end) {
  return p < end ? static_cast<uint64_t>(end - p) : 0;
}

// Advances p past the encoded number, so the caller's pointer then stands at the first attribute
// value of the DIE. The result is cut to 32 bits.
uint32_t read_abbrev_number(const uint8_t *&p, const uint8_t *end) {
  ByteCursor c(p, avail(p, end));
  uint64_t v = c.uleb128();
  p += c.pos();
  return static_cast<uint32_t>(v);
}

// The file is compared as well as the address, since the main file and the alternate file each
// have their own info buffer. The end is exclusive.
bool unit_holds(const comp_unit *u, const dwarf2_file_record *file, const uint8_t *p) {
  return u->file == file && p >= u->unit_start && p < u->end;
}

// The library-wide last abbreviation number the DIE pass reported missing.
uint32_t last_missing_abbrev = ~0u;

}  // namespace

// With once set, a code equal to the last one reported that way prints nothing: the codes 7, 7, 9,
// 7 print 7, 9 and 7. The error is set in either case, so a silent failure is still a failure for
// the caller.
void report_missing_abbrev(uint32_t code, bool once) {
  if (!once || code != last_missing_abbrev)
    _xol_error_handler(_("DWARF error: could not find abbrev number %u"), code);
  if (once)
    last_missing_abbrev = code;
  xol_set_error(xol_error_bad_value);
}

// Decodes a unit at most once. The outcome is kept in line_table or error, and error is tested
// first because a unit whose DIE pass failed has both set. Success means that the line table and
// the function and variable lists are ready, which the lookups below depend on.
bool comp_unit_maybe_decode_line_info(comp_unit *unit) {
  if (unit->error)
    return false;
  if (unit->line_table)
    return true;
  if (!unit->has_line_info) {
    unit->error = true;
    return false;
  }
  // The table has to be stored before the DIE pass runs. That pass turns file numbers into names
  // through unit->line_table, and a reference back into this unit calls this function again, which
  // must then return at the line_table test instead of decoding a second time.
  unit->line_table = decode_line_program(unit);
  unit->bounds_valid = false;
  if (!unit->line_table) {
    unit->error = true;
    return false;
  }
  // A unit without DIEs after its first one has nothing to scan and still succeeds.
  if (unit->first_child < unit->end && !scan_unit_for_symbols(unit)) {
    unit->error = true;
    return false;
  }
  return true;
}

// Follows a reference attribute to its DIE and gathers name, declaration file and line, recursing
// through DW_AT_specification. The reference may lead into this unit, another unit of the file or
// the alternate file. File and line are written just when an attribute supplies them, so callers
// must initialise them. A true result does not promise a name.
bool find_abstract_instance(comp_unit *unit, dwarf_attribute *attr_ptr, unsigned depth,
                            const char **pname, bool *is_linkage, const char **filename_ptr,
                            int32_t *linenumber_ptr) {
  // Stops reference cycles, such as a DIE whose specification leads back to itself. The top-level
  // callers pass 0 and each specification step adds 1.
  if (depth >= 100) {
    _xol_error_handler(_("DWARF error: abstract instance recursion detected"));
    xol_set_error(xol_error_bad_value);
    return false;
  }
  dwarf2_stash *stash = unit->stash;
  uint64_t die_ref = attr_ptr->u.val;
  const uint8_t *info_ptr;
  comp_unit *holder = nullptr;
  dwarf2_file_record *file = unit->file;

  if (attr_ptr->form == DW_FORM_ref_addr || attr_ptr->form == DW_FORM_GNU_ref_alt) {
    if (attr_ptr->form == DW_FORM_ref_addr) {
      // Offset 0 in this form counts as no reference: the call succeeds and leaves the outputs as
      // the caller set them.
      if (die_ref == 0)
        return true;
      if (die_ref >= file->info_size) {
        _xol_error_handler(_("DWARF error: invalid abstract instance DIE ref"));
        xol_set_error(xol_error_bad_value);
        return false;
      }
      info_ptr = file->info_buffer + die_ref;
    } else {
      file = &stash->alt;
      // Has to be sampled before read_section, which fills info_buffer. The starting info_pos is
      // then set on the first load alone, and later references leave the reading position as it
      // was.
      bool first = file->info_buffer == nullptr;
      if (!open_alt_file(stash, unit->owner) ||
          !read_section(file->owner, stash->section_names, debug_info_alt, nullptr, die_ref,
                        &file->info_buffer, &file->info_size)) {
        _xol_error_handler(_("DWARF error: unable to read alt ref %lu"),
                           static_cast<unsigned long>(die_ref));
        xol_set_error(xol_error_bad_value);
        return false;
      }
      if (first)
        file->info_pos = file->info_buffer;
      if (die_ref >= file->info_size) {
        _xol_error_handler(_("DWARF error: unable to read alt ref %lu"),
                           static_cast<unsigned long>(die_ref));
        xol_set_error(xol_error_bad_value);
        return false;
      }
      info_ptr = file->info_buffer + die_ref;
    }
    // Find the unit that holds the DIE: this one, newer ones, older ones,
    // then units not read yet.
    comp_unit *start = file == unit->file ? unit : file->units;
    // prev_unit leads towards units read later and next_unit towards units read earlier. When the
    // reference is into the alternate file the walk starts at that file's own list, which may be
    // empty.
    for (comp_unit *u = start; u && !holder; u = u->prev_unit)
      if (unit_holds(u, file, info_ptr))
        holder = u;
    for (comp_unit *u = start ? start->next_unit : nullptr; u && !holder; u = u->next_unit)
      if (unit_holds(u, file, info_ptr))
        holder = u;
    // Reads further units one by one until one covers the address or there are no more to read.
    while (!holder) {
      comp_unit *u = stash_comp_unit(stash, file);
      if (!u)
        break;
      if (unit_holds(u, file, info_ptr))
        holder = u;
    }
    if (!holder) {
      _xol_error_handler(_("DWARF error: unable to locate abstract instance DIE ref %lu"),
                         static_cast<unsigned long>(die_ref));
      xol_set_error(xol_error_bad_value);
      return false;
    }
  } else {
    // The remaining forms are taken as offsets from the start of this unit. Offset 0 is the unit
    // header and so cannot be a DIE. With a unit size of 0x80, a reference of 0x2a is accepted and
    // 0x80 is rejected.
    uint64_t unit_size = static_cast<uint64_t>(unit->end - unit->unit_start);
    if (die_ref == 0 || die_ref >= unit_size) {
      _xol_error_handler(_("DWARF error: invalid abstract instance DIE ref"));
      xol_set_error(xol_error_bad_value);
      return false;
    }
    info_ptr = unit->unit_start + die_ref;
    holder = unit;
  }

  // From here on the limits, abbreviations, language and line table must come from holder, not
  // unit, because the DIE may belong to another unit with different ones.
  const uint8_t *end = holder->end;
  uint32_t abbrev_number = read_abbrev_number(info_ptr, end);
  if (abbrev_number == 0) {
    *pname = nullptr;
    return true;
  }
  abbrev_decl *abbrev = lookup_abbrev(abbrev_number, holder->abbrevs);
  if (!abbrev) {
    report_missing_abbrev(abbrev_number, false);
    return false;
  }
  const char *name = nullptr;
  bool linkage = false;
  for (uint32_t i = 0; i < abbrev->num_attrs; i++) {
    dwarf_attribute attr;
    // A failed read ends the loop but keeps what was gathered so far, and the function still
    // returns true. The DIE pass, in contrast, gives up on such a failure.
    info_ptr = read_attribute(&attr, &abbrev->attrs[i], holder, info_ptr, end);
    if (!info_ptr)
      break;
    switch (attr.name) {
      case DW_AT_name:
        // A name already found, perhaps a linkage name, is not replaced by the plain one. In some
        // languages the plain name also serves as the linkage name, hence the language test.
        if (!name && is_str_form(attr.form)) {
          name = attr.u.str;
          linkage = is_linkage_language(holder->language);
        }
        break;
      case DW_AT_specification: {
        // The nested call works on copies, so that its answer can be weighed against the name
        // found here. It gets holder because the offset in attr is relative to that unit.
        const char *spec_name = name;
        bool spec_linkage = linkage;
        if (!find_abstract_instance(holder, &attr, depth + 1, &spec_name, &spec_linkage,
                                    filename_ptr, linenumber_ptr))
          return false;
        // A linkage name of this DIE is kept over the declaration's plain
        // name.
        if (!(name && linkage) || (spec_name && spec_linkage)) {
          name = spec_name;
          linkage = spec_linkage;
        }
        break;
      }
      case DW_AT_linkage_name:
      case DW_AT_MIPS_linkage_name:
        if (is_str_form(attr.form)) {
          name = attr.u.str;
          linkage = true;
        }
        break;
      case DW_AT_decl_file: {
        // A chain of units, each decoded from the DIE pass of the one
        // before, is cut short: the declaration file is then left out.
        if (!holder->line_table && !holder->error && stash->decode_depth >= MAX_DECODE_DEPTH)
          break;
        // The counter brackets the call because decoding holder runs its DIE pass, which can come
        // back here for yet another unit. If holder is the unit now being scanned, its line_table
        // is already set and the call returns at once.
        stash->decode_depth++;
        bool ok = comp_unit_maybe_decode_line_info(holder);
        stash->decode_depth--;
        if (!ok)
          return false;
        *filename_ptr = line_file_name(holder->line_table, static_cast<uint32_t>(attr.u.val));
        break;
      }
      case DW_AT_decl_line:
        *linenumber_ptr = static_cast<int32_t>(attr.u.val);
        break;
      default:
        break;
    }
  }
  *pname = name;
  *is_linkage = name && linkage;
  return true;
}

// Walks the DIEs in file order and builds the unit's function and variable lists, newest first.
// level is the depth below the unit DIE, and nested[i] holds the function at depth i on the
// current path, or null for another kind of DIE. On failure the records made so far stay linked to
// the unit; comp_unit_maybe_decode_line_info then marks the unit as failed.
bool scan_unit_for_symbols(comp_unit *unit) {
  xol *d = unit->owner;
  const uint8_t *info_ptr = unit->first_child;
  const uint8_t *end = unit->end;
  size_t stack_size = 32;
  funcinfo **nested = static_cast<funcinfo **>(xol_malloc(stack_size * sizeof(funcinfo *)));
  if (!nested)
    return false;
  nested[0] = nullptr;
  long level = 0;
  bool ok = false;

  while (level >= 0) {
    // Reaching the end before the closing null entry of the outermost level counts as a failure.
    if (info_ptr >= end)
      goto done;
    // Taken before the abbreviation number is read, so it is the offset of the DIE itself,
    // relative to the unit. DW_AT_specification is matched against it below.
    uint64_t die_offset = static_cast<uint64_t>(info_ptr - unit->unit_start);
    uint32_t abbrev_number = read_abbrev_number(info_ptr, end);
    // A null entry closes a list of siblings. The one that closes the outermost list takes level
    // to -1 and ends the loop.
    if (abbrev_number == 0) {
      level--;
      continue;
    }
    abbrev_decl *abbrev = lookup_abbrev(abbrev_number, unit->abbrevs);
    if (!abbrev) {
      report_missing_abbrev(abbrev_number, true);
      goto done;
    }
    funcinfo *func = nullptr;
    variable_info *var = nullptr;
    if (abbrev->tag == DW_TAG_subprogram || abbrev->tag == DW_TAG_entry_point ||
        abbrev->tag == DW_TAG_inlined_subroutine) {
      func = static_cast<funcinfo *>(xol_zalloc(d, sizeof(funcinfo)));
      if (!func)
        goto done;
      func->tag = static_cast<int32_t>(abbrev->tag);
      func->prev_func = unit->functions;
      unit->functions = func;
      // Must stay equal to the length of the functions list, since the lookup table is sized and
      // filled by this count.
      unit->function_count++;
      // The name tables take a unit's functions once, so a function added after that would never
      // be found by name.
      XOL_ASSERT(!unit->hashed);
      if (abbrev->tag == DW_TAG_inlined_subroutine) {
        // Looks outwards for the nearest enclosing function, passing over other DIEs. With a
        // subprogram at level 0, a lexical block at level 1 and this DIE at level 2, nested[1] is
        // null and nested[0] becomes the caller.
        for (long i = level - 1; i >= 0; i--)
          if (nested[i]) {
            func->caller = nested[i];
            break;
          }
      }
      nested[level] = func;
    } else {
      // Clears what an earlier sibling left at this depth; otherwise an inlined subroutine below
      // this DIE could take that sibling as its caller.
      nested[level] = nullptr;
      if (abbrev->tag == DW_TAG_variable) {
        var = static_cast<variable_info *>(xol_zalloc(d, sizeof(variable_info)));
        if (!var)
          goto done;
        var->tag = static_cast<int32_t>(abbrev->tag);
        // Variables count as stack variables until DW_AT_external or a location starting with
        // DW_OP_addr shows otherwise. Name hashing and comp_unit_find_line skip those still
        // marked.
        var->is_stack = true;
        var->die_offset = die_offset;
        var->prev_var = unit->variables;
        unit->variables = var;
      }
    }

    {
      uint64_t low_pc = 0, high_pc = 0;
      bool high_pc_relative = false;
      for (uint32_t i = 0; i < abbrev->num_attrs; i++) {
        dwarf_attribute attr;
        info_ptr = read_attribute(&attr, &abbrev->attrs[i], unit, info_ptr, end);
        if (!info_ptr)
          goto done;
        if (func) {
          switch (attr.name) {
            case DW_AT_name:
              if (!func->name && is_str_form(attr.form)) {
                func->name = attr.u.str;
                func->name_is_linkage = is_linkage_language(unit->language);
              }
              break;
            case DW_AT_low_pc:
              low_pc = attr.u.val;
              break;
            case DW_AT_high_pc:
              high_pc = attr.u.val;
              // In any form but DW_FORM_addr the value is a length from low_pc. It is added after
              // the attribute loop, as low_pc may come later: low 0x1000 with value 0x40 gives an
              // end of 0x1040.
              high_pc_relative = attr.form != DW_FORM_addr;
              break;
            case DW_AT_abstract_origin:
            case DW_AT_specification:
            {
              const char *name = func->name;
              bool linkage = func->name_is_linkage;
              if (!find_abstract_instance(unit, &attr, 0, &name, &linkage, &func->decl_file,
                                          &func->decl_line))
                goto done;
              // A linkage name read before is kept over a plain name.
              if (!(func->name && func->name_is_linkage) || (name && linkage)) {
                func->name = name;
                func->name_is_linkage = linkage;
              }
              break;
            }
            case DW_AT_decl_file:
              func->decl_file =
                  line_file_name(unit->line_table, static_cast<uint32_t>(attr.u.val));
              break;
            case DW_AT_decl_line:
              func->decl_line = static_cast<int32_t>(attr.u.val);
              break;
            case DW_AT_ranges:
              if (!read_unit_ranges(unit, &func->ranges, attr.u.val))
                goto done;
              break;
            case DW_AT_call_file:
              func->call_file =
                  line_file_name(unit->line_table, static_cast<uint32_t>(attr.u.val));
              break;
            case DW_AT_call_line:
              func->call_line = static_cast<int32_t>(attr.u.val);
              break;
            case DW_AT_linkage_name:
            case DW_AT_MIPS_linkage_name:
              if (is_str_form(attr.form)) {
                func->name = attr.u.str;
                func->name_is_linkage = true;
              }
              break;
            default:
              break;
          }
        } else if (var) {
          switch (attr.name) {
            case DW_AT_name:
              if (is_str_form(attr.form))
                var->name = attr.u.str;
              break;
            case DW_AT_decl_file:
              var->decl_file =
                  line_file_name(unit->line_table, static_cast<uint32_t>(attr.u.val));
              break;
            case DW_AT_decl_line:
              var->decl_line = static_cast<int32_t>(attr.u.val);
              break;
            case DW_AT_external:
              if (attr.u.val != 0)
                var->is_stack = false;
              break;
            case DW_AT_location:
              switch (attr.form) {
                case DW_FORM_block1:
                case DW_FORM_block2:
                case DW_FORM_block4:
                case DW_FORM_block:
                case DW_FORM_exprloc: {
                  const dwarf_block *blk = attr.u.blk;
                  // A first opcode of DW_OP_addr is enough to rule out a stack variable. The
                  // address itself is taken just when the expression is that opcode and one
                  // operand, so 9 bytes for 8-byte addresses; a longer expression leaves address
                  // at 0.
                  if (blk && blk->data && blk->size >= 1 && blk->data[0] == DW_OP_addr) {
                    var->is_stack = false;
                    if (blk->size == unit->address_size + 1u) {
                      ByteCursor c(blk->data + 1, unit->address_size, data_big_endian(d));
                      var->address = c.uint(unit->address_size);
                    }
                  }
                  break;
                }
                default:
                  break;
              }
              break;
            case DW_AT_specification:
              if (attr.u.val) {
                variable_info *declaration = nullptr;
                // Searches the variables of this unit read so far, newest first, by unit-relative
                // DIE offset.
                for (variable_info *v = unit->variables; v; v = v->prev_var)
                  if (v->die_offset == attr.u.val) {
                    declaration = v;
                    break;
                  }
                if (!declaration) {
                  // The declaration is not a variable read before: a later
                  // DIE, or the DW_TAG_member of a static data member.  Its
                  // own attributes give what is still unset.
                  const char *name = nullptr;
                  bool linkage = false;
                  const char *file = nullptr;
                  int32_t line = 0;
                  // A reference that cannot be followed costs this variable its inherited values
                  // but does not end the scan, unlike the same failure for a function.
                  if (!find_abstract_instance(unit, &attr, 0, &name, &linkage, &file, &line)) {
                    _xol_error_handler(
                        _("DWARF error: could not find variable specification at offset %lx"),
                        static_cast<unsigned long>(attr.u.val));
                    break;
                  }
                  if (!var->name)
                    var->name = name;
                  if (!var->decl_line)
                    var->decl_line = line;
                  if (!var->decl_file)
                    var->decl_file = file;
                  break;
                }
                if (!var->name)
                  var->name = declaration->name;
                if (!var->decl_line)
                  var->decl_line = declaration->decl_line;
                if (!var->section)
                  var->section = declaration->section;
                if (!var->decl_file)
                  var->decl_file = declaration->decl_file;
              }
              break;
            default:
              break;
          }
        }
      }
      if (func) {
        // A high_pc of 0 after this step means that no end was given, and no range is added.
        // Ranges from DW_AT_ranges are already in the same list by then.
        if (high_pc_relative)
          high_pc += low_pc;
        if (high_pc != 0 && !arange_add(unit, &func->ranges, low_pc, high_pc))
          goto done;
      }
    }

    if (abbrev->has_children) {
      // The DIEs that follow are children of this one, until their null entry. The stack doubles
      // when full: reaching level 32 grows it from 32 to 64 slots.
      level++;
      if (static_cast<size_t>(level) >= stack_size) {
        stack_size *= 2;
        void *grown = xol_realloc(nested, stack_size * sizeof(funcinfo *));
        // When xol_realloc fails, nested still points to the old block, which is freed at done.
        if (!grown)
          goto done;
        nested = static_cast<funcinfo **>(grown);
      }
      nested[level] = nullptr;
    }
  }
  ok = true;
done:
  free(nested);
  return ok;
}

// --- Lookups in one unit ---

namespace {

// Orders by low, then high, then index. The index makes the order total, so the outcome of
// std::sort does not depend on how it treats equal elements.
int compare_lookup_funcinfos(const void *a, const void *b) {
  const lookup_funcinfo *x = static_cast<const lookup_funcinfo *>(a);
  const lookup_funcinfo *y = static_cast<const lookup_funcinfo *>(b);
  if (x->low != y->low)
    return x->low < y->low ? -1 : 1;
  if (x->high != y->high)
    return x->high < y->high ? -1 : 1;
  if (x->index != y->index)
    return x->index < y->index ? -1 : 1;
  return 0;
}

// Builds the sorted table on first use and keeps it in the unit. Each entry spans a function from
// its lowest to its highest address, gaps included: ranges 0x100-0x120 and 0x400-0x480 give
// 0x100-0x480. Returns false for a unit without functions or with more than a 32-bit index can
// number.
bool build_lookup_funcinfo_table(comp_unit *unit) {
  if (unit->function_lookup)
    return true;
  uint64_t count = unit->function_count;
  if (count == 0 || count > UINT32_MAX)
    return false;
  lookup_funcinfo *table =
      static_cast<lookup_funcinfo *>(xol_malloc(count * sizeof(lookup_funcinfo)));
  if (!table)
    return false;
  uint64_t idx = count;
  // The list is newest first, so filling from the back gives the earliest DIE index 0. A higher
  // index therefore means a DIE read later.
  for (funcinfo *f = unit->functions; f && idx > 0; f = f->prev_func) {
    lookup_funcinfo *e = &table[--idx];
    e->func = f;
    e->index = static_cast<uint32_t>(idx);
    e->low = 0;
    e->high = 0;
    bool first = true;
    for (const arange *r = &f->ranges; r; r = r->next) {
      // The first range is embedded in the funcinfo, and a high of 0 there marks it as unused. A
      // function without ranges keeps 0 for both bounds and matches no address.
      if (r->high == 0 && r == &f->ranges)
        continue;
      if (first || r->low < e->low)
        e->low = r->low;
      if (first || r->high > e->high)
        e->high = r->high;
      first = false;
    }
  }
  XOL_ASSERT(idx == 0);
  // A count larger than the list would leave the front entries uninitialised, so the table is
  // dropped.
  if (idx != 0) {
    free(table);
    return false;
  }
  std::sort(table, table + count, [](const lookup_funcinfo &a, const lookup_funcinfo &b) {
    return compare_lookup_funcinfos(&a, &b) < 0;
  });
  // Replaces each high with the largest one up to that entry: 0x500, 0x200, 0x600 become 0x500,
  // 0x500, 0x600. Both bounds then rise along the table, which the binary search needs, but high
  // is no longer the function's own end.
  uint64_t high = table[0].high;
  for (uint64_t i = 1; i < count; i++) {
    if (table[i].high < high)
      table[i].high = high;
    else
      high = table[i].high;
  }
  unit->function_lookup = table;
  return true;
}

// Finds the innermost function that holds addr: the binary search gives the first possible entry,
// then a forward walk compares the real ranges. Returns null when no range holds it.
funcinfo *lookup_address_in_function_table(comp_unit *unit, uint64_t addr) {
  if (!unit->functions || !build_lookup_funcinfo_table(unit))
    return nullptr;
  lookup_funcinfo *table = unit->function_lookup;
  uint64_t count = unit->function_count;
  if (addr > table[count - 1].high)
    return nullptr;
  // first stays at count when nothing matches, which skips the walk below. A match moves high down
  // to mid, so that an earlier entry that also reaches past addr is found.
  uint64_t low = 0, high = count, first = count;
  while (low < high) {
    uint64_t mid = (low + high) / 2;
    if (addr < table[mid].low)
      high = mid;
    else if (addr < table[mid].high) {
      first = mid;
      high = mid;
    } else
      low = mid + 1;
  }
  funcinfo *best = nullptr;
  uint64_t best_width = 0;
  uint32_t best_index = 0;
  for (uint64_t i = first; i < count && table[i].low <= addr; i++) {
    // The table bounds can cover gaps and the ends of earlier functions, so the function's own
    // ranges decide.
    for (const arange *r = &table[i].func->ranges; r; r = r->next) {
      if (addr < r->low || addr >= r->high)
        continue;
      uint64_t width = r->high - r->low;
      // The narrowest range wins, which picks an inlined call over the function around it: for
      // 0x1030, 0x1020-0x1040 beats 0x1000-0x1100. At equal width the later DIE wins, and a nested
      // DIE comes after its parent.
      if (!best || width < best_width || (width == best_width && table[i].index > best_index)) {
        best = table[i].func;
        best_width = width;
        best_index = table[i].index;
      }
    }
  }
  return best;
}

// The narrowest range of F that holds ADDR, or 0 when none does.
bool narrowest_holding(const funcinfo *f, uint64_t addr, uint64_t *width) {
  // width is written just when a range holds addr, so callers may read it only after a true
  // result.
  bool found = false;
  for (const arange *r = &f->ranges; r; r = r->next)
    if (addr >= r->low && addr < r->high) {
      uint64_t w = r->high - r->low;
      if (!found || w < *width)
        *width = w;
      found = true;
    }
  return found;
}

}  // namespace

uint64_t comp_unit_find_nearest_line(comp_unit *unit, uint64_t addr, const char **filename,
                                     funcinfo **function, uint32_t *line,
                                     uint32_t *discriminator) {
  // On this failure function is left untouched; past this point it is null or the function found.
  if (!comp_unit_maybe_decode_line_info(unit))
    return 0;
  *function = nullptr;
  funcinfo *func = lookup_address_in_function_table(unit, addr);
  if (func) {
    *function = func;
    // Records the inlined function as the start of the chain of callers. For any other function
    // the stash keeps its former value.
    if (func->tag == DW_TAG_inlined_subroutine)
      unit->stash->inliner_chain = func;
  }
  return find_line_row(unit, addr, filename, line, discriminator);
}

// Finds the declaration of a symbol by name, address and section. A record with no section yet
// accepts any; the first match stores the symbol's section in it, so that later searches for a
// symbol of the same name in another section pass it over.
bool comp_unit_find_line(comp_unit *unit, asymbol *sym, uint64_t addr, const char **filename,
                         uint32_t *line) {
  if (!comp_unit_maybe_decode_line_info(unit))
    return false;
  if (sym->flags & SYF_FUNCTION) {
    funcinfo *best = nullptr;
    uint64_t best_width = 0;
    for (funcinfo *f = unit->functions; f; f = f->prev_func) {
      uint64_t w;
      if ((f->section && f->section != sym->section) || !f->name ||
          strcmp(f->name, sym->name) != 0 || !narrowest_holding(f, addr, &w))
        continue;
      // The strict comparison keeps the function met first at equal width, which is the one read
      // last.
      if (!best || w < best_width) {
        best = f;
        best_width = w;
      }
    }
    if (best) {
      best->section = sym->section;
      *filename = best->decl_file;
      *line = static_cast<uint32_t>(best->decl_line);
      return true;
    }
    return false;
  }
  // Unlike a function, a variable must start exactly at addr, and the first match is taken.
  for (variable_info *v = unit->variables; v; v = v->prev_var) {
    if (v->is_stack || !v->decl_file || !v->name || v->address != addr ||
        (v->section && v->section != sym->section) || strcmp(v->name, sym->name) != 0)
      continue;
    v->section = sym->section;
    *filename = v->decl_file;
    *line = static_cast<uint32_t>(v->decl_line);
    return true;
  }
  return false;
}

// --- Name hash tables ---

xol_hash_node *info_hash_table_newfunc(xol_hash_node *entry, xol_hash_table *table,
                                       const char *key) {
  // A null entry asks for a new one, allocated at the full info_hash_entry size so that there is
  // room for head behind the base node. The base initialiser runs first, then the list is emptied.
  if (!entry) {
    entry = static_cast<xol_hash_node *>(xol_hash_allocate(table, sizeof(info_hash_entry)));
    if (!entry)
      return nullptr;
  }
  xol_hash_node *ret = xol_hash_newfunc(entry, table, key);
  if (ret)
    reinterpret_cast<info_hash_entry *>(ret)->head = nullptr;
  return ret;
}

namespace {

// Puts info at the front of the list for key, so functions or variables that share a name stay
// together, with the last one inserted first.
bool insert_info_hash_table(info_hash_table *table, const char *key, void *info) {
  info_hash_entry *entry =
      reinterpret_cast<info_hash_entry *>(xol_hash_lookup(&table->base, key, true, false));
  if (!entry)
    return false;
  info_list_node *node =
      static_cast<info_list_node *>(xol_hash_allocate(&table->base, sizeof(info_list_node)));
  if (!node)
    return false;
  node->info = info;
  node->next = entry->head;
  entry->head = node;
  return true;
}

// Reverses the list in place by turning its prev_func links; a second call restores the order.
funcinfo *reverse_funcinfo_list(funcinfo *head) {
  funcinfo *rev = nullptr;
  while (head) {
    funcinfo *next = head->prev_func;
    head->prev_func = rev;
    rev = head;
    head = next;
  }
  return rev;
}

// Enters the unit's named functions and its non-stack variables that have a declaration file into
// the name tables. Any failure sets hash_status to 2, after which this must not be called again,
// as the assertion shows.
bool comp_unit_hash_info(dwarf2_stash *stash, comp_unit *unit) {
  XOL_ASSERT(stash->hash_status != 2);
  if (!comp_unit_maybe_decode_line_info(unit)) {
    stash->hash_status = 2;
    return false;
  }
  XOL_ASSERT(!unit->hashed);
  bool ok = true;
  // Insertion puts new items in front, so the list is walked in reverse to keep its order per
  // name: functions C, B, A of one name are inserted as A, B, C and end up as C, B, A again.
  unit->functions = reverse_funcinfo_list(unit->functions);
  for (funcinfo *f = unit->functions; f && ok; f = f->prev_func)
    if (f->name && !insert_info_hash_table(stash->function_names, f->name, f))
      ok = false;
  // Runs after a failed insertion too, because other code expects the newest function first.
  unit->functions = reverse_funcinfo_list(unit->functions);
  for (variable_info *v = unit->variables; v && ok; v = v->prev_var)
    if (!v->is_stack && v->decl_file && v->name &&
        !insert_info_hash_table(stash->variable_names, v->name, v))
      ok = false;
  if (!ok) {
    stash->hash_status = 2;
    return false;
  }
  unit->hashed = true;
  return true;
}

}  // namespace

// Hashes just the main file's units read since the last call, from older to newer. hashed_head is
// the newest unit already done, or null before the first call. It moves on only when the whole run
// succeeds.
bool stash_maybe_update_info_hash_tables(dwarf2_stash *stash) {
  if (stash->hashed_head == stash->main.units)
    return true;
  comp_unit *each = stash->hashed_head ? stash->hashed_head->prev_unit : stash->main.oldest_unit;
  // prev_unit is read after the unit was hashed, so a unit added at the new end of the list while
  // this one was being decoded is still visited.
  for (; each; each = each->prev_unit)
    if (!comp_unit_hash_info(stash, each))
      return false;
  stash->hashed_head = stash->main.units;
  return true;
}

// Frees the unit's own heap blocks. A line table that is the file's shared one is left alone,
// since other units may still use it. The function and variable records came from xol_zalloc and
// are not freed here.
void free_unit_heap(comp_unit *unit) {
  if (unit->line_table && unit->line_table != unit->file->shared_line_table)
    free_line_table_arrays(unit->line_table);
  free(unit->function_lookup);
  unit->function_lookup = nullptr;
}

}  // namespace xol_dwarf
