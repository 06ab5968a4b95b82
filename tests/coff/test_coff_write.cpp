// Writing PE/COFF files through the library: new objects built section by
// section, copies of clang objects and lld-link images made with the
// xol-copy driver, and the writer's refusals.  llvm-readobj and llvm-nm
// read what was written; lld-link links it and wine runs the images.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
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

// One wine prefix for every test process: the first start in a fresh
// prefix takes seconds, so it is made once, under a lock.
std::string wine_prefix() {
  static std::string prefix = [] {
    const char *bin = getenv("XOL_BINARY_DIR");
    std::string root = std::string(bin ? bin : XOL_BINARY_DIR) + "/tests";
    mkdir(root.c_str(), 0755);
    std::string p = root + "/wine-prefix";
    int lock = open((root + "/wine-prefix.lock").c_str(), O_CREAT | O_RDWR, 0644);
    flock(lock, LOCK_EX);
    struct stat st;
    if (stat((p + "/made").c_str(), &st) != 0) {
      mkdir(p.c_str(), 0755);
      xt::run("WINEPREFIX=" + xt::quote(p) + " WINEDEBUG=-all wineboot -i >/dev/null 2>&1");
      xt::write_file(p + "/made", "ok");
    }
    flock(lock, LOCK_UN);
    close(lock);
    return p;
  }();
  return prefix;
}

// Runs IMAGE (in DIR) under wine: its exit status and standard output.
xt::RunResult run_image(const std::string &dir, const std::string &image) {
  return xt::run("cd " + xt::quote(dir) + " && WINEPREFIX=" + xt::quote(wine_prefix()) +
                 " WINEDEBUG=-all wine " + xt::quote(image) + " 2>/dev/null");
}

[[maybe_unused]] std::string copier() {
  const char *bin = getenv("XOL_BINARY_DIR");
  return std::string(bin ? bin : XOL_BINARY_DIR) + "/tests/xol-copy";
}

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

}  // namespace
