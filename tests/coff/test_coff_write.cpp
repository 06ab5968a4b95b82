// Writing PE/COFF files through the library: new objects built section by
// section, copies of clang objects and lld-link images made with the
// xol-copy driver, and the writer's refusals.  llvm-readobj and llvm-nm
// read what was written; lld-link links it and wine runs the images.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coff/coff-internal.h"
#include "coff/coff-write.h"
#include "coff/coff_fixtures.h"
#include "common/testutil.h"

using namespace coff_test;

namespace {

std::string sh(const std::string &dir, const std::string &cmd) {
  // Windows-style tools get names relative to the directory: they may read
  // an absolute path as an option.
  xt::RunResult r = xt::run("cd " + xt::quote(dir) + " && " + cmd + " 2>&1");
  return r.status == 0 ? std::string() : "failed: " + cmd + "\n" + r.out;
}


std::string copier() { return xt::tool_path("xol-copy"); }

// The import library of the kernel32 entry points the freestanding
// programs call.
std::string make_kernel32(const std::string &dir, bool x64) {
  const char *def = x64 ? "LIBRARY kernel32.dll\nEXPORTS\nGetStdHandle\nWriteFile\nExitProcess\n"
                        : "LIBRARY kernel32.dll\nEXPORTS\nGetStdHandle@4\nWriteFile@20\n"
                          "ExitProcess@4\n";
  xt::write_file(dir + "/k32.def", def);
  return sh(dir, std::string("llvm-dlltool -k -m ") + (x64 ? "i386:x86-64" : "i386") +
                     " -d k32.def -l k32.lib");
}

std::string link_exe(const std::string &dir, const std::string &objs, const std::string &out,
                     bool x64) {
  return sh(dir, std::string("lld-link -entry:start -subsystem:console -nodefaultlib -machine:") +
                     (x64 ? "x64 " : "x86 ") + objs + " k32.lib -out:" + out);
}

uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// The image checksum by the published rule: 16-bit one's-complement-style
// sum of the file with the field zeroed, plus the file's length.
uint32_t pe_checksum(std::vector<uint8_t> b) {
  size_t field = le32(b, 0x3c) + 0x58;
  for (int i = 0; i < 4; i++)
    b[field + i] = 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    sum += b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint32_t>((sum & 0xffff) + b.size());
}
uint32_t stored_checksum(const std::vector<uint8_t> &b) { return le32(b, le32(b, 0x3c) + 0x58); }

/* ------------------------------------------------------------------ */
/* New objects.                                                        */

struct NewObject {
  const char *target;
  bool x64;
};

// An assembler's view of the symbol table: native records with aux
// entries, made on the output descriptor.
asymbol *native_symbol(xol *d, const char *name, asection *sec, uint32_t flags,
                       uint8_t sclass, unsigned naux) {
  asymbol *s = d->target->new_symbol(d);
  coff_symbol *cs = reinterpret_cast<coff_symbol *>(s);
  cs->native = static_cast<coff_symtab_entry *>(
      xol_zalloc(d, (naux + 1) * sizeof(coff_symtab_entry)));
  cs->native->is_symbol = 1;
  cs->native->u.sym.storage_class = sclass;
  cs->native->u.sym.aux_count = static_cast<uint8_t>(naux);
  s->name = name;
  s->section = sec;
  s->flags = flags;
  return s;
}

asymbol *plain_symbol(xol *d, const char *name, asection *sec, xol_vma value, uint32_t flags) {
  asymbol *s = d->target->new_symbol(d);
  s->name = name;
  s->section = sec;
  s->value = value;
  s->flags = flags;
  return s;
}

asection *section(xol *d, const char *name, uint32_t flags, const std::vector<uint8_t> &bytes,
                  unsigned align, uint64_t size = 0) {
  asection *s = xol_make_section_anyway_with_flags(d, name, flags);
  EXPECT_NE(s, nullptr);
  EXPECT_TRUE(xol_set_section_size(s, bytes.empty() ? size : bytes.size()));
  s->align_power = align;
  return s;
}

const char kLongFile[] = "a_source_file_name_longer_than_one_record.c";

// Writes an object whose entry point loads a word of .data through a
// relocation and passes it to ExitProcess: the program exits with 42.
::testing::AssertionResult write_new_object(const NewObject &c, const std::string &out) {
  xol *d = xol_openw(out.c_str(), c.target);
  if (!d || !xol_set_format(d, xol_object) ||
      !d->target->set_machine(d, xol_arch_i386, c.x64 ? 8 : 0))
    return ::testing::AssertionFailure() << "open: " << xol_errmsg(xol_get_error());
  const char *u = c.x64 ? "" : "_";
  std::vector<uint8_t> code =
      c.x64 ? std::vector<uint8_t>{0x48, 0x83, 0xec, 0x28, 0x8b, 0x0d, 0, 0, 0, 0,
                                   0xff, 0x15, 0, 0, 0, 0, 0xcc}
            : std::vector<uint8_t>{0xa1, 0, 0, 0, 0, 0x50, 0xff, 0x15, 0, 0, 0, 0, 0xcc};
  std::vector<uint8_t> data(c.x64 ? 16 : 8, 0);
  data[0] = 42;
  std::vector<uint8_t> ro = {'r', 'e', 'a', 'd', ' ', 'o', 'n', 'l', 'y', 0};
  asection *text = section(d, ".text", SF_ALLOC | SF_LOAD | SF_CODE | SF_READONLY |
                                           SF_HAS_CONTENTS | SF_RELOC, code, 4);
  asection *dsec =
      section(d, ".data", SF_ALLOC | SF_LOAD | SF_DATA | SF_HAS_CONTENTS | SF_RELOC, data, 3);
  asection *bss = section(d, ".bss", SF_ALLOC, {}, 2, 32);
  asection *rdata = section(d, ".rdata$a_long_section_name",
                            SF_ALLOC | SF_LOAD | SF_DATA | SF_READONLY | SF_HAS_CONTENTS, ro, 0);
  auto name = [d](const std::string &n) {
    char *p = static_cast<char *>(xol_alloc(d, n.size() + 1));
    memcpy(p, n.c_str(), n.size() + 1);
    return p;
  };
  std::vector<asymbol *> syms;
  // A file symbol whose name is spread over three aux records.
  syms.push_back(native_symbol(d, kLongFile, xol_abs_section_ptr, SYF_DEBUGGING, C_FILE, 3));
  // The safe-exception-handler mark that lld-link wants of i386 objects.
  syms.push_back(plain_symbol(d, "@feat.00", xol_abs_section_ptr, c.x64 ? 0 : 1, SYF_LOCAL));
  // The section symbol of .text with its section aux record.
  asymbol *tsym = native_symbol(d, ".text", text, SYF_LOCAL, C_STAT, 1);
  coff_symbol *tcs = reinterpret_cast<coff_symbol *>(tsym);
  tcs->native[1].u.aux.section.length = code.size();
  tcs->native[1].u.aux.section.reloc_count = 2;
  syms.push_back(tsym);
  syms.push_back(plain_symbol(d, name(std::string(u) + "start"), text, 0,
                              SYF_GLOBAL | SYF_FUNCTION));
  syms.push_back(plain_symbol(d, name(std::string(u) + "value"), dsec, 0, SYF_LOCAL));
  syms.push_back(plain_symbol(d, c.x64 ? "__imp_ExitProcess" : "__imp__ExitProcess@4",
                              xol_und_section_ptr, 0, 0));
  syms.push_back(plain_symbol(d, name(std::string(u) + "a_symbol_name_longer_than_eight"),
                              rdata, 2, SYF_GLOBAL));
  syms.push_back(plain_symbol(d, "zeroes", bss, 8, SYF_GLOBAL));
  // A symbol without a name is written as "strange".
  syms.push_back(plain_symbol(d, nullptr, text, 4, SYF_LOCAL));

  const xol_reloc_howto *word = xol_reloc_type_lookup(d, c.x64 ? XOL_RELOC_32_PCREL : XOL_RELOC_32);
  const xol_reloc_howto *addr = xol_reloc_type_lookup(d, c.x64 ? XOL_RELOC_64 : XOL_RELOC_32);
  if (!word || !addr)
    return ::testing::AssertionFailure() << "no relocation kinds";
  std::vector<xol_reloc_entry> trel = {{&syms[4], uint64_t(c.x64 ? 6 : 1), 0, word},
                                       {&syms[5], uint64_t(c.x64 ? 12 : 8), 0, word}};
  std::vector<xol_reloc_entry> drel = {{&syms[3], uint64_t(c.x64 ? 8 : 4), 0, addr}};
  std::vector<xol_reloc_entry *> tp = {&trel[0], &trel[1]}, dp = {&drel[0]};
  d->target->store_relocs(d, text, tp.data(), 2);
  d->target->store_relocs(d, dsec, dp.data(), 1);
  if (!xol_set_symtab(d, syms.data(), static_cast<unsigned>(syms.size())) ||
      !xol_set_section_contents(d, text, code.data(), 0, code.size()) ||
      !xol_set_section_contents(d, dsec, data.data(), 0, data.size()) ||
      !xol_set_section_contents(d, rdata, ro.data(), 0, ro.size()))
    return ::testing::AssertionFailure() << "set: " << xol_errmsg(xol_get_error());
  if (!xol_close(d))
    return ::testing::AssertionFailure() << "close: " << xol_errmsg(xol_get_error());
  return ::testing::AssertionSuccess();
}

class NewObjects : public ::testing::TestWithParam<NewObject> {};

TEST_P(NewObjects, ReadBackAsWrittenAndLink) {
  const NewObject &c = GetParam();
  xt::TempDir dir;
  ASSERT_TRUE(write_new_object(c, dir.file("new.o")));
  const std::string u = c.x64 ? "" : "_";

  // Sections: names (the long one through the string table), sizes with
  // the alignment padding, relocation counts, characteristics.
  std::vector<Block> secs = readobj_blocks("--sections", dir.file("new.o"), "Section");
  ASSERT_EQ(secs.size(), 4u);
  EXPECT_EQ(secs[0]["Name"], ".text (2E 74 65 78 74 00 00 00)");
  EXPECT_EQ(number(secs[0]["RawDataSize"]), c.x64 ? 32 : 16);  // 17 or 13 bytes, 16-aligned
  EXPECT_EQ(number(secs[0]["RelocationCount"]), 2);
  EXPECT_EQ(paren_number(secs[0]["Characteristics"]), 0x60500020);
  EXPECT_EQ(paren_number(secs[1]["Characteristics"]), 0xC0400040);
  EXPECT_EQ(number(secs[1]["RelocationCount"]), 1);
  EXPECT_EQ(secs[2]["Name"], ".bss (2E 62 73 73 00 00 00 00)");
  EXPECT_EQ(number(secs[2]["RawDataSize"]), 32);
  EXPECT_EQ(number(secs[2]["PointerToRawData"]), 0);
  EXPECT_EQ(paren_number(secs[2]["Characteristics"]), 0xC0300080);
  EXPECT_EQ(secs[3]["Name"], ".rdata$a_long_section_name (2F 34 00 00 00 00 00 00)");
  EXPECT_EQ(paren_number(secs[3]["Characteristics"]), 0x40100040);

  // Symbols in the writer's order: locals and functions, then the other
  // globals, then the undefined ones.
  std::vector<Block> syms = readobj_blocks("--symbols", dir.file("new.o"), "Symbol");
  std::vector<std::string> names;
  for (Block &b : syms)
    names.push_back(b["Name"]);
  std::vector<std::string> want = {".file", "@feat.00", ".text", u + "start", u + "value", "strange",
                                   u + "a_symbol_name_longer_than_eight", "zeroes",
                                   c.x64 ? "__imp_ExitProcess" : "__imp__ExitProcess@4"};
  EXPECT_EQ(names, want);
  ASSERT_EQ(syms.size(), want.size());
  EXPECT_EQ(syms[0]["FileName"], kLongFile);
  EXPECT_EQ(number(syms[0]["AuxSymbolCount"]), 3);
  EXPECT_EQ(syms[0]["StorageClass"], "File (0x67)");
  EXPECT_EQ(syms[2]["StorageClass"], "Static (0x3)");
  EXPECT_EQ(number(syms[2]["Length"]), static_cast<long long>(c.x64 ? 17 : 13));
  EXPECT_EQ(number(syms[2]["RelocationCount"]), 2);
  EXPECT_EQ(syms[3]["StorageClass"], "External (0x2)");
  EXPECT_EQ(syms[3]["Section"], ".text (1)");
  EXPECT_EQ(syms[4]["StorageClass"], "Static (0x3)");
  EXPECT_EQ(syms[4]["Section"], ".data (2)");
  EXPECT_EQ(number(syms[5]["Value"]), 4);
  EXPECT_EQ(number(syms[6]["Value"]), 2);
  EXPECT_EQ(syms[6]["Section"], ".rdata$a_long_section_name (4)");
  EXPECT_EQ(syms[7]["Section"], ".bss (3)");
  EXPECT_EQ(syms[8]["Section"], "IMAGE_SYM_UNDEFINED (0)");

  // In the file's order.
  xt::RunResult nm = xt::run("llvm-nm -p " + xt::quote(dir.file("new.o")));
  EXPECT_EQ(nm.out, std::string(c.x64 ? "00000000" : "00000001") + " a @feat.00\n" + "00000000 T " + u + "start\n" + "00000000 d " + u + "value\n" +
                        "00000004 t strange\n" + "00000002 R " + u +
                        "a_symbol_name_longer_than_eight\n" + "00000008 B zeroes\n" +
                        "         U " + (c.x64 ? "__imp_ExitProcess" : "__imp__ExitProcess@4") +
                        "\n");

  // Relocations name the symbols they were given.
  xt::RunResult rel = xt::run("llvm-readobj --relocations " + xt::quote(dir.file("new.o")));
  if (c.x64) {
    EXPECT_NE(rel.out.find("0x6 IMAGE_REL_AMD64_REL32 value (8)"), std::string::npos) << rel.out;
    EXPECT_NE(rel.out.find("0xC IMAGE_REL_AMD64_REL32 __imp_ExitProcess (12)"), std::string::npos);
    EXPECT_NE(rel.out.find("0x8 IMAGE_REL_AMD64_ADDR64 start (7)"), std::string::npos);
  } else {
    EXPECT_NE(rel.out.find("0x1 IMAGE_REL_I386_DIR32 _value (8)"), std::string::npos) << rel.out;
    EXPECT_NE(rel.out.find("0x8 IMAGE_REL_I386_DIR32 __imp__ExitProcess@4 (12)"),
              std::string::npos);
    EXPECT_NE(rel.out.find("0x4 IMAGE_REL_I386_DIR32 _start (7)"), std::string::npos);
  }

  // lld-link links it; the x86-64 program runs and exits with the word the
  // relocations reached.
  ASSERT_EQ(make_kernel32(dir.path(), c.x64), "");
  ASSERT_EQ(link_exe(dir.path(), "new.o", "new.exe", c.x64), "");
  if (c.x64)
    EXPECT_EQ(run_image(dir.path(), "new.exe").status, 42);
  else
    EXPECT_NE(xt::run("llvm-objdump -d " + xt::quote(dir.file("new.exe"))).out.find("movl"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Targets, NewObjects,
                         ::testing::Values(NewObject{"pe-x86-64", true},
                                           NewObject{"pe-i386", false}),
                         [](const auto &info) { return std::string(info.param.x64 ? "x64" : "x86"); });


/* ------------------------------------------------------------------ */
/* Copies of clang objects.                                            */

const char kProgramMain[] = R"(typedef void *HANDLE;
extern "C" {
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long);
__declspec(dllimport) int __stdcall WriteFile(HANDLE, const void *, unsigned long, unsigned long *,
                                              void *);
__declspec(dllimport) void __stdcall ExitProcess(unsigned);
}
template <int N> struct Counter { static int bump(int v) { return v * N + 1; } };
void say(const char *s);
int other_unit(int);
static int table_entry_one(int v) { return Counter<3>::bump(v); }
static int table_entry_two(int v) { return Counter<5>::bump(v) + 2; }
static int (*const table[])(int) = {table_entry_one, table_entry_two};
int a_function_with_a_rather_long_name(int v) {
  switch (v & 7) {
  case 0: return v + 11; case 1: return v * 13; case 2: return v - 17;
  case 3: return v ^ 19; case 4: return v + 23; case 5: return v * 29;
  default: return v;
  }
}
static void put_number(int v) {
  char buf[16]; int i = 15; buf[i] = 0;
  if (v == 0) buf[--i] = '0';
  while (v) { buf[--i] = char('0' + v % 10); v /= 10; }
  say(buf + i);
}
void say(const char *s) {
  unsigned long n, len = 0;
  while (s[len]) len++;
  WriteFile(GetStdHandle((unsigned long)-11), s, len, &n, 0);
}
extern "C" void start() {
  int total = 0;
  for (int i = 0; i < 8; i++) total += table[i & 1](i) + a_function_with_a_rather_long_name(i);
  say("total "); put_number(total); say("\n");
  say("other "); put_number(other_unit(7)); say("\n");
  ExitProcess(total & 0x7f);
}
)";

// The same template instances as the main unit: COMDAT sections that the
// link keeps once, with their associative unwind sections.
const char kProgramOther[] = R"(template <int N> struct Counter { static int bump(int v) { return v * N + 1; } };
static int data_word = 40;
int other_unit(int v) { return Counter<3>::bump(v) + Counter<7>::bump(v) + data_word; }
)";

// "Key: value" lines of llvm-readobj's view, numbers in parentheses that
// are symbol indexes dropped (the writer renumbers symbols).
std::vector<std::string> view_lines(const std::string &args, const std::string &file) {
  xt::RunResult r = xt::run("llvm-readobj " + args + " " + xt::quote(file));
  std::vector<std::string> out;
  for (std::string line : xt::split_lines(r.out)) {
    if (line.rfind("File: ", 0) == 0)
      continue;
    out.push_back(line);
  }
  return out;
}

// The bytes of every section, in section order, as llvm-objdump -s shows
// them.
std::vector<std::vector<uint8_t>> section_bytes(const std::string &file) {
  xt::RunResult r = xt::run("llvm-objdump -s " + xt::quote(file));
  std::vector<std::vector<uint8_t>> out;
  for (const std::string &line : xt::split_lines(r.out)) {
    if (line.rfind("Contents of section ", 0) == 0) {
      out.emplace_back();
      continue;
    }
    if (out.empty() || line.size() < 2 || line[0] != ' ')
      continue;
    // " 0000 xxxxxxxx xxxxxxxx xxxxxxxx xxxxxxxx  ascii"
    size_t pos = line.find(' ', 1);
    for (int g = 0; g < 4 && pos != std::string::npos; g++) {
      size_t at = pos + 1;
      size_t end = line.find(' ', at);
      std::string hex = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (hex.empty() || hex.size() % 2 ||
          hex.find_first_not_of("0123456789abcdef") != std::string::npos)
        break;
      for (size_t k = 0; k < hex.size(); k += 2)
        out.back().push_back(static_cast<uint8_t>(std::stoi(hex.substr(k, 2), nullptr, 16)));
      pos = end;
    }
  }
  return out;
}

// A section name as llvm-readobj gives it, without the header's bytes
// (the writer places long names in the string table its own way).
std::string bare_name(const std::string &v) { return v.substr(0, v.find(" (")); }

std::string strip_index(std::string v) {
  size_t open = v.rfind(" (");
  if (open != std::string::npos && v.back() == ')' &&
      v.find_first_not_of("0123456789", open + 2) == v.size() - 1)
    v.erase(open);
  return v;
}

// The symbols as "name|value|section|class|type|aux...", sorted: the
// writer orders them its own way.
std::vector<std::string> symbol_rows(const std::string &file) {
  std::vector<std::string> rows;
  for (Block &b : readobj_blocks("--symbols", file, "Symbol")) {
    std::string row;
    for (auto &[k, v] : b)
      row += k + "=" + strip_index(v) + "|";
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<std::string> reloc_rows(const std::string &file) {
  std::vector<std::string> rows;
  for (const std::string &line : view_lines("--relocations", file))
    rows.push_back(strip_index(line));
  return rows;
}

struct Triple {
  const char *triple;
  bool x64;
};

class CopiedObjects : public ::testing::TestWithParam<Triple> {};

TEST_P(CopiedObjects, ReadLikeTheOriginalLinkAndRun) {
  const Triple &t = GetParam();
  xt::TempDir dir;
  xt::write_file(dir.file("p1.cpp"), kProgramMain);
  xt::write_file(dir.file("p2.cpp"), kProgramOther);
  const std::string flags = std::string("--target=") + t.triple +
                            " -c -O1 -ffunction-sections -fno-exceptions -fno-rtti ";
  for (const char *u : {"p1", "p2"}) {
    ASSERT_EQ(sh(dir.path(), "clang++ " + flags + u + ".cpp -o " + u + ".o"), "");
    ASSERT_EQ(sh(dir.path(), xt::quote(copier()) + " " + u + ".o c" + u + ".o"), "");
    SCOPED_TRACE(u);
    std::string orig = dir.file(std::string(u) + ".o"), copy = dir.file(std::string("c") + u + ".o");
    // Sections: names, characteristics (COMDAT marks included) and
    // relocation counts as they were; sizes grow only by the padding to
    // the section's alignment, and the contents are the original's.
    std::vector<Block> a = readobj_blocks("--sections", orig, "Section");
    std::vector<Block> b = readobj_blocks("--sections", copy, "Section");
    ASSERT_EQ(a.size(), b.size());
    std::vector<std::vector<uint8_t>> abytes = section_bytes(orig), bbytes = section_bytes(copy);
    ASSERT_EQ(abytes.size(), bbytes.size());
    for (size_t i = 0; i < a.size(); i++) {
      SCOPED_TRACE(a[i]["Name"]);
      EXPECT_EQ(bare_name(a[i]["Name"]), bare_name(b[i]["Name"]));
      EXPECT_EQ(a[i]["Characteristics"], b[i]["Characteristics"]);
      EXPECT_EQ(a[i]["RelocationCount"], b[i]["RelocationCount"]);
      long long asz = number(a[i]["RawDataSize"]), bsz = number(b[i]["RawDataSize"]);
      long long align = 1LL << ((paren_number(a[i]["Characteristics"]) >> 20 & 15) - 1);
      EXPECT_EQ(bsz, (asz + align - 1) / align * align);
    }
    for (size_t i = 0; i < abytes.size(); i++) {
      std::vector<uint8_t> got = bbytes[i];
      ASSERT_GE(got.size(), abytes[i].size()) << i;
      got.resize(abytes[i].size());
      EXPECT_EQ(got, abytes[i]) << i;
    }
    EXPECT_EQ(symbol_rows(orig), symbol_rows(copy));
    EXPECT_EQ(reloc_rows(orig), reloc_rows(copy));
  }
  ASSERT_EQ(make_kernel32(dir.path(), t.x64), "");
  // The link keeps each COMDAT once, and drops exactly the unwind
  // sections it drops of the originals.
  auto link = [&](const std::string &objs, const std::string &out) {
    xt::RunResult l = xt::run("cd " + xt::quote(dir.path()) +
                              " && lld-link -verbose -entry:start -subsystem:console -nodefaultlib "
                              "-machine:" + (t.x64 ? "x64 " : "x86 ") + objs +
                              " k32.lib -out:" + out + " 2>&1");
    EXPECT_EQ(l.status, 0) << l.out;
    std::vector<std::string> dropped;
    for (const std::string &line : xt::split_lines(l.out))
      if (line.find("discarding") != std::string::npos || line.find("duplicate") != std::string::npos)
        dropped.push_back(line);
    return dropped;
  };
  EXPECT_EQ(link("cp1.o cp2.o", "copy.exe"), link("p1.o p2.o", "orig.exe"));
  if (t.x64) {
    xt::RunResult a = run_image(dir.path(), "orig.exe"), b = run_image(dir.path(), "copy.exe");
    EXPECT_EQ(a.out, "total 342\nother 112\n");
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.status, a.status);
  }
}

INSTANTIATE_TEST_SUITE_P(Triples, CopiedObjects,
                         ::testing::Values(Triple{"x86_64-pc-windows-msvc", true},
                                           Triple{"x86_64-w64-mingw32", true},
                                           Triple{"i686-pc-windows-msvc", false},
                                           Triple{"i686-w64-mingw32", false}),
                         [](const auto &info) {
                           std::string n = info.param.triple;
                           for (char &ch : n)
                             if (ch == '-')
                               ch = '_';
                           return n;
                         });

/* ------------------------------------------------------------------ */
/* Copies of lld-link images and DLLs.                                 */

const char kDllSource[] = R"(__declspec(dllexport) int exported_value = 30;
__declspec(dllexport) int exported_fn(int x) { return x * 2 + exported_value; }
)";

const char kExeSource[] = R"(typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long);
__declspec(dllimport) int __stdcall WriteFile(HANDLE, const void *, unsigned long,
                                              unsigned long *, void *);
__declspec(dllimport) void __stdcall ExitProcess(unsigned);
__declspec(dllimport) int exported_fn(int);
__declspec(dllimport) int exported_value;
static const char msg[] = "image copy runs\n";
void start(void) {
  unsigned long n;
  WriteFile(GetStdHandle((unsigned long)-11), msg, sizeof msg - 1, &n, 0);
  ExitProcess(exported_fn(6) + exported_value - 30);
}
)";

// What a copy may change in llvm-readobj's view of an image: the writer's
// own MS-DOS header and stub, linker version (2.35), file layout (header
// size, file offsets, also those in the debug directory) and the sizes it
// computes from the sections' flags, the section alignment it records in
// every section header, and the file characteristics it derives (no line
// numbers, no local symbols, no debugging information).
bool copy_may_differ(const std::string &line) {
  static const char *const keys[] = {
      "UsedBytesInTheLastPage", "FileSizeInPages", "MaximumExtraParagraphs", "InitialSP",
      "AddressOfNewExeHeader", "MajorLinkerVersion", "MinorLinkerVersion", "SizeOfHeaders",
      "PointerToRawData", "SizeOfCode", "SizeOfInitializedData", "SizeOfUninitializedData",
      "BaseOfData", "Characteristics"};
  size_t first = line.find_first_not_of(' ');
  if (first == std::string::npos)
    return false;
  std::string body = line.substr(first);
  for (const char *k : keys)
    if (body.rfind(std::string(k) + ":", 0) == 0 || body.rfind(std::string(k) + " [", 0) == 0)
      return true;
  return body.rfind("IMAGE_SCN_ALIGN_", 0) == 0 ||
         body.rfind("IMAGE_FILE_LINE_NUMS_STRIPPED", 0) == 0 ||
         body.rfind("IMAGE_FILE_LOCAL_SYMS_STRIPPED", 0) == 0 ||
         body.rfind("IMAGE_FILE_DEBUG_STRIPPED", 0) == 0;
}

std::vector<std::string> image_view(const std::string &file) {
  std::vector<std::string> out;
  for (const std::string &line :
       view_lines("--file-headers --sections --coff-imports --coff-exports "
                  "--coff-basereloc --coff-debug-directory",
                  file))
    if (!copy_may_differ(line))
      out.push_back(line);
  return out;
}

struct ImageCase {
  const char *triple;
  const char *debug;  // lld-link's debugging-information options
  bool x64;
};

class CopiedImages : public ::testing::TestWithParam<ImageCase> {};

TEST_P(CopiedImages, RunAndReadLikeTheOriginal) {
  const ImageCase &c = GetParam();
  xt::TempDir dir;
  std::string o = dir.file("orig"), k = dir.file("copy");
  mkdir(o.c_str(), 0755);
  mkdir(k.c_str(), 0755);
  xt::write_file(dir.file("dll.c"), kDllSource);
  xt::write_file(dir.file("exe.c"), kExeSource);
  ASSERT_EQ(make_kernel32(o, c.x64), "");
  const std::string cc = std::string("clang -c -g -O1 --target=") + c.triple + " ";
  const std::string m = c.x64 ? " -machine:x64 " : " -machine:x86 ";
  ASSERT_EQ(sh(o, cc + "../dll.c -o dll.o && " + cc + "../exe.c -o exe.o"), "");
  ASSERT_EQ(sh(o, "lld-link -dll -noentry -nodefaultlib" + m + c.debug +
                      " dll.o -out:lib.dll -implib:lib.lib"),
            "");
  ASSERT_EQ(sh(o, "lld-link -entry:start -subsystem:console -nodefaultlib" + m + c.debug +
                      " exe.o lib.lib k32.lib -out:prog.exe"),
            "");
  for (const char *f : {"lib.dll", "prog.exe"}) {
    SCOPED_TRACE(f);
    ASSERT_EQ(sh(dir.path(), xt::quote(copier()) + " orig/" + f + " copy/" + f), "");
    EXPECT_EQ(image_view(o + "/" + f), image_view(k + "/" + f));
    // The same symbols, in the writer's order.
    EXPECT_EQ(symbol_rows(o + "/" + f), symbol_rows(k + "/" + f));
    // The debug directory's file offsets follow the records to their new
    // places.
    std::vector<Block> dirs = readobj_blocks("--coff-debug-directory", k + "/" + f, "DebugEntry");
    std::vector<uint8_t> bytes = xt::read_bytes(k + "/" + f);
    for (Block &e : dirs) {
      if (e["Type"] != "CodeView (0x2)")
        continue;
      size_t at = static_cast<size_t>(number(e["PointerToRawData"]));
      ASSERT_LT(at + 4, bytes.size());
      EXPECT_EQ(std::string(bytes.begin() + at, bytes.begin() + at + 4), "RSDS");
    }
  }
  // The copied program runs with the copied DLL and prints what the
  // original prints.
  if (c.x64) {
    xt::RunResult a = run_image(o, "prog.exe"), b = run_image(k, "prog.exe");
    EXPECT_EQ(a.out, "image copy runs\n");
    EXPECT_EQ(a.status, 42);
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.status, a.status);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Linked, CopiedImages,
    ::testing::Values(ImageCase{"x86_64-pc-windows-msvc", "-debug", true},
                      ImageCase{"x86_64-w64-mingw32", "-lldmingw -debug:dwarf", true},
                      ImageCase{"i686-pc-windows-msvc", "-debug", false},
                      ImageCase{"i686-w64-mingw32", "-lldmingw -debug:dwarf", false}),
    [](const auto &info) {
      std::string n = info.param.triple;
      for (char &ch : n)
        if (ch == '-')
          ch = '_';
      return n;
    });

/* ------------------------------------------------------------------ */
/* Refusals and limits.                                                */

// Collects the library's messages while it lives.
struct Messages {
  static std::string &text() {
    static std::string t;
    return t;
  }
  static void handler(const char *fmt, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    text() += buf;
    text() += "\n";
  }
  xol_error_handler_type saved;
  Messages() : saved(xol_set_error_handler(handler)) { text().clear(); }
  ~Messages() { xol_set_error_handler(saved); }
};

xol *new_output(const std::string &path, const char *target) {
  xol *d = xol_openw(path.c_str(), target);
  EXPECT_NE(d, nullptr);
  EXPECT_TRUE(xol_set_format(d, xol_object));
  EXPECT_TRUE(d->target->set_machine(d, xol_arch_i386, strstr(target, "x86-64") ? 8 : 0));
  return d;
}

// An object may hold section indexes up to one below the format's bound.
TEST(CoffWriteLimits, TooManySections) {
  xt::TempDir dir;
  for (unsigned count : {32766u, 32767u}) {
    SCOPED_TRACE(count);
    xol *d = new_output(dir.file("many.o"), "pe-x86-64");
    for (unsigned i = 0; i < count; i++)
      ASSERT_NE(xol_make_section_anyway_with_flags(d, ".d", SF_ALLOC | SF_LOAD | SF_DATA), nullptr);
    Messages m;
    bool ok = xol_close(d);
    if (count == 32766) {
      EXPECT_TRUE(ok) << Messages::text();
      std::vector<Block> h = readobj_blocks("--file-headers", dir.file("many.o"), "ImageFileHeader");
      ASSERT_EQ(h.size(), 1u);
      EXPECT_EQ(number(h[0]["SectionCount"]), 32766);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(xol_get_error(), xol_error_file_too_big);
      EXPECT_NE(Messages::text().find("too many sections (32768)"), std::string::npos)
          << Messages::text();
    }
  }
}

// String-table offsets are 32-bit: a table that would pass 4 GiB is
// refused, one that just fits is not.
TEST(CoffWriteLimits, StringTableOver4GiB) {
  const std::string name = "a_name_of_twenty_two_";
  coff_write_state st;
  uint64_t off = 0;
  st.string_size = 0xffffffffu - 4 - (name.size() + 1);
  xol_set_error(xol_error_no_error);
  EXPECT_TRUE(st.add_string(name.c_str(), name.size(), &off));
  EXPECT_EQ(off, 0xffffffffu - (name.size() + 1));
  EXPECT_FALSE(st.add_string(name.c_str(), name.size(), &off));
  EXPECT_EQ(xol_get_error(), xol_error_file_too_big);
}

// Alignments past 2**13 have no encoding: outside a final link that is an
// error.
// Copies of damaged images: nothing is read or written beyond what the
// input file holds.
TEST(CoffWriteLimits, DamagedImageHeadersInACopy) {
  xt::TempDir dir;
  xt::write_file(dir.file("exe.c"), kExeSource);
  xt::write_file(dir.file("dll.c"), kDllSource);
  ASSERT_EQ(make_kernel32(dir.path(), true), "");
  ASSERT_EQ(sh(dir.path(), "clang -c -g -O1 --target=x86_64-pc-windows-msvc exe.c -o exe.o && "
                           "clang -c -O1 --target=x86_64-pc-windows-msvc dll.c -o dll.o && "
                           "lld-link -dll -noentry -nodefaultlib -machine:x64 dll.o -out:lib.dll "
                           "-implib:lib.lib && lld-link -entry:start -subsystem:console "
                           "-nodefaultlib -machine:x64 -debug exe.o lib.lib k32.lib -out:prog.exe"),
            "");
  std::vector<uint8_t> orig = xt::read_bytes(dir.file("prog.exe"));
  auto get32 = [](const std::vector<uint8_t> &b, size_t at) { return le32(b, at); };
  auto put32 = [](std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
      b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const size_t pe = get32(orig, 0x3c), opt = pe + 24;
  const size_t sections = opt + (orig[pe + 20] | orig[pe + 21] << 8);
  const unsigned nsec = orig[pe + 6] | orig[pe + 7] << 8;
  // A section that does not hold the debug directory (which is in .rdata).
  size_t data = 0;
  for (unsigned i = 0; i < nsec; i++)
    if (memcmp(&orig[sections + 40 * i], ".rdata", 6) != 0 &&
        memcmp(&orig[sections + 40 * i], ".text", 5) != 0)
      data = sections + 40 * i;
  ASSERT_NE(data, 0u);
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> patch;
    const char *message;  // null: the copy succeeds
  };
  const Case cases[] = {
      {"debug directory in a section of 1 GiB storing nothing",
       [&](std::vector<uint8_t> &b) {
         put32(b, data + 8, 0x40000200);   // VirtualSize
         put32(b, data + 16, 0);           // SizeOfRawData
         put32(b, data + 20, 0);           // PointerToRawData
         put32(b, data + 36, 0xc0000080);  // uninitialised data
         put32(b, opt + 112 + 8 * 6, get32(b, data + 12));
       },
       nullptr},
      {"file alignment that is no power of two",
       [&](std::vector<uint8_t> &b) { put32(b, opt + 36, 0x3fffffff); },
       "page size is too large (0x3fffffff)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = orig;
    c.patch(b);
    xt::write_bytes(dir.file("bad.exe"), b);
    unlink(dir.file("copy.exe").c_str());
    // The copier's own leaks on a failed write are not what is tested.
    xt::RunResult r = xt::run("cd " + xt::quote(dir.path()) + " && ASAN_OPTIONS=detect_leaks=0:" +
                              "allocator_may_return_null=1:max_allocation_size=268435456 " +
                              xt::quote(copier()) + " bad.exe copy.exe 2>&1");
    EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("memory exhausted"), std::string::npos) << r.out;
    struct stat st;
    if (stat(dir.file("copy.exe").c_str(), &st) == 0)
      EXPECT_LT(st.st_size, 1 << 20);
    if (c.message) {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
    }
  }
}

TEST(CoffWriteLimits, AlignmentNotRepresentable) {
  xt::TempDir dir;
  xol *d = new_output(dir.file("a.o"), "pe-x86-64");
  asection *s = xol_make_section_anyway_with_flags(d, ".data", SF_ALLOC | SF_LOAD | SF_DATA |
                                                                   SF_HAS_CONTENTS);
  ASSERT_TRUE(xol_set_section_size(s, 4));
  s->align_power = 14;
  Messages m;
  EXPECT_FALSE(xol_close(d));
  EXPECT_EQ(xol_get_error(), xol_error_nonrepresentable_section);
  EXPECT_NE(Messages::text().find("section .data: alignment 2**14 not representable"),
            std::string::npos)
      << Messages::text();
}

// A relocation may only name a symbol the table holds: an index equal to
// the number of entries is past the table.
TEST(CoffWriteLimits, RelocationAgainstSymbolOutsideTheTable) {
  xt::TempDir dir;
  xol *d = new_output(dir.file("r.o"), "pe-x86-64");
  asection *s = xol_make_section_anyway_with_flags(
      d, ".text", SF_ALLOC | SF_LOAD | SF_CODE | SF_HAS_CONTENTS | SF_RELOC);
  ASSERT_TRUE(xol_set_section_size(s, 8));
  asymbol *in_table = plain_symbol(d, "in_table", s, 0, SYF_GLOBAL);
  asymbol *elsewhere = plain_symbol(d, "elsewhere", s, 4, SYF_GLOBAL);
  // The index word it would carry had it been written last.
  elsewhere->backend_data = reinterpret_cast<void *>(uintptr_t(1));
  asymbol *table[] = {in_table};
  asymbol *slot[] = {elsewhere};
  xol_reloc_entry r = {&slot[0], 0, 0, xol_reloc_type_lookup(d, XOL_RELOC_32)};
  xol_reloc_entry *rp[] = {&r};
  d->target->store_relocs(d, s, rp, 1);
  ASSERT_TRUE(xol_set_symtab(d, table, 1));
  Messages m;
  EXPECT_FALSE(xol_close(d));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_NE(Messages::text().find("reloc against a non-existent symbol index: 1"),
            std::string::npos)
      << Messages::text();
}

// 70000 relocations: a first record carries the count (itself included)
// and the header the overflow mark.
TEST(CoffWriteLimits, RelocationCountOverflow) {
  xt::TempDir dir;
  xol *d = new_output(dir.file("r.o"), "pe-x86-64");
  asection *s = xol_make_section_anyway_with_flags(
      d, ".data", SF_ALLOC | SF_LOAD | SF_DATA | SF_HAS_CONTENTS | SF_RELOC);
  const unsigned n = 70000;
  ASSERT_TRUE(xol_set_section_size(s, 8 * n));
  asymbol *target = plain_symbol(d, "target", s, 0, SYF_GLOBAL);
  asymbol *table[] = {target};
  std::vector<xol_reloc_entry> rels(n);
  std::vector<xol_reloc_entry *> ptrs(n);
  for (unsigned i = 0; i < n; i++) {
    rels[i] = {&table[0], 8ull * i, 0, xol_reloc_type_lookup(d, XOL_RELOC_64)};
    ptrs[i] = &rels[i];
  }
  d->target->store_relocs(d, s, ptrs.data(), n);
  ASSERT_TRUE(xol_set_symtab(d, table, 1));
  std::vector<uint8_t> zero(8 * n, 0);
  ASSERT_TRUE(xol_set_section_contents(d, s, zero.data(), 0, zero.size()));
  ASSERT_TRUE(xol_close(d)) << xol_errmsg(xol_get_error());
  std::vector<Block> secs = readobj_blocks("--sections", dir.file("r.o"), "Section");
  ASSERT_EQ(secs.size(), 1u);
  // The header's count field holds the mark 0xffff.
  EXPECT_EQ(number(secs[0]["RelocationCount"]), 0xffff);
  EXPECT_EQ(paren_number(secs[0]["Characteristics"]) & 0x01000000, 0x01000000);
  std::vector<uint8_t> b = xt::read_bytes(dir.file("r.o"));
  size_t relptr = b[20 + 24] | b[20 + 25] << 8 | b[20 + 26] << 16 | size_t(b[20 + 27]) << 24;
  EXPECT_EQ(b[relptr] | b[relptr + 1] << 8 | b[relptr + 2] << 16, 70001);
  xt::RunResult r = xt::run("llvm-readobj --relocations " + xt::quote(dir.file("r.o")) + " | grep -c ADDR64");
  EXPECT_EQ(r.out, "70000\n");
}

/* ------------------------------------------------------------------ */
/* Section-header records and small writers.                           */

// The section-header writer: sizes by kind of file, the characteristics
// forced by name, and the line-count overflow.
TEST(CoffSectionHeaderWriter, SizesForcedFlagsAndOverflow) {
  xt::TempDir dir;
  struct Case {
    const char *target, *name;
    uint32_t characteristics;
    bool write_protected;
    uint64_t lines;
    uint32_t want_flags, want_raw, want_vsize;
    unsigned want_result;
  } cases[] = {
      {"pei-x86-64", ".data", 0xc0000040, true, 0, 0xc0000040, 0x200, 0x123, 40},
      {"pei-x86-64", ".rdata", 0xc0000040, true, 0, 0x40000040, 0x200, 0x123, 40},
      {"pei-x86-64", ".text", 0xe0000020, true, 0, 0x60000020, 0x200, 0x123, 40},
      {"pei-x86-64", ".text", 0xe0000020, false, 0, 0xe0000020, 0x200, 0x123, 40},
      {"pei-x86-64", ".bss", 0xc0000080, true, 0, 0xc0000080, 0, 0x200, 40},
      {"pe-x86-64", ".bss", 0xc0000080, true, 0, 0xc0000080, 0x200, 0, 40},
      {"pe-i386", ".text", 0x60000020, true, 70000, 0x60000020, 0x200, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.name);
    xol *d = new_output(dir.file("h.o"), c.target);
    if (!c.write_protected)
      d->file_flags &= ~XF_WRITE_PROTECTED_TEXT;
    else
      d->file_flags |= XF_WRITE_PROTECTED_TEXT;
    coff_internal_scnhdr h;
    memset(&h, 0, sizeof h);
    memcpy(h.name, c.name, strlen(c.name));
    h.virtual_size = 0x123;
    h.raw_size = 0x200;
    h.characteristics = c.characteristics;
    h.line_count = c.lines;
    unsigned char raw[40];
    Messages m;
    unsigned got = coff_backend(d)->write_section_header(d, &h, raw);
    EXPECT_EQ(got, c.want_result);
    EXPECT_EQ(xol_getl32(raw + 36), c.want_flags);
    EXPECT_EQ(xol_getl32(raw + 16), c.want_raw);
    EXPECT_EQ(xol_getl32(raw + 8), c.want_vsize);
    if (c.lines > 0xffff) {
      EXPECT_EQ(xol_getl16(raw + 34), 0xffffu);
      EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
      EXPECT_NE(Messages::text().find("line number overflow: 0x11170 > 0xffff"), std::string::npos);
    }
    xol_close(d);
  }
  // In a position-dependent executable .text's line count spills into the
  // relocation-count field.
  xol *d = new_output(dir.file("h.exe"), "pei-x86-64");
  xol_link_context info;
  memset(&info, 0, sizeof info);
  info.output_kind = XOL_OUTPUT_PDE;
  coff_private(d)->link_context = &info;
  coff_internal_scnhdr h;
  memset(&h, 0, sizeof h);
  memcpy(h.name, ".text", 5);
  h.line_count = 70000;
  unsigned char raw[40];
  EXPECT_EQ(coff_backend(d)->write_section_header(d, &h, raw), 40u);
  EXPECT_EQ(xol_getl16(raw + 34), 0x1170u);
  EXPECT_EQ(xol_getl16(raw + 32), 1u);
  coff_private(d)->link_context = nullptr;
  xol_close(d);
}

// An image written without a link and without alignments: sizes are left
// unrounded rather than divided by a zero alignment.
TEST(CoffImageWriter, NoAlignmentsNoLink) {
  xt::TempDir dir;
  xol *d = new_output(dir.file("bare.exe"), "pei-x86-64");
  asection *s = xol_make_section_anyway_with_flags(
      d, ".text", SF_ALLOC | SF_LOAD | SF_CODE | SF_READONLY | SF_HAS_CONTENTS);
  ASSERT_TRUE(xol_set_section_size(s, 3));
  s->vma = 0x1000;
  ASSERT_TRUE(xol_set_start_address(d, 0x1000));
  const uint8_t ret[3] = {0x31, 0xc0, 0xc3};
  ASSERT_TRUE(xol_set_section_contents(d, s, ret, 0, 3));
  ASSERT_TRUE(xol_close(d)) << xol_errmsg(xol_get_error());
  std::vector<Block> oh = readobj_blocks("--file-headers", dir.file("bare.exe"), "ImageOptionalHeader");
  ASSERT_EQ(oh.size(), 1u);
  EXPECT_EQ(number(oh[0]["AddressOfEntryPoint"]), 0x1000);
  EXPECT_EQ(number(oh[0]["SizeOfCode"]), 0x200);  // the page size of 512
  // Section alignment 0: no demand paging, contents right after the
  // headers (152 + 240 + 40 bytes).
  EXPECT_EQ(number(oh[0]["SizeOfHeaders"]), 432);
  std::vector<Block> fh = readobj_blocks("--file-headers", dir.file("bare.exe"), "ImageFileHeader");
  ASSERT_EQ(fh.size(), 1u);
  EXPECT_EQ(fh[0]["TimeDateStamp"], "1970-01-01 00:00:00 (0x0)");
  EXPECT_EQ(pe_checksum(xt::read_bytes(dir.file("bare.exe"))), stored_checksum(xt::read_bytes(dir.file("bare.exe"))));
}

// .lib records: each starts with its length in words; the count stays
// inside the bytes written, also when the last record claims more.
TEST(CoffObjectWriter, LibRecordsCountedWithinTheBytes) {
  xt::TempDir dir;
  struct Case {
    std::vector<uint8_t> bytes;
    unsigned records;
  } cases[] = {
      {{3, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 0, 0, 0, 7, 7, 7, 7}, 2},
      {{1, 0, 0, 0, 0xff, 0xff}, 1},  // two bytes too few for a length
      {{9, 0, 0, 0, 1, 1, 1, 1}, 1},  // longer than the bytes
  };
  for (const Case &c : cases) {
    xol *d = new_output(dir.file("lib.o"), "pe-i386");
    asection *s = xol_make_section_anyway_with_flags(d, ".lib", SF_HAS_CONTENTS);
    ASSERT_TRUE(xol_set_section_size(s, c.bytes.size()));
    // A heap block of exactly the record bytes, so that a read past them
    // is caught.
    std::unique_ptr<uint8_t[]> heap(new uint8_t[c.bytes.size()]);
    memcpy(heap.get(), c.bytes.data(), c.bytes.size());
    Messages m;
    xol_assert_handler_type old = xol_set_assert_handler([](const char *, const char *, const char *, int) {});
    ASSERT_TRUE(xol_set_section_contents(d, s, heap.get(), 0, c.bytes.size()));
    xol_set_assert_handler(old);
    EXPECT_EQ(s->lma, c.records);
    ASSERT_TRUE(xol_close(d));
  }
}

// The 16-bit relaxation entries are filled in every PE/COFF back end and
// stop the program with an internal-error report naming the routine.
TEST(CoffWrite, Reloc16EntriesAbortAsInternalErrors) {
  for (const xol_target *t : {&i386_pe_vec, &x86_64_pe_vec, &i386_pe_big_vec, &x86_64_pe_big_vec,
                              &i386_pei_vec, &x86_64_pei_vec}) {
    SCOPED_TRACE(t->target_name);
    const coff_backend_table *be = static_cast<const coff_backend_table *>(t->backend_table);
    EXPECT_EQ(be->reloc16_estimate, &dummy_reloc16_estimate);
    EXPECT_EQ(be->reloc16_extra_cases, &dummy_reloc16_extra_cases);
  }
  EXPECT_DEATH(dummy_reloc16_estimate(),
               "internal error, aborting at coffcode:5219 in dummy_reloc16_estimate");
  EXPECT_DEATH(dummy_reloc16_extra_cases(),
               "internal error, aborting at coffcode:5240 in dummy_reloc16_extra_cases");
}

}  // namespace
