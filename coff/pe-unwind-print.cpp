// The x86-64 exception table printer: the 12-byte rows of ".pdata" (and of
// ".pdata$..." sections) with their order checks, then each function's
// unwind information: version, flags, prologue, frame register, unwind
// codes, the handler or chained function and the handler data.
//
// Unwind blocks are bounded by the next block's address (or the end of
// their section); a block ends exactly where the next begins in compiler
// output, so every size test is "at most the end".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coff-internal.h"
#include "cursor.h"

using xol_internal::ByteCursor;
using xol_internal::range_ok;

namespace {

// Prints a function table twice over. The first pass lists the rows, checks their order and sign
// bits, and gathers the unwind addresses that lead to unwind blocks. If no row failed, dump_table
// sorts those addresses, finds the section holding them and goes through the rows again, handing
// each row with a block of its own to dump_xdata, which decodes the header and passes the codes to
// unwind_codes. The sorted list links the passes: it picks the section and gives a block its end.
// Bytes are read through field, which yields zero when the offset can't be reached.
const char *const kRegisterNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp",
                                        "rsi", "rdi", "r8",  "r9",  "r10", "r11",
                                        "r12", "r13", "r14", "r15"};

// One table row. The three values are stored relative to the image base, so they are printed with
// a base added, and need the section's own start subtracted before they index its contents.
struct runtime_function_entry {
  uint32_t begin_rva, end_rva, unwind_rva;
};

// The decoded fixed header of one unwind block plus the bounds worked out for it. codes_at and end
// are offsets into the section contents, while handler_rva and the chained values stay as stored.
struct unwind_info_record {
  unsigned version, flags, prologue_size, code_count, frame_register, frame_offset;
  uint64_t codes_size, block_size;
  uint64_t codes_at;  // offset of the first code in the unwind section
  uint64_t end;       // end of the bytes this block may use
  uint32_t handler_rva;
  uint32_t chained_begin, chained_end, chained_unwind;
};

// Zero comes back both for a stored zero and for an offset the cursor can't seek to, so callers
// that must tell them apart do a range check first.
uint64_t field(const unsigned char *data, uint64_t size, uint64_t at, unsigned width) {
  ByteCursor c(data, size);
  if (!c.seek(at))
    return 0;
  return c.uint(width);
}

// The section counter of the walk over ".pdata..." sections.
int pdata_count;

// The row holds three consecutive 4-byte values: begin at +0, end at +4, unwind address at +8. The
// caller makes sure that 12 bytes remain from the offset.
void pex64_get_runtime_function(const unsigned char *data, uint64_t size, uint64_t at,
                                runtime_function_entry *rf) {
  rf->begin_rva = static_cast<uint32_t>(field(data, size, at, 4));
  rf->end_rva = static_cast<uint32_t>(field(data, size, at + 4, 4));
  rf->unwind_rva = static_cast<uint32_t>(field(data, size, at + 8, 4));
}

// Returns the named section only if the address falls within it; a null result tells dump_table to
// try its next candidate name. ImageBase is subtracted because the section address is absolute and
// addr is relative.
asection *pex64_get_section_by_rva(xol *d, xol_vma addr, const char *name) {
  asection *sec = xol_get_section_by_name(d, name);
  if (!sec)
    return nullptr;
  coff_section_data *sd = coff_section_of(sec);
  if (!sd || !sd->pe_data || sec->size == 0)
    return nullptr;
  xol_vma start = sec->vma - pe_data(d)->optional_header.ImageBase;
  if (start <= addr && addr - start <= sec->size)
    return sec;
  return nullptr;
}

// Compares instead of subtracting, since the difference of two 64-bit values need not fit the int
// that qsort expects.
int compare_rva(const void *a, const void *b) {
  uint64_t x = *static_cast<const uint64_t *>(a), y = *static_cast<const uint64_t *>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

void sort_xdata_arr(uint64_t *list, size_t n) { qsort(list, n, sizeof *list, compare_rva); }

struct unwind_printer {
  xol *d;
  FILE *f;
  xol_vma image_base;

  // Dumps the half-open range from..to, 16 bytes a line, and prints nothing if to is not beyond
  // from. The offsets at the left count from the start of the range, not of the section.
  void hex_dump(const unsigned char *data, uint64_t size, uint64_t from, uint64_t to) {
    uint64_t n = to > from ? to - from : 0;
    for (uint64_t k = 0; k < n; k++) {
      if (k % 16 == 0)
        fprintf(f, "\t  %03x:", static_cast<unsigned>(k));
      fprintf(f, " %02x", static_cast<unsigned>(field(data, size, from + k, 1)));
      if (k % 16 == 15)
        fputc('\n', f);
    }
    // Ends a partly filled last line; a full line has already been ended inside the loop.
    if (n % 16)
      fputc('\n', f);
  }

  void corrupt_unwind() { fputs(_("warning: corrupt unwind data\n"), f); }

  // Walks the 2-byte code slots: the first byte is a prologue offset, the second holds the
  // operation in its low 4 bits and its info in the high 4. Some operations use the following
  // slots as operands, so the step varies.
  void unwind_codes(const unsigned char *data, uint64_t dsize, const unwind_info_record &ui,
                    const runtime_function_entry &rf) {
    const uint64_t start = ui.codes_at, end = ui.end;
    const unsigned count = ui.code_count;
    auto code_byte = [&](unsigned i, unsigned k) {
      return static_cast<unsigned>(field(data, dsize, start + 2 * uint64_t(i) + k, 1));
    };
    // The epilog test below reads slot 0 before any loop checks the count, so at least one slot
    // must exist.
    if (end < start || end - start < 2) {
      corrupt_unwind();
      return;
    }
    // Every code must lie inside the block.
    if (2 * uint64_t(count) > end - start) {
      corrupt_unwind();
      return;
    }
    unsigned i = 0;
    // In version 2 the epilog codes come first. Slot 0 gives the epilog length, and nonzero info
    // means that one epilog ends the function: size 0x50 with length 5 prints 0x4b.
    if (ui.version == 2 && (code_byte(0, 1) & 0xf) == 6) {
      unsigned first = code_byte(0, 0), info = code_byte(0, 1) >> 4;
      uint32_t func_size = rf.end_rva - rf.begin_rva;
      fprintf(f, "\tv2 epilog (length: %02x) at pc+:", first);
      if (info != 0)
        fprintf(f, " 0x%x", func_size - first);
      for (i = 1; i < count; i++) {
        unsigned b0 = code_byte(i, 0), b1 = code_byte(i, 1);
        if ((b1 & 0xf) != 6)
          break;
        // A 12-bit distance back from the function's end: bytes 0x34 and 0x16 give 0x134, so a
        // function of size 0x200 has this epilog at 0xcc. Zero is a filler slot.
        unsigned off = b0 | ((b1 >> 4) << 8);
        if (off == 0)
          fputs(" [pad]", f);
        else
          fprintf(f, " 0x%x", func_size - off);
      }
      fputc('\n', f);
    }
    bool frame_set = false;
    // Goes on from the slot where the epilog loop stopped, so those codes are not decoded again.
    while (i < count) {
      const uint64_t at = start + 2 * uint64_t(i);
      unsigned offset = code_byte(i, 0), op = code_byte(i, 1) & 0xf, info = code_byte(i, 1) >> 4;
      // The number of operand slots after the code itself. It must match what the second switch
      // reads, because it also sets how far the loop advances.
      unsigned slots = 0;
      switch (op) {
        case 1: slots = info == 0 ? 1 : 2; break;
        case 4: case 8: slots = 1; break;
        case 5: case 7: case 9: slots = 2; break;
        case 6: slots = ui.version == 1 ? 1 : 0; break;
        default: break;
      }
      // The code and its operands must end within this block, or the operand would be taken from
      // the next block's bytes.
      if (slots && !range_ok(at, 2 + 2 * uint64_t(slots), end)) {
        corrupt_unwind();
        return;
      }
      // Both operand widths are read up front; each operation uses the one that fits its slot
      // count, and operations without operands ignore both.
      uint64_t s16 = field(data, dsize, at + 2, 2), s32 = field(data, dsize, at + 2, 4);
      bool unexpected = false;
      fprintf(f, "\t  pc+0x%02x: ", offset);
      switch (op) {
        case 0:
          fprintf(f, "push %s", kRegisterNames[info]);
          break;
        // The one-slot form counts units of 8 bytes, so 0x20 means 0x100; the two-slot form holds
        // the byte count itself.
        case 1:
          fprintf(f, "alloc large area: rsp = rsp - 0x%x",
                  static_cast<unsigned>(info == 0 ? s16 * 8 : s32));
          break;
        // Info 0 to 15 covers 8 to 128 bytes in steps of 8; info 4 prints 0x28.
        case 2:
          fprintf(f, "alloc small area: rsp = rsp - 0x%x", (info + 1) * 8);
          break;
        case 3:
          // Register number 0 in the header means no frame register, so a code that sets one
          // contradicts the header and is marked.
          if (ui.frame_register == 0)
            unexpected = true;
          fprintf(f, "FPReg: %s = rsp + 0x%x (info = 0x%x)", kRegisterNames[ui.frame_register],
                  ui.frame_offset * 16, info);
          // From here on, save codes that come later in the array are marked as unexpected.
          frame_set = true;
          break;
        case 4:
          unexpected = frame_set;
          fprintf(f, "save %s at rsp + 0x%x", kRegisterNames[info],
                  static_cast<unsigned>(s16 * 8));
          break;
        case 5:
          unexpected = frame_set;
          fprintf(f, "save %s at rsp + 0x%x", kRegisterNames[info], static_cast<unsigned>(s32));
          break;
        case 6:
          if (ui.version == 1) {
            unexpected = frame_set;
            fprintf(f, "save mm%u at rsp + 0x%x", info, static_cast<unsigned>(s16 * 8));
          } else {
            // The leading epilog codes of version 2 were consumed before this loop, so one met
            // here stands after some other code.
            unexpected = true;
            fprintf(f, "epilog %02x %01x", offset, info);
          }
          break;
        case 7:
          unexpected = frame_set;
          fprintf(f, "save mm%u at rsp + 0x%x", info, static_cast<unsigned>(s32 * 8));
          break;
        case 8:
          unexpected = frame_set;
          fprintf(f, "save xmm%u at rsp + 0x%x", info, static_cast<unsigned>(s16 * 16));
          break;
        case 9:
          unexpected = frame_set;
          // The far form holds the offset unscaled.
          fprintf(f, "save xmm%u at rsp + 0x%x", info, static_cast<unsigned>(s32));
          break;
        case 10:
          fputs("interrupt entry (SS, old RSP, EFLAGS, CS, RIP", f);
          if (info == 0)
            fputs(")", f);
          else if (info == 1)
            fputs(",ErrorCode)", f);
          else
            fprintf(f, ", unknown(%u))", info);
          break;
        default:
          fprintf(f, _("Unknown: %x"), op);
          break;
      }
      if (unexpected)
        fputs(" [Unexpected!]", f);
      fputc('\n', f);
      // Always advances by at least one slot, so unknown operations can't stall the walk.
      i += 1 + slots;
    }
  }

  // Decodes the unwind information of RF found in XSEC (contents DATA).
  void dump_xdata(asection *xsec, const unsigned char *data, const runtime_function_entry &rf,
                  const uint64_t *xdata_rva_list, size_t xdata_rva_count) {
    const uint64_t dsize = xsec->size;
    const uint64_t size = xsec->raw_size ? xsec->raw_size : xsec->size;
    const xol_vma vbase = xsec->vma - image_base;
    // An unwind address below the section start wraps around to a huge offset, so the single
    // comparison below rejects both directions.
    const uint64_t addr = rf.unwind_rva - vbase;
    if (addr >= size) {
      fputs(_("warning: xdata section corrupt\n"), f);
      return;
    }
    // Finds the first strictly greater address, so duplicates of this block's own address are
    // passed over. With 0x3000, 0x3000, 0x3010 in the list and a section starting at 0x3000, the
    // block at 0x3000 ends at offset 0x10.
    const uint64_t *next = std::upper_bound(xdata_rva_list, xdata_rva_list + xdata_rva_count, uint64_t(rf.unwind_rva));
    uint64_t end = size;
    // The all-ones sentinel means no later block is known, and the end of the section stays the
    // limit.
    if (next != xdata_rva_list + xdata_rva_count && *next != ~uint64_t(0))
      end = *next - vbase;
    // The next listed address may lie past this section; the block is then cut at the section end
    // and still decoded.
    if (end > size) {
      fputs(_("warning: xdata section corrupt\n"), f);
      end = size;
    }

    unwind_info_record ui{};
    unsigned b0 = static_cast<unsigned>(field(data, dsize, addr, 1));
    unsigned b3 = static_cast<unsigned>(field(data, dsize, addr + 3, 1));
    ui.version = b0 & 7;
    ui.flags = b0 >> 3;
    ui.prologue_size = static_cast<unsigned>(field(data, dsize, addr + 1, 1));
    ui.code_count = static_cast<unsigned>(field(data, dsize, addr + 2, 1));
    ui.frame_register = b3 & 0xf;
    ui.frame_offset = b3 >> 4;
    // The code array is padded to an even number of slots: 3 codes take 4 slots, or 8 bytes, which
    // puts the trailer at offset 12 of the block.
    ui.codes_size = uint64_t((ui.code_count + 1) & ~1u) * 2;
    ui.block_size = 4 + ui.codes_size;
    ui.codes_at = addr + 4;
    ui.end = end;
    // Chaining is recognised only when it is the sole flag. Values above 4 get neither trailer,
    // and are later reported as unknown flags.
    bool chained = ui.flags == 4, handler = ui.flags >= 1 && ui.flags <= 3;
    uint64_t extra = chained ? 12 : handler ? 4 : 0;
    // Header, padded codes and trailer must all fit before the trailer is read; this applies to
    // unknown versions as well.
    if (!(addr < end && range_ok(addr, ui.block_size + extra, end))) {
      fputs(_("warning: xdata section corrupt\n"), f);
      return;
    }
    uint64_t tail = addr + ui.block_size;
    if (chained) {
      ui.chained_begin = static_cast<uint32_t>(field(data, dsize, tail, 4));
      ui.chained_end = static_cast<uint32_t>(field(data, dsize, tail + 4, 4));
      ui.chained_unwind = static_cast<uint32_t>(field(data, dsize, tail + 8, 4));
    } else if (handler) {
      ui.handler_rva = static_cast<uint32_t>(field(data, dsize, tail, 4));
    }
    // From here block_size includes the trailer, so it marks where the user data starts. The tail
    // offset above had to be taken before this.
    ui.block_size += extra;

    // The layout of other versions is not assumed, so the whole block is shown as raw bytes.
    if (ui.version != 1 && ui.version != 2) {
      fprintf(f, "\tVersion %u (unknown).\n", ui.version);
      hex_dump(data, dsize, addr, end);
      return;
    }
    fprintf(f, "\tVersion: %d, Flags: ", ui.version);
    switch (ui.flags) {
      case 0: fputs("none", f); break;
      case 1: fputs("UNW_FLAG_EHANDLER", f); break;
      case 2: fputs("UNW_FLAG_UHANDLER", f); break;
      case 3: fputs("UNW_FLAG_EHANDLER | UNW_FLAG_UHANDLER", f); break;
      case 4: fputs("UNW_FLAG_CHAININFO", f); break;
      default: fprintf(f, "unknown flags value 0x%x", ui.flags); break;
    }
    fputc('\n', f);
    fprintf(f, "\tNbr codes: %u, ", ui.code_count);
    fprintf(f, "Prologue size: 0x%02x, Frame offset: 0x%x, ", ui.prologue_size, ui.frame_offset);
    // Index 0 would name rax, but in this header field it stands for no frame register.
    fprintf(f, "Frame reg: %s\n",
            ui.frame_register == 0 ? "none" : kRegisterNames[ui.frame_register]);

    if (!range_ok(ui.codes_at, 2 * uint64_t(ui.code_count), dsize))
      fprintf(f, _("Too many unwind codes (%ld)\n"), static_cast<long>(ui.code_count));
    else if (ui.code_count > 0)
      unwind_codes(data, dsize, ui, rf);

    // The handler is shown as an absolute address, while the chained function's three values are
    // shown as stored, without the image base.
    if (handler) {
      fputs("\tHandler: ", f);
      fprintf(f, "%016lx", static_cast<unsigned long>(ui.handler_rva + image_base));
      fputs(".\n", f);
    } else if (chained) {
      fputs("\tChain: start: ", f);
      fprintf(f, "%016lx", static_cast<unsigned long>(ui.chained_begin));
      fputs(", end: ", f);
      fprintf(f, "%016lx", static_cast<unsigned long>(ui.chained_end));
      fputs("\n\t unwind data: ", f);
      fprintf(f, "%016lx", static_cast<unsigned long>(ui.chained_unwind));
      fputs(".\n", f);
    }
    // Whatever lies between the trailer and the next block is shown, so alignment padding can
    // appear here too.
    if (addr + ui.block_size < end) {
      fputs("\tUser data:\n", f);
      hex_dump(data, dsize, addr + ui.block_size, end);
    }
  }

  // Prints the unwind information behind the rows. The list must have one spare slot past count
  // for the sentinel added here, and it is sorted in place; the caller still owns and frees it.
  void dump_table(asection *sec, const unsigned char *pdata, uint64_t size, uint64_t stop,
                  xol_vma base, bool object, uint64_t *xdata_rva_list, size_t count) {
    // All ones sorts after any 32-bit address, so it ends the list. If no address was gathered it
    // is also the first entry, and the section lookups are made with it.
    xdata_rva_list[count++] = ~uint64_t(0);
    sort_xdata_arr(xdata_rva_list, count);
    const uint64_t first = xdata_rva_list[0];

    asection *xsec = nullptr;
    // A suffixed table is paired with the unwind section of the same suffix: ".pdata$foo" looks
    // for ".xdata$foo".
    if (strcmp(sec->name, ".pdata") != 0) {
      size_t len = strlen(sec->name);
      char *name = static_cast<char *>(xmalloc(len + 1));
      memcpy(name, sec->name, len + 1);
      if (len > 1)
        name[1] = 'x';
      xsec = pex64_get_section_by_rva(d, first, name);
      free(name);
    }
    if (!xsec)
      xsec = pex64_get_section_by_rva(d, first, ".xdata");
    // Unwind data may have been merged into another section, so the lowest address is tried
    // against these in turn. Zero is left out, as it says too little about where the data lies.
    if (!xsec && first != 0)
      for (const char *n : {".rdata", ".data", ".pdata", ".text"})
        if ((xsec = pex64_get_section_by_rva(d, first, n)) != nullptr)
          break;
    if (!xsec || !(xsec->flags & SF_HAS_CONTENTS))
      return;
    unsigned char *xdata = nullptr;
    if (!xol_malloc_and_get_section(d, xsec, &xdata)) {
      free(xdata);
      return;
    }
    if (stop >= 12) {
      uint32_t prev_unwind = 0;
      for (uint64_t i = 0; i + 12 <= stop; i += 12) {
        runtime_function_entry rf;
        pex64_get_runtime_function(pdata, size, i, &rf);
        // An all-zero row ends the table, just as in the first pass, so both passes cover the same
        // rows.
        if (rf.begin_rva == 0 && rf.end_rva == 0 && rf.unwind_rva == 0)
          break;
        if (i == 0)
          fprintf(f, _("\nDump of %s\n"), xsec->name);
        fputc(' ', f);
        fprintf(f, "%016lx", static_cast<unsigned long>(base + rf.unwind_rva));
        // Only the row directly before is compared, so a run of functions sharing one block prints
        // it once, followed by short lines for the others.
        if (i != 0 && rf.unwind_rva == prev_unwind) {
          fputs(" also used for function at ", f);
          fprintf(f, "%016lx\n", static_cast<unsigned long>(base + rf.begin_rva));
          continue;
        }
        prev_unwind = rf.unwind_rva;
        fprintf(f, " (rva: %08x): ", rf.unwind_rva);
        fprintf(f, "%016lx", static_cast<unsigned long>(base + rf.begin_rva));
        fputs(" - ", f);
        fprintf(f, "%016lx\n", static_cast<unsigned long>(base + rf.end_rva));
        // An odd unwind address refers to another row of the table once its low bit is cleared. If
        // the table starts at 0x5000, 0x5019 leads to offset 0x18, the third row.
        if (rf.unwind_rva & 1) {
          fputs("\t shares information with ", f);
          xol_vma target = base + (rf.unwind_rva & ~1u);
          uint64_t at = target - sec->vma;
          if (target >= sec->vma && range_ok(at, 12, stop)) {
            runtime_function_entry other;
            pex64_get_runtime_function(pdata, size, at, &other);
            fputs("pdata element at 0x", f);
            fprintf(f, "%016lx", static_cast<unsigned long>(other.unwind_rva));
          } else {
            fputs("unknown pdata element", f);
          }
          fputs(".\n", f);
        } else if (rf.unwind_rva == 0 && !object) {
          continue;
        } else {
          dump_xdata(xsec, xdata, rf, xdata_rva_list, count);
        }
      }
    }
    free(xdata);
  }
};

// Prints one section's table and then its unwind blocks. It returns true even when there is
// nothing to print, so the result doesn't tell whether rows were found.
bool pex64_xol_print_pdata_section(xol *d, void *stream, asection *sec) {
  FILE *f = static_cast<FILE *>(stream);
  const xol_vma image_base = pe_data(d)->optional_header.ImageBase;
  coff_section_data *sd = coff_section_of(sec);
  if (!sd || !sd->pe_data)
    return true;
  uint64_t stop = sd->pe_data->virtual_size;
  const uint64_t size = sec->size;
  const char *target = d->target->target_name;
  // The check uses the size before any clamping. A trailing part shorter than 12 bytes is never
  // read, since the loops need a whole row.
  if (stop % 12)
    fprintf(f, _("Warning: %s section size (%ld) is not a multiple of %d\n"), sec->name,
            static_cast<long>(stop), 12);
  if (size == 0) {
    if (stop != 0)
      fprintf(f, _("Warning: %s section size is zero\n"), sec->name);
    return true;
  }
  // An object's table (no virtual size): every row is read over the
  // whole section, in the big-object format too.
  bool object = false;
  if (stop == 0 && (strcmp(target, "pe-x86-64") == 0 || strcmp(target, "pe-bigobj-x86-64") == 0)) {
    stop = size;
    object = true;
  } else if (size < stop) {
    fprintf(f, _("Warning: %s section size (%ld) is smaller than virtual size (%ld)\n"),
            sec->name, static_cast<long>(size), static_cast<long>(stop));
    stop = size;
  }
  fprintf(f, _("\nThe Function Table (interpreted %s section contents)\n"), sec->name);
  fputs(_("vma:\t\t\tBeginAddress\t EndAddress\t  UnwindData\n"), f);
  // A section with nothing stored holds no table; reading it would only
  // make a buffer of zeros as large as its header claims.
  if (!(sec->flags & SF_HAS_CONTENTS))
    return true;
  unsigned char *pdata = nullptr;
  if (!xol_malloc_and_get_section(d, sec, &pdata)) {
    free(pdata);
    return true;
  }
  // One entry per whole row plus one for the sentinel that dump_table appends; a table of 36 bytes
  // gets 4 entries.
  uint64_t *xdata_rva_list = static_cast<uint64_t *>(xmalloc((stop / 12 + 1) * sizeof(uint64_t)));
  size_t count = 0;
  // Only the image target gets the base added to printed addresses; for other targets the values
  // are shown as stored.
  const xol_vma base = strcmp(target, "pei-x86-64") == 0 ? image_base : 0;

  bool faulty = false;
  uint32_t prev_begin = 0;
  for (uint64_t i = 0; i + 12 <= stop; i += 12) {
    runtime_function_entry rf;
    pex64_get_runtime_function(pdata, size, i, &rf);
    if (rf.begin_rva == 0 && rf.end_rva == 0 && rf.unwind_rva == 0)
      break;
    fputc(' ', f);
    fprintf(f, "%016lx", static_cast<unsigned long>(i + sec->vma));
    fputs(":\t", f);
    fprintf(f, "%016lx", static_cast<unsigned long>(base + rf.begin_rva));
    fputc(' ', f);
    fprintf(f, "%016lx", static_cast<unsigned long>(base + rf.end_rva));
    fputc(' ', f);
    fprintf(f, "%016lx\n", static_cast<unsigned long>(base + rf.unwind_rva));
    // Begin addresses must rise strictly from row to row, so an equal one counts as a fault too.
    // The first row has no predecessor to compare with.
    if (i != 0 && rf.begin_rva <= prev_begin) {
      fprintf(f, "  has %s begin address as predecessor\n",
              rf.begin_rva < prev_begin ? "smaller" : "same");
      faulty = true;
    }
    prev_begin = rf.begin_rva;
    // These values are meant to stay below 2 GiB, so a set top bit is reported as a negative
    // address.
    if (rf.begin_rva & 0x80000000u) {
      fputs("  has negative begin address\n", f);
      faulty = true;
    }
    if (rf.end_rva & 0x80000000u) {
      fputs("  has negative end address\n", f);
      faulty = true;
    }
    if (rf.unwind_rva & 0x80000000u) {
      fputs("  has negative unwind address\n", f);
      // Gathers only addresses that lead to a block. For images, zero (no block) and odd values
      // (references to other rows) are left out, or they would distort the lowest address and the
      // block ends.
      faulty = true;
    } else if ((rf.unwind_rva && !(rf.unwind_rva & 1)) || object) {
      xdata_rva_list[count++] = rf.unwind_rva;
    }
  }

  // A single faulty row suppresses the unwind dump for the whole section; the table printed above
  // remains.
  if (!faulty)
    unwind_printer{d, f, image_base}.dump_table(sec, pdata, size, stop, base, object, xdata_rva_list, count);
  free(xdata_rva_list);
  free(pdata);
  return true;
}

// Callback for the section walk. The prefix match takes in suffixed names, and the count goes up
// for every match, because the printer returns true even for an empty section.
void pex64_print_all_pdata_sections(xol *d, asection *sec, void *stream) {
  if (strncmp(sec->name, ".pdata", 6) != 0)
    return;
  if (pex64_xol_print_pdata_section(d, stream, sec))
    pdata_count++;
}

}  // namespace

// A section named exactly ".pdata" is printed alone, without looking for suffixed ones. Otherwise
// all sections are walked, and false means that none had the prefix.
extern "C" bool pex64_xol_print_pdata(xol *d, void *stream) {
  if (!d || !d->backend_data || !stream)
    return false;
  asection *sec = xol_get_section_by_name(d, ".pdata");
  if (sec) {
    pex64_xol_print_pdata_section(d, stream, sec);
    return true;
  }
  // The counter is shared by the whole file and must be cleared before each walk, or an earlier
  // call's count would turn a failed search into success. Concurrent calls would disturb each
  // other's count.
  pdata_count = 0;
  xol_map_over_sections(d, pex64_print_all_pdata_sections, stream);
  return pdata_count > 0;
}
