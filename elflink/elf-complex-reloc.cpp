// Complex relocations: symbols of type STT_RELC and STT_SRELC whose names
// are prefix expressions over the place, constants, symbols and sections,
// evaluated at each relocation that names them; and the bit-field writer of
// relocations whose addend describes the field completely.
#include <cstring>
#include <string>
#include <unordered_map>

#include "elflink/elf-link-private.h"

namespace elflink {

namespace {

// Limits the text still to be read on entry to eval_symbol. Nested calls start at least one
// character further on, so this also bounds the recursion depth.
constexpr size_t kMaxExpression = 4096;

// Address of the start of S in the output. A null section counts as 0, and a section with no
// output section yet answers with its own vma.
uint64_t output_address(const asection *s) {
  if (!s)
    return 0;
  if (!s->out_section)
    return s->vma;
  return s->out_section->vma + s->out_offset;
}

bool expression_error() {
  xol_set_error(xol_error_invalid_operation);
  return false;
}

}  // namespace

// The input's local symbols are searched before the global table, so a local hides a global of the
// same name. On false, *result is untouched; a global that exists but is not defined also gives
// false.
bool resolve_symbol(const char *name, xol *input, const elf_final_link_state &fl, xol_vma *result,
                    elf_host_sym *locals, size_t nlocal) {
  elf_host_shdr *symhdr = &elf_private(input)->symbol_table_header;
  for (size_t i = 0; i < nlocal; i++) {
    elf_host_sym *sym = &locals[i];
    if (ELF_ST_BIND(sym->info) != STB_LOCAL)
      continue;
    const char *cand = xol_elf_string_from_elf_section(input, symhdr->link, sym->name);
    if (!cand || strcmp(cand, name) != 0)
      continue;
    // Without a section for the symbol, its value is taken as final and no output address is
    // added.
    asection *sec = fl.local_sections ? fl.local_sections[i] : nullptr;
    if (!sec) {
      *result = sym->value;
      return true;
    }
    // The call takes sec by address and may change it, so output_address has to be computed from
    // sec afterwards.
    xol_vma v = _xol_elf_rel_local_sym(input, sym, &sec, 0);
    *result = v + output_address(sec);
    return true;
  }
  xol_link_entry *e = xol_link_hash_lookup(fl.info->link_table, name, false, false, true);
  if (!e || (e->kind != link_hash_defined && e->kind != link_hash_weak_defined))
    return false;
  *result = e->u.def.value + output_address(e->u.def.section);
  return true;
}

// Handles the "<section>.end" form: with a section .data at 0x1000 of 0x20 octets and one octet
// per address, ".data.end" gives 0x1020. The first section in list order that fits wins.
bool resolve_section(const char *name, asection *sections, xol_vma *result, xol *input) {
  size_t len = strlen(name);
  for (asection *o = sections; o; o = o->next) {
    size_t n = strlen(o->name);
    if (n + 4 <= len && strncmp(name, o->name, n) == 0 && strncmp(name + n, ".end", 4) == 0) {
      // o->size counts octets while vma counts address units, hence the division; a reported 0 is
      // treated as 1.
      unsigned opb = xol_octets_per_byte(input, o);
      *result = o->vma + o->size / (opb ? opb : 1);
      return true;
    }
  }
  return false;
}

namespace {

// Exact section names are matched here; the ".end" form is left to resolve_section, which does not
// accept a bare name.
bool output_section_address(const std::string &name, xol *out, xol_vma *result) {
  for (asection *o = out->first_section; o; o = o->next)
    if (name == o->name) {
      *result = o->vma;
      return true;
    }
  return false;
}

// A section or symbol named by a reference "S<n>:<name>" or "s<n>:<name>".
bool resolve_reference(const std::string &name, bool section_first, xol *input,
                       const elf_final_link_state &fl, xol_vma *result, elf_host_sym *locals,
                       size_t nlocal) {
  const char *n = name.c_str();
  bool found;
  // The letter of the reference decides which kind wins when a section and a symbol share a name,
  // and the wording of the message. Either kind is still found through the other letter.
  if (section_first)
    found = output_section_address(name, fl.output, result) ||
            resolve_section(n, fl.output->first_section, result, input) ||
            resolve_symbol(n, input, fl, result, locals, nlocal);
  else
    found = resolve_symbol(n, input, fl, result, locals, nlocal) ||
            output_section_address(name, fl.output, result) ||
            resolve_section(n, fl.output->first_section, result, input);
  if (!found)
    _xol_error_handler(_("undefined %s reference in complex symbol: %s"),
                       section_first ? "section" : "symbol", n);
  return found;
}

enum class op {
  negate, shl, shr, eq, ne, le, ge, land, lor, bnot, lnot, mul, div, mod, bxor, bor, band, add,
  sub, lt, gt
};

// The unary flag tells eval_symbol whether to read a second operand.
struct op_spelling {
  const char *text;
  op kind;
  bool unary;
};

// Tried in this order: the first match wins, so "0-" comes before "-" and
// two-character operators before their one-character prefixes.
constexpr op_spelling kOperators[] = {
    {"0-", op::negate, true}, {"<<", op::shl, false}, {">>", op::shr, false},
    {"==", op::eq, false},    {"!=", op::ne, false},  {"<=", op::le, false},
    {">=", op::ge, false},    {"&&", op::land, false}, {"||", op::lor, false},
    {"~", op::bnot, true},    {"!", op::lnot, true},  {"*", op::mul, false},
    {"/", op::div, false},    {"%", op::mod, false},  {"^", op::bxor, false},
    {"|", op::bor, false},    {"&", op::band, false}, {"+", op::add, false},
    {"-", op::sub, false},    {"<", op::lt, false},   {">", op::gt, false},
};

// Division never traps: by zero it gives 0, and the most negative value
// divided by -1 wraps.
uint64_t apply(op k, uint64_t a, uint64_t b, bool is_signed) {
  // Signedness matters for right shift, ordering, division and remainder. The other operators give
  // the same 64 bits either way and work on the unsigned values, where wrapping is well defined.
  int64_t sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
  // Shifting a 64-bit value by 64 or more is undefined in C++, so the count is taken modulo 64: 1
  // << 65 gives 2.
  unsigned sh = static_cast<unsigned>(b & 63);
  switch (k) {
    case op::negate: return 0 - a;
    case op::bnot: return ~a;
    case op::lnot: return a == 0;
    case op::shl: return a << sh;
    // A signed shift keeps the sign: -8 >> 1 is -4, whereas the unsigned shift of the same bits
    // gives 0x7ffffffffffffffc.
    case op::shr: return is_signed ? static_cast<uint64_t>(sa >> sh) : a >> sh;
    case op::eq: return a == b;
    case op::ne: return a != b;
    case op::le: return is_signed ? sa <= sb : a <= b;
    case op::ge: return is_signed ? sa >= sb : a >= b;
    case op::lt: return is_signed ? sa < sb : a < b;
    case op::gt: return is_signed ? sa > sb : a > b;
    case op::land: return a != 0 && b != 0;
    case op::lor: return a != 0 || b != 0;
    case op::mul: return a * b;
    case op::div:
      if (b == 0)
        return 0;
      if (!is_signed)
        return a / b;
      // Dividing by -1 is a negation, done unsigned because sa / sb would overflow for the most
      // negative value.
      if (sb == -1)
        return 0 - a;
      return static_cast<uint64_t>(sa / sb);
    case op::mod:
      if (b == 0)
        return 0;
      if (!is_signed)
        return a % b;
      // The remainder by -1 is 0 for every dividend, but computing it with % is undefined for the
      // most negative one.
      if (sb == -1)
        return 0;
      return static_cast<uint64_t>(sa % sb);
    case op::bxor: return a ^ b;
    case op::bor: return a | b;
    case op::band: return a & b;
    case op::add: return a + b;
    case op::sub: return a - b;
  }
  return 0;
}

// The -1 for a character that is no digit is what ends a '#' number in eval_symbol.
int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

// Recursive evaluation of one prefix expression starting at *pos; on success *pos is left just
// past it, which is how an operator finds its second operand. "+:#10:#20" matches "+", skips the
// colon, reads 0x10, skips the separator, reads 0x20 and yields 0x30. After a failure neither
// *result nor *pos is to be used.
bool eval_symbol(xol_vma *result, const char **pos, const char *end, xol *input,
                 const elf_final_link_state &fl, xol_vma dot, elf_host_sym *locals, size_t nlocal,
                 bool is_signed) {
  const char *p = *pos;
  // Empty text is an error, so an operator whose operand is missing fails here. An overlong name,
  // which the caller cuts at one character above the limit, fails here too.
  if (p >= end || static_cast<size_t>(end - p) > kMaxExpression)
    return expression_error();
  char c = *p;
  if (c == '.') {
    *result = dot;
    *pos = p + 1;
    return true;
  }
  if (c == '#') {
    // Hexadecimal digits up to the first other character; a number of more
    // than 64 bits saturates.
    uint64_t v = 0;
    bool saturated = false;
    int d;
    // Digits are consumed even after saturation, so that *pos ends past the whole number. A bare
    // "#" reads as 0.
    for (p++; p < end && (d = hex_digit(*p)) >= 0; p++) {
      // If the top four bits are in use, the next digit would push them out. Sixteen significant
      // digits fit and a seventeenth saturates; leading zeros do not count.
      if (v >> 60)
        saturated = true;
      v = (v << 4) | static_cast<uint64_t>(d);
    }
    *result = saturated ? ~uint64_t(0) : v;
    *pos = p;
    return true;
  }
  // A counted name: "S4:main" reads 4, skips the colon and takes "main". The count lets a name
  // contain operator characters or colons.
  if (c == 'S' || c == 's') {
    size_t n = 0;
    for (p++; p < end && *p >= '0' && *p <= '9'; p++) {
      n = n * 10 + static_cast<size_t>(*p - '0');
      // Checked at each digit, so n cannot overflow however many digits follow.
      if (n >= kMaxExpression)
        return expression_error();
    }
    if (p >= end)
      return expression_error();
    p++;   // the separator
    // The count is compared with what remains, rather than forming p + n first, which could point
    // beyond the text.
    if (n > static_cast<size_t>(end - p))
      return expression_error();
    std::string name(p, n);
    *pos = p + n;
    return resolve_reference(name, c == 'S', input, fl, result, locals, nlocal);
  }
  for (const op_spelling &o : kOperators) {
    size_t len = strlen(o.text);
    // The length test comes first so that memcmp does not read past end.
    if (static_cast<size_t>(end - p) < len || memcmp(p, o.text, len) != 0)
      continue;
    p += len;
    // The colon after an operator is optional: "+:#1:#2" and "+#1:#2" give the same result.
    if (p < end && *p == ':')
      p++;
    uint64_t a = 0, b = 0;
    // Both operands of a binary operator are evaluated, for "&&" and "||" too, so an undefined
    // name on the right fails the expression even if the left side decides the result.
    if (!eval_symbol(&a, &p, end, input, fl, dot, locals, nlocal, is_signed))
      return false;
    if (!o.unary) {
      // Exactly one separator between the operands, inside the text.
      if (p >= end)
        return expression_error();
      p++;
      if (!eval_symbol(&b, &p, end, input, fl, dot, locals, nlocal, is_signed))
        return false;
    }
    *result = apply(o.kind, a, b, is_signed);
    *pos = p;
    return true;
  }
  _xol_error_handler(_("unknown operator '%c' in complex symbol"), c);
  return expression_error();
}

namespace {

// The complex symbol a relocation names: a global entry or a local index.
struct complex_target {
  // A null h means the symbol is local and the index in local applies.
  elf_link_entry *h = nullptr;
  size_t local = 0;
  const char *name = nullptr;
  bool is_signed = false;
};

// The input's facts complex_symbol_of looks at, taken once for a section.
struct complex_symbols {
  // The global entry of symbol index i is entries[i - nlocal]; entries may be null.
  bool is64;
  elf_host_sym *locals;
  size_t nlocal, nsyms;
  elf_link_entry **entries;
};

// False means the relocation names no complex symbol and is left to the back end as it is; it is
// not an error. True can come with a null name, which the caller has to check.
[[gnu::always_inline]] inline bool complex_symbol_of(xol *in, const elf_host_rela &rel,
                                                     const complex_symbols &cs,
                                                     complex_target *t) {
  elf_host_sym *locals = cs.locals;
  const size_t nlocal = cs.nlocal, nsyms = cs.nsyms;
  uint64_t r_sym = cs.is64 ? elf64_r_sym(rel.info) : elf32_r_sym(rel.info);
  if (r_sym == 0 || r_sym >= nsyms)
    return false;
  if (r_sym < nlocal) {
    elf_host_sym &s = locals[r_sym];
    if (!is_complex_type(ELF_ST_TYPE(s.info)))
      return false;
    t->local = r_sym;
    t->is_signed = ELF_ST_TYPE(s.info) == STT_SRELC;
    t->name =
        xol_elf_string_from_elf_section(in, elf_private(in)->symbol_table_header.link, s.name);
    return true;
  }
  // Globals are numbered after the locals: with 10 locals, symbol 12 is entries[2].
  elf_link_entry *h = cs.entries ? elf_follow_link(cs.entries[r_sym - nlocal]) : nullptr;
  if (!h || !is_complex_type(h->elf_type))
    return false;
  t->h = h;
  t->is_signed = h->elf_type == STT_SRELC;
  t->name = elf_entry_name(h);
  return true;
}

// Whether any local symbol or global entry of the input is a complex
// symbol: most inputs have none, and their relocations need no look.
bool any_complex_symbol(const complex_symbols &cs) {
  // Index 0 is the reserved null symbol, which complex_symbol_of refuses as well.
  for (size_t i = 1; i < cs.nlocal; i++)
    if (is_complex_type(ELF_ST_TYPE(cs.locals[i].info)))
      return true;
  if (!cs.entries)
    return false;
  for (size_t i = cs.nlocal; i < cs.nsyms; i++) {
    elf_link_entry *h = elf_follow_link(cs.entries[i - cs.nlocal]);
    if (h && is_complex_type(h->elf_type))
      return true;
  }
  return false;
}

// The relocations of SEC, of an input with complex symbols: each complex
// symbol's value is computed before the back end relocates.
[[gnu::noinline]] int relocate_complex_runs(const elf_final_link_state &fl, xol *in,
                                            asection *sec, unsigned char *contents,
                                            elf_host_rela *rels, elf_host_sym *locals,
                                            size_t nlocal, const complex_symbols &cs) {
  xol *out = fl.output;
  xol_link_context *info = fl.info;
  asection **local_secs = fl.local_sections;
  const elf_backend_table *be = elf_backend(out);
  uint32_t count = sec->reloc_count;
  // A complex symbol holds one value at a time: the relocations go to the
  // back end in runs within which no such symbol needs two values.
  std::unordered_map<const void *, xol_vma> assigned;
  uint32_t start = 0;
  int status = 1;
  // Hands rels[start, stop) to the back end. relocate_section takes no count, so the length of the
  // run is passed in sec->reloc_count, which is restored before the result is looked at, on
  // failure too.
  auto flush = [&](uint32_t stop) {
    if (stop == start)
      return true;
    sec->reloc_count = stop - start;
    int r = be->relocate_section(out, info, in, sec, contents, rels + start, locals, local_secs);
    sec->reloc_count = count;
    if (r == 0)
      return false;
    // A 2 from one run is kept for the whole section, even if later runs return 1.
    if (r == 2)
      status = 2;
    start = stop;
    if (!assigned.empty())
      assigned.clear();
    return true;
  };
  // If a symbol evaluates to 0x10 at relocations 0 and 3 and to 0x20 at 5, relocations 0 to 4 go
  // out as one run and the next starts at 5. Ordinary relocations in between simply travel with
  // their run.
  for (uint32_t i = 0; i < count; i++) {
    complex_target t;
    if (!complex_symbol_of(in, rels[i], cs, &t))
      continue;
    if (!t.name) {
      _xol_error_handler(_("%pB: a complex relocation symbol of `%pA' has no name"), in, sec);
      xol_set_error(xol_error_bad_value);
      return 0;
    }
    size_t len = strnlen(t.name, kMaxExpression + 1);
    const char *p = t.name;
    xol_vma value = 0;
    // The value of "." is the output address of the place being relocated, so one symbol can
    // differ between relocations.
    xol_vma dot = rels[i].offset + output_address(sec);
    if (!eval_symbol(&value, &p, t.name + len, in, fl, dot, locals, nlocal, t.is_signed))
      return 0;
    // The address of the hash entry or local symbol identifies the symbol, so globals and locals
    // share one map without clashing.
    const void *key = t.h ? static_cast<const void *>(t.h)
                          : static_cast<const void *>(&locals[t.local]);
    auto it = assigned.find(key);
    // The flush has to come before the new value is stored below, because the pending relocations
    // still need the old one. It empties the map and so invalidates the iterator, which is why the
    // store looks the key up again.
    if (it != assigned.end() && it->second != value && !flush(i))
      return 0;
    assigned[key] = value;
    if (t.h) {
      // The value is already a final address, so the symbol becomes absolute and no section
      // address is added to it. Its complex type is left in place, so the next relocation naming
      // it is evaluated afresh.
      t.h->root.kind = link_hash_defined;
      t.h->root.u.def.section = xol_abs_section_ptr;
      t.h->root.u.def.value = value;
    } else {
      elf_host_sym &s = locals[t.local];
      s.shndx = SHN_HOST_ABS;
      s.value = value;
      local_secs[t.local] = xol_abs_section_ptr;
    }
  }
  // Sends the last run, which is the whole section if no symbol needed two values.
  if (!flush(count))
    return 0;
  return status;
}

}  // namespace

int relocate_complex_section(const elf_final_link_state &fl, xol *in, asection *sec,
                             unsigned char *contents, elf_host_rela *rels, elf_host_sym *locals,
                             size_t nlocal, size_t nsyms) {
  const complex_symbols cs{elf_class_sizes(in)->class_byte == ELFCLASS64, locals, nlocal, nsyms,
                           elf_private(in)->global_symbol_entries};
  // The symbol scan is remembered for the latest input, so consecutive sections of one input share
  // it. Evaluation changes values and sections but not symbol types, so the answer stays valid.
  if (fl.complex_checked_input != in) {
    fl.complex_checked_input = in;
    fl.complex_symbols_in_input = any_complex_symbol(cs);
  }
  if (!fl.complex_symbols_in_input)
    return elf_backend(fl.output)->relocate_section(fl.output, fl.info, in, sec, contents, rels,
                                                    locals, fl.local_sections);
  return relocate_complex_runs(fl, in, sec, contents, rels, locals, nlocal, cs);
}

}  // namespace elflink

extern "C" xol_reloc_status xol_elf_perform_complex_relocation(xol *input, asection *sec,
                                                               unsigned char *contents,
                                                               elf_host_rela *rel,
                                                               xol_vma relocation) {
  // The addend is not added to anything: it packs the position, length, word size, chunk size and
  // flags of the field. The value to store arrives complete in relocation.
  uint64_t addend = static_cast<uint64_t>(rel->addend);
  unsigned start = addend & 0x3f;
  unsigned length = (addend >> 6) & 0x3f;
  unsigned word_size = (addend >> 18) & 0xf;
  unsigned chunk = (addend >> 22) & 0xf;
  bool lsb0 = (addend >> 27) & 1;
  bool is_signed = (addend >> 28) & 1;
  bool truncate = (addend >> 29) & 1;

  // A length of 0 stands for all 64 bits; the word holds at most 64.
  unsigned bits = length ? length : 64;
  // Shifting by 64 is undefined, so the full-width mask is a separate case.
  uint64_t mask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
  // The four-bit size can say up to 15 bytes, but the word is assembled in 64 bits.
  if (word_size > 8)
    return RS_DANGEROUS;
  xol_reloc_status status = RS_OK;
  // An overflow does not stop the write: the low bits are still stored and the status is returned
  // at the end.
  if (!truncate)
    status = xol_check_overflow(is_signed ? OVF_SIGNED : OVF_UNSIGNED, bits, 0, 8 * word_size,
                                relocation);
  // There is no word to change, so the chunk size is not examined and contents stays untouched.
  if (word_size == 0)
    return status;
  if ((chunk != 1 && chunk != 2 && chunk != 4 && chunk != 8) || chunk > word_size ||
      word_size % chunk != 0 || (chunk == 8 && word_size != 8)) {
    XOL_ASSERT(false);
    return RS_OTHER;
  }
  // The field must lie inside the word.
  unsigned word_bits = 8 * word_size;
  // With lsb0, start names the field's top bit counted from the least significant: start 15, 8
  // bits gives shift 8. Otherwise it names the top bit counted from the most significant: start 8,
  // 8 bits in a 32-bit word gives shift 16. The result is signed because a bad description goes
  // negative: start 3, 8 bits with lsb0 gives -4.
  int shift = lsb0 ? static_cast<int>(start) + 1 - static_cast<int>(bits)
                   : static_cast<int>(word_bits) - static_cast<int>(start + bits);
  if (shift < 0 || static_cast<unsigned>(shift) + bits > word_bits)
    return RS_DANGEROUS;
  // And the word inside the section.
  unsigned opb = xol_octets_per_byte(input, sec);
  uint64_t limit = sec->raw_size ? sec->raw_size : sec->size;
  uint64_t octet = rel->offset * (opb ? opb : 1);
  // The unscaled offset is tested as well because the multiplication could wrap. Subtracting from
  // limit after octet is known to fit avoids a second overflow.
  if (rel->offset > limit || octet > limit || word_size > limit - octet)
    return RS_OUT_OF_RANGE;
  unsigned char *loc = contents + octet;
  const xol_target *tv = input->target;
  uint64_t word = 0;
  // Chunks are joined with the first as the most significant, and the target's byte order applies
  // inside a chunk: 2-byte chunks 0x1234 and 0x5678 make 0x12345678.
  for (unsigned i = 0; i < word_size; i += chunk) {
    const unsigned char *q = loc + i;
    uint64_t v = chunk == 1 ? *q : chunk == 2 ? tv->read_u16(q)
                             : chunk == 4 ? tv->read_u32(q) : tv->read_u64(q);
    // An 8-byte chunk is the whole word; shifting by 64 to make room would be undefined.
    word = chunk == 8 ? v : (word << (8 * chunk)) | v;
  }
  // Bits outside the field keep their contents, and the mask on relocation keeps excess high bits
  // from spilling into them.
  word = (word & ~(mask << shift)) | ((relocation & mask) << shift);
  // Written back from the last chunk to the first, since the last holds the low bits and word is
  // shifted down after each store.
  for (unsigned i = word_size; i > 0; i -= chunk) {
    unsigned char *q = loc + i - chunk;
    switch (chunk) {
      case 1: *q = static_cast<unsigned char>(word); break;
      case 2: tv->write_u16(word, q); break;
      case 4: tv->write_u32(word, q); break;
      default: tv->write_u64(word, q); break;
    }
    word = chunk == 8 ? 0 : word >> (8 * chunk);
  }
  return status;
}
