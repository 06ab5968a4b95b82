// What the x86 links settle once before any relocation is scanned: the x86
// program properties of the inputs' .note.gnu.property notes (reading,
// merging, the final clean-up), the IBT and SHSTK marks the options force
// or check, the link editor's option block, and the choice of the PLT
// layout with the linker sections that depend on it.
#include <cstring>

#include "elf-x86/elfxx-x86.h"
#include "elflink/elf-link-private.h"

using x86_link::options_of;

namespace {

// The value lies in the AND range that is_and_type tests, so the merge keeps a feature bit when
// both sides have it or the options force it.
constexpr unsigned kFeature1And = 0xc0000002u;  // GNU_PROPERTY_X86_FEATURE_1_AND
constexpr uint32_t kFeatureIbt = 1, kFeatureShstk = 2;

// With is_or_type and is_and_type this splits 0xc0000000 to 0xc0017fff into disjoint classes
// without a gap, the same range the parser accepts. A type added to one predicate has to leave the
// others, since the merge takes the first class that matches.
bool is_or_and_type(unsigned t) {
  return t == 0xc0000000u || (t >= 0xc0010000u && t <= 0xc0017fffu);
}
bool is_or_type(unsigned t) { return t == 0xc0000001u || (t >= 0xc0008000u && t <= 0xc000ffffu); }
bool is_and_type(unsigned t) { return t >= 0xc0000002u && t <= 0xc0007fffu; }

// The feature bits the options force onto the output.
uint32_t forced_features(const x86_link_options &o) {
  // Both notes forced give 3, IBT alone 1, neither 0. The merge adds this value to every AND
  // property, so a forced bit survives an input that lacks it.
  return (o.ibt_note ? kFeatureIbt : 0) | (o.shstk_note ? kFeatureShstk : 0);
}

// D's property of TYPE, or null; the list is sorted by type.
program_property *find_property(xol *d, unsigned type) {
  // The walk ends at the first larger type, so a node placed out of order could be missed. The
  // result points into the list itself, and writing through it changes the input's property.
  for (program_property_node *n = elf_private(d)->property_list; n && n->property.type <= type;
       n = n->next)
    if (n->property.type == type)
      return &n->property;
  return nullptr;
}

// Callers return by themselves after this call; without a callback table nothing is printed and
// control simply comes back.
void fatal(xol_link_context *info, const char *message) {
  if (info->callback_table && info->callback_table->einfo)
    info->callback_table->einfo(message);
}

// An input the link editor named, as opposed to a shared object, a
// linker-made or a plugin-claimed one.
bool plain_input(const xol *in) {
  return !(in->file_flags & (XF_DYNAMIC | XF_LINKER_CREATED | XF_PLUGIN)) && xol_is_elf(in) &&
         elf_private(in);
}

// The input that holds the linker's sections when no shared object chose
// one: the property input, else the first plain input whose relocations
// the output takes.
xol *choose_dynobj(xol_link_context *info, xol *property_input) {
  // A property input wins without the tests below, so that the note and the linker's sections
  // share an owner.
  if (property_input)
    return property_input;
  const xol_target *otarget = info->output_file->target;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!plain_input(in) || elf_is_dynamic_input(in))
      continue;
    const elf_backend_table *be = elf_backend(in);
    if (be->relocs_compatible && be->relocs_compatible(in->target, otarget))
      return in;
  }
  // Null makes the setup stop before it chooses layouts or creates sections.
  return nullptr;
}

// The CET report: the inputs without the marks the report mode asks for.
void report_missing_cet(xol_link_context *info, uint32_t mode) {
  // The mode arrives with the forced marks already struck out, so zero means nothing is left to
  // check.
  if (!mode || !info->callback_table || !info->callback_table->einfo)
    return;
  const char *fmt = (mode & CET_REPORT_WARNING) ? _("%P: %pB: warning: missing %s\n")
                                                : _("%X%P: %pB: error: missing %s\n");
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!plain_input(in))
      continue;
    program_property *p = find_property(in, kFeature1And);
    // An input without the property counts as 0 and so lacks both marks. With both asked for, a
    // value of 1 has IBT and is reported for SHSTK alone.
    uint32_t v = p ? static_cast<uint32_t>(p->value) : 0;
    bool no_ibt = (mode & CET_REPORT_IBT) && !(v & kFeatureIbt);
    bool no_shstk = (mode & CET_REPORT_SHSTK) && !(v & kFeatureShstk);
    const char *what = no_ibt && no_shstk ? _("IBT and SHSTK properties")
                       : no_ibt           ? _("IBT property")
                       : no_shstk         ? _("SHSTK property")
                                          : nullptr;
    if (what)
      info->callback_table->einfo(fmt, in, what);
  }
}

// The active layout from a lazy or a non-lazy one.
void take_non_lazy(x86_active_plt_layout *l, const x86_non_lazy_plt_layout *n, bool pic) {
  // The null template is what the setup later reads as "not lazy"; it keeps the second PLT from
  // being made.
  l->plt0_template = nullptr;
  l->entry_template = pic ? n->pic_entry_template : n->entry_template;
  l->entry_size = n->entry_size;
  l->entry_got_field = n->entry_got_field;
  l->entry_got_insn_size = n->entry_got_insn_size;
  l->unwind_template = n->unwind_template;
  l->unwind_size = n->unwind_size;
}
void take_lazy(x86_active_plt_layout *l, const x86_lazy_plt_layout *z, bool pic) {
  l->plt0_template = pic ? z->pic_plt0_template : z->plt0_template;
  l->entry_template = pic ? z->pic_entry_template : z->entry_template;
  l->entry_size = z->entry_size;
  l->entry_got_field = z->entry_got_field;
  l->entry_got_insn_size = z->entry_got_insn_size;
  l->unwind_template = z->unwind_template;
  l->unwind_size = z->unwind_size;
}

// One name may be asked for repeatedly: .eh_frame is requested once for each PLT section that
// needs unwind data, and each result goes to its own field. Null means failure, with no alignment
// set.
asection *make_plt_section(xol *dynobj, const char *name, uint32_t flags, unsigned align) {
  asection *s = xol_make_section_anyway_with_flags(dynobj, name, flags);
  if (s)
    s->align_power = align;
  return s;
}

}  // namespace

extern "C" {

void _xol_elf_linker_x86_set_options(xol_link_context *info, x86_link_options *options) {
  // The block is kept by pointer, not copied, so it must outlive every later options_of call. A
  // hash table of neither x86 kind is left alone.
  if (elf_x86_hash_table_of_kind(info, X86_64_ELF_DATA) ||
      elf_x86_hash_table_of_kind(info, I386_ELF_DATA))
    x86_link_table(info)->options = options;
}

program_property_kind _xol_x86_elf_parse_gnu_properties(xol *d, unsigned int type,
                                                        const unsigned char *data,
                                                        unsigned int datasz) {
  // This test comes before the size check, so a foreign type of any size is ignored rather than
  // called corrupt.
  if (type < 0xc0000000u || type > 0xc0017fffu)
    return PK_IGNORED;
  if (datasz != 4) {
    _xol_error_handler(_("error: %pB: <corrupt x86 property (0x%x) size: 0x%x>"), d, type,
                       datasz);
    return PK_CORRUPT;
  }
  // The value is ORed into what the property already holds: records of 1 and 2 landing on the same
  // property give 3.
  program_property *p = _xol_elf_get_property(d, type, 4);
  p->value |= d->target->header_read_u32(data);
  p->kind = PK_NUMBER;
  return PK_NUMBER;
}

// Folds B into A, which carries the result so far. Either may be null, but not both, since the
// type is read from whichever exists. True reports a change; with A null it means that B has to be
// taken up. Removal is marked through the kind, not done here.
bool _xol_x86_elf_merge_gnu_properties(xol_link_context *info, xol *, xol *,
                                       program_property *a, program_property *b) {
  unsigned type = a ? a->type : b->type;
  if (is_or_and_type(type)) {
    // Kept only when every input has it.
    if (a && b) {
      uint32_t old = static_cast<uint32_t>(a->value);
      a->value |= b->value;
      return old != static_cast<uint32_t>(a->value);
    }
    if (a) {
      a->kind = PK_REMOVE;
      return true;
    }
    // B alone is not taken up, because the side without A already breaks the rule.
    return false;
  }
  if (is_or_type(type)) {
    if (a && b) {
      uint32_t old = static_cast<uint32_t>(a->value);
      a->value |= b->value;
      // An OR property with no bits says nothing, so it goes away; 0 with 0 ends here, while 0
      // with 4 becomes 4 and counts as changed.
      if (static_cast<uint32_t>(a->value) == 0) {
        a->kind = PK_REMOVE;
        return true;
      }
      return old != static_cast<uint32_t>(a->value);
    }
    if (a) {
      if (static_cast<uint32_t>(a->value) == 0) {
        a->kind = PK_REMOVE;
        return true;
      }
      return false;
    }
    // A property only B has is worth adding when some bit is set.
    return static_cast<uint32_t>(b->value) != 0;
  }
  if (is_and_type(type)) {
    elf_x86_link_hash_table *t = x86_link_table(info);
    if (!t)
      XOL_FAIL();
    // Read anew at each merge, so the forced bits are put back however many inputs lack them.
    uint32_t features = forced_features(options_of(t));
    if (a && b) {
      uint32_t old = static_cast<uint32_t>(a->value);
      // With A 3 and B 1 the AND gives 1, a change. If SHSTK is forced as well, 1 | 2 gives 3
      // again, and the merge reports no change.
      uint32_t v = (old & static_cast<uint32_t>(b->value)) | features;
      a->value = v;
      if (v == 0)
        a->kind = PK_REMOVE;
      return old != v;
    }
    // A missing side counts as 0 in an AND, so nothing but the forced bits can remain: A 3 with
    // IBT forced drops to 1. B is overwritten the same way before it is taken up.
    if (features) {
      if (a) {
        bool changed = features != static_cast<uint32_t>(a->value);
        a->value = features;
        return changed;
      }
      b->value = features;
      return true;
    }
    if (a) {
      a->kind = PK_REMOVE;
      return true;
    }
    return false;
  }
  // The three classes cover all the parser accepts, so a type arriving here came from elsewhere.
  XOL_FAIL();
}

void _xol_x86_elf_link_fixup_gnu_properties(xol_link_context *, program_property_node **head) {
  // PP addresses the link that leads to the current node, so the head is unlinked like any other
  // node. After a removal PP stays put, and the node that moved up is tested next.
  for (program_property_node **pp = head; *pp;) {
    program_property &p = (*pp)->property;
    // Relies on the list being sorted by type: nothing after this node can fall in the range
    // below.
    if (p.type > 0xdfffffffu)
      break;
    // The range takes in the OR and AND types. The kinds that need every input, 0xc0000000 and
    // those from 0xc0010000, stay even at zero.
    if (p.type >= 0xc0000001u && p.type <= 0xc000ffffu && p.value == 0)
      *pp = (*pp)->next;
    else
      pp = &(*pp)->next;
  }
}

xol *_xol_x86_elf_link_setup_gnu_properties(xol_link_context *info,
                                            const x86_plt_setup_choice *choice) {
  // The order matters: forced marks go onto an input first, then the missing marks are reported,
  // then the generic merge runs, and the PLT layout is chosen from its result. Sections come last
  // because their alignment depends on the layout. The return value is the input that holds the
  // output's note, or null.
  xol *out = info->output_file;
  const elf_backend_table *obe = elf_backend(out);
  const bool elf64 = obe->class_size_info->class_byte == ELFCLASS64;
  const unsigned class_align = elf64 ? 3 : 2;

  // The first input with properties, and the last input with sections.
  xol *property_input = nullptr, *fallback = nullptr;
  for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next)) {
    if (!xol_is_elf(in) || !elf_private(in) || !in->first_section)
      continue;
    // Set before the property test, so when the loop breaks both pointers name the same input.
    // Without any properties it ends as the last ELF input with sections.
    fallback = in;
    if (elf_private(in)->property_list) {
      property_input = in;
      break;
    }
  }
  elf_x86_link_hash_table *t = x86_link_table(info);
  if (!t)
    return property_input;
  elf_link_hash_table *e = &t->elf;
  const x86_link_options &o = options_of(t);

  // What the options force, and what is left to report.
  uint32_t report_mode = o.cet_report_mode;
  uint32_t features = 0;
  // A forced mark cannot be missing from the output, so it is dropped from the report. With both
  // asked for and IBT forced, SHSTK alone is still checked.
  if (o.ibt_note) {
    features |= kFeatureIbt;
    report_mode &= ~uint32_t(CET_REPORT_IBT);
  }
  if (o.shstk_note) {
    features |= kFeatureShstk;
    report_mode &= ~uint32_t(CET_REPORT_SHSTK);
  }
  // Without either mark to check, a leftover warning bit would still make the mode nonzero;
  // clearing it lets the report return at once.
  if (!(report_mode & (CET_REPORT_IBT | CET_REPORT_SHSTK)))
    report_mode = 0;
  // The marks are planted on an input so that the generic merge finds a property to start from
  // even when no input brought one.
  if (fallback && features) {
    program_property *p = _xol_elf_get_property(fallback, kFeature1And, 4);
    p->value |= features;
    p->kind = PK_NUMBER;
    // No input had properties, so there may be no note section to carry the forced one.
    if (!property_input) {
      asection *sec = xol_make_section_with_flags(
          fallback, ".note.gnu.property",
          SF_ALLOC | SF_LOAD | SF_READONLY | SF_DATA | SF_HAS_CONTENTS | SF_IN_MEMORY);
      if (!sec) {
        fatal(info, _("%F%P: failed to create GNU property section\n"));
        return nullptr;
      }
      // Notes are aligned by ELF class: 2^3 = 8 bytes for ELF64, 2^2 = 4 for ELF32.
      sec->align_power = class_align;
      if (elf_private_section_data *esd = elf_section_private(sec))
        esd->header.type = SHT_NOTE;
    }
  }
  // Has to run before the merge, which rewrites property values in place and would hide what each
  // input said.
  report_missing_cet(info, report_mode);

  // The generic merge; its input holds the output's note.
  property_input = _xol_elf_link_setup_gnu_properties(info);
  // Set ahead of the relocatable return, so those links get the relocation info helpers too.
  t->make_r_info = choice->make_r_info;
  t->get_r_sym = choice->get_r_sym;
  if (xol_link_relocatable(info))
    return property_input;

  t->plt0_pad = choice->pad_byte;
  bool use_ibt = o.ibt_plt || o.ibt_note;
  if (!use_ibt && property_input) {
    // This is the merged value now: without forcing, the IBT bit is left when the merged inputs
    // all had it.
    program_property *p = find_property(property_input, kFeature1And);
    use_ibt = p && (p->value & kFeatureIbt);
  }

  xol *dynobj = e->dynamic_owner;
  if (!dynobj) {
    dynobj = choose_dynobj(info, property_input);
    e->dynamic_owner = dynobj;
  }
  if (!dynobj)
    return property_input;

  // The layouts.
  const uint32_t os = obe->os_flavour;
  const bool pic = xol_link_pic(info);
  t->plt_layout.plt0_present = 1;
  // Other flavours get no non-lazy layout, so they take the lazy branch below even without a .plt.
  if (os == I386_OS_PLAIN) {
    t->lazy_layout = use_ibt ? choice->lazy_ibt : choice->lazy;
    t->non_lazy_layout = use_ibt ? choice->non_lazy_ibt : choice->non_lazy;
  } else {
    t->lazy_layout = choice->lazy;
    t->non_lazy_layout = nullptr;
  }
  // Without a .plt section there is no lazy binding to serve, so the entries need no PLT0.
  // Clearing plt0_present matters to plt_got_slot, which subtracts it from the entry index.
  if (t->non_lazy_layout && !e->plt_section) {
    take_non_lazy(&t->plt_layout, t->non_lazy_layout, pic);
    t->plt_layout.plt0_present = 0;
  } else {
    take_lazy(&t->plt_layout, t->lazy_layout, pic);
  }
  const bool lazy = t->plt_layout.plt0_template != nullptr;

  // VxWorks' unloaded PLT records name _PROCEDURE_LINKAGE_TABLE_, which
  // the dynamic owner's plain back end does not define.
  if (os == I386_OS_VXWORKS && e->plt_section && !e->plt_symbol)
    e->plt_symbol =
        _xol_elf_define_linkage_sym(dynobj, info, e->plt_section, "_PROCEDURE_LINKAGE_TABLE_");
  if (os == I386_OS_VXWORKS &&
      !elf_vxworks_create_dynamic_sections(dynobj, info, &t->vxworks_plt_relocs_sec)) {
    fatal(info, _("%F%P: failed to create VxWorks dynamic sections\n"));
    return property_input;
  }

  if (!e->got_section && !_xol_elf_create_got_section(dynobj, info)) {
    fatal(info, _("%F%P: failed to create GOT sections\n"));
    return property_input;
  }
  // Chosen by the table's kind, not by ELF class as class_align is: an x86-64 table with ELF32
  // output still gets 8-byte GOT alignment.
  const unsigned got_align = x86_is_x86_64_kind(t) ? 3 : 2;
  for (asection *s : {e->got_section, e->gotplt_section})
    if (s)
      s->align_power = got_align;
  if (!_xol_elf_create_ifunc_sections(dynobj, info)) {
    fatal(info, _("%F%P: failed to create ifunc sections\n"));
    return property_input;
  }

  // Needs the layout chosen above; 16-byte entries, for instance, give 4.
  const unsigned plt_align = xol_log2(t->plt_layout.entry_size);
  if (e->plt_section) {
    if (xol_link_executable(info) && !info->no_interpreter) {
      // A dynamic executable names its program interpreter.
      if (asection *interp = xol_get_linker_section(dynobj, ".interp")) {
        // The section's contents point at the name itself, so the string has to live until the
        // output is written.
        interp->size = static_cast<xol_size_type>(t->interp_name_size);
        interp->contents =
            reinterpret_cast<unsigned char *>(const_cast<char *>(t->interp_name));
        t->interp_sec = interp;
      }
    }
    if (os == I386_OS_PLAIN) {
      e->plt_section->align_power = plt_align;
      const uint32_t code_flags =
          elf_backend(dynobj)->dynamic_section_flags | SF_ALLOC | SF_LOAD | SF_READONLY | SF_CODE;
      // The plain flavour took its non-lazy layout from CHOICE, which must supply one even when
      // the lazy layout is the active one.
      unsigned non_lazy_align = xol_log2(t->non_lazy_layout->entry_size);
      t->plt_got_sec = make_plt_section(dynobj, ".plt.got", code_flags, non_lazy_align);
      if (!t->plt_got_sec) {
        fatal(info, _("%F%P: failed to create GOT PLT section\n"));
        return property_input;
      }
      // A second PLT is of use when the first holds lazy entries. IBT comes first; BND applies to
      // ELF64 without IBT and takes the non-lazy entry alignment instead.
      if (lazy) {
        if (use_ibt) {
          t->second_plt_sec = make_plt_section(dynobj, ".plt.sec", code_flags, plt_align);
          if (!t->second_plt_sec) {
            fatal(info, _("%F%P: failed to create IBT-enabled PLT section\n"));
            return property_input;
          }
        } else if (o.bnd_plt && elf64) {
          t->second_plt_sec = make_plt_section(dynobj, ".plt.sec", code_flags, non_lazy_align);
          if (!t->second_plt_sec) {
            fatal(info, _("%F%P: failed to create BND PLT section\n"));
            return property_input;
          }
        }
      }
    }
    if (!info->no_linker_unwind_info) {
      const uint32_t unwind_flags = SF_ALLOC | SF_LOAD | SF_READONLY | SF_HAS_CONTENTS |
                                    SF_IN_MEMORY | SF_LINKER_CREATED;
      t->plt_unwind_sec = make_plt_section(dynobj, ".eh_frame", unwind_flags, class_align);
      if (!t->plt_unwind_sec) {
        fatal(info, _("%F%P: failed to create PLT .eh_frame section\n"));
        return property_input;
      }
      // Unwind sections follow the code sections made above, so flavours without .plt.got or
      // .plt.sec skip these two.
      if (t->plt_got_sec) {
        t->plt_got_unwind_sec = make_plt_section(dynobj, ".eh_frame", unwind_flags, class_align);
        if (!t->plt_got_unwind_sec) {
          fatal(info, _("%F%P: failed to create GOT PLT .eh_frame section\n"));
          return property_input;
        }
      }
      if (t->second_plt_sec) {
        t->second_plt_unwind_sec =
            make_plt_section(dynobj, ".eh_frame", unwind_flags, class_align);
        if (!t->second_plt_unwind_sec) {
          fatal(info, _("%F%P: failed to create the second PLT .eh_frame section\n"));
          return property_input;
        }
      }
    }
  }
  if (e->iplt_section) {
    // The section itself gets byte alignment here, and the alignment its entries want is recorded
    // apart in iplt_align_log2.
    e->iplt_section->align_power = 0;
    t->plt_layout.iplt_align_log2 =
        os == I386_OS_PLAIN ? plt_align : elf_backend_plt_align_log2(obe);
  }

  // The loop goes on after a hit, so each shared object is named. A chosen interpreter or
  // no_interpreter turns the check off.
  if (xol_link_executable(info) && !info->no_interpreter && o.static_before_inputs &&
      !o.interp_named && info->callback_table && info->callback_table->einfo)
    for (xol *in = info->first_input; in; in = static_cast<xol *>(in->link_next))
      if (elf_is_dynamic_input(in))
        info->callback_table->einfo(_("%X%P: attempted static link of dynamic object `%pB'\n"),
                                    in);

  return property_input;
}

}  // extern "C"
