// VxWorks i386 links: the unloaded PLT relocation records of a
// position-dependent program, the dynamic tags of the TLS sections, and
// the GOTT symbols, as llvm-readelf reads them; plain i386 links get none
// of these.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/xol_util.h"
#include "elflink/elf-link.h"
#include "link_test_util.h"

namespace {

const char *const kCaller =
    "  .text\n  .globl _start\n_start:\n  call ext@PLT\n  call ext2@PLT\n"
    "  movl $__GOTT_BASE__, %eax\n  ret\n";
const char *const kTlsData = "  .section .tls_data,\"aw\"\n  .p2align 4\n  .long 1, 2, 3\n";
const char *const kTlsVars = "  .section .tls_vars,\"aw\"\n  .long 4\n";
const char *const kLib = "  .text\n  .globl ext, ext2\next: ret\next2: ret\n";
// A program's __GOTT_BASE__ comes from the loader: its links take undefined
// symbols of objects as the loader's, and export them.

xt::RunResult link(const std::string &args, const std::string &out) {
  return xt::run(xt::quote(lt::xol_link()) + " -o " + xt::quote(out) + " " + args + " 2>&1");
}

struct section_row {
  unsigned index = 0;
  std::string type;
  uint64_t addr = 0, size = 0, link = 0, info = 0, align = 0;
};

// llvm-readelf -S --wide, by section name.
std::map<std::string, section_row> sections(const std::string &file) {
  std::map<std::string, section_row> out;
  std::regex row(R"(\[ *(\d+)\] (\S+) +(\S+) +([0-9a-f]+) [0-9a-f]+ ([0-9a-f]+) [0-9a-f]+ +([A-Za-z]*) +(\d+) +(\d+) +(\d+))");
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -S --wide " + xt::quote(file)).out)) {
    std::smatch m;
    if (!std::regex_search(line, m, row))
      continue;
    section_row r;
    r.index = static_cast<unsigned>(std::stoul(m[1]));
    r.type = m[3];
    r.addr = std::stoull(m[4], nullptr, 16);
    r.size = std::stoull(m[5], nullptr, 16);
    r.link = std::stoull(m[7]);
    r.info = std::stoull(m[8]);
    r.align = std::stoull(m[9]);
    out[m[2]] = r;
  }
  return out;
}

// The values of the .dynamic entries of llvm-readelf -d, by tag.
std::map<uint64_t, uint64_t> dynamic_tags(const std::string &file) {
  std::map<uint64_t, uint64_t> out;
  std::regex row(R"(^ *0x([0-9a-f]+) \(.*\) +(0x[0-9a-f]+|\d+))");
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -d " + xt::quote(file)).out)) {
    std::smatch m;
    if (std::regex_search(line, m, row))
      out[std::stoull(m[1], nullptr, 16)] = std::stoull(m[2], nullptr, 0);
  }
  return out;
}

// "binding" of NAME in the symbol table TABLE (".symtab" or ".dynsym").
std::string binding_of(const std::string &file, const std::string &table, const std::string &name) {
  std::string out = xt::run("llvm-readelf " + std::string(table == ".dynsym" ? "--dyn-syms" : "--syms") +
                            " " + xt::quote(file)).out;
  bool in_table = false;
  for (const std::string &line : xt::split_lines(out)) {
    if (line.find("Symbol table '") != std::string::npos)
      in_table = line.find("'" + table + "'") != std::string::npos;
    std::istringstream in(line);
    std::string num, value, size, type, bind, vis, ndx, n;
    if (in_table && (in >> num >> value >> size >> type >> bind >> vis >> ndx >> n) && n == name)
      return type + " " + bind + " " + ndx;
  }
  return "";
}

class VxWorksLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xt::tool_present("llvm-readelf"));
    caller = dir.file("c.o");
    tls = dir.file("t.o");
    ASSERT_TRUE(xt::compile(kCaller, "c.s", "-m32 -c", caller, dir));
    ASSERT_TRUE(xt::compile(std::string(kTlsData) + kTlsVars, "t.s", "-m32 -c", tls, dir));
    ASSERT_TRUE(xt::compile(kLib, "l.s", "-m32 -c", dir.file("l.o"), dir));
    lib = dir.file("libl.so");
    xt::RunResult r = link("--oformat elf32-i386-vxworks -shared " + dir.file("l.o"), lib);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  xt::TempDir dir;
  std::string caller, tls, lib;
};

// A position-dependent program: .rel.plt.unloaded names .symtab and .plt,
// and holds two records for PLT0's GOT operands and two per entry, its GOT
// slot operand against _GLOBAL_OFFSET_TABLE_ and its slot (the JUMP_SLOT
// place) against _PROCEDURE_LINKAGE_TABLE_.
TEST_F(VxWorksLink, ProgramHasUnloadedPltRecords) {
  std::string exe = dir.file("vx.out");
  xt::RunResult r = link("--oformat elf32-i386-vxworks --dynamic-linker /lib/ld-linux.so.2 "
       "--unresolved-symbols=ignore-in-object-files " +
                             caller + " " + lib,
                         exe);
  ASSERT_EQ(r.status, 0) << r.out;
  std::map<std::string, section_row> s = sections(exe);
  ASSERT_TRUE(s.count(".rel.plt.unloaded") && s.count(".plt") && s.count(".symtab"));
  const section_row &u = s[".rel.plt.unloaded"];
  EXPECT_EQ(u.type, "REL");
  EXPECT_EQ(u.link, s[".symtab"].index);
  EXPECT_EQ(u.info, s[".plt"].index);
  EXPECT_EQ(u.size, 6u * 8);

  // Records of each relocation section, in order: "offset type symbol".
  std::map<std::string, std::vector<std::string>> recs;
  std::string current;
  std::regex head(R"(Relocation section '(\S+)')"),
      row(R"(^([0-9a-f]{8}) +[0-9a-f]{8} (R_386_\w+) +[0-9a-f]{8} +(\S+))");
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -r " + exe).out)) {
    std::smatch m;
    if (std::regex_search(line, m, head))
      current = m[1];
    else if (std::regex_search(line, m, row))
      recs[current].push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
  }
  ASSERT_EQ(recs[".rel.plt"].size(), 2u);
  auto hex = [](uint64_t v) {
    char b[16];
    snprintf(b, sizeof b, "%08llx", static_cast<unsigned long long>(v));
    return std::string(b);
  };
  uint64_t plt = s[".plt"].addr;
  std::vector<std::string> want = {hex(plt + 2) + " R_386_32 _GLOBAL_OFFSET_TABLE_",
                                   hex(plt + 8) + " R_386_32 _GLOBAL_OFFSET_TABLE_"};
  for (int k = 0; k < 2; k++) {
    want.push_back(hex(plt + 16 * (k + 1) + 2) + " R_386_32 _GLOBAL_OFFSET_TABLE_");
    want.push_back(recs[".rel.plt"][static_cast<size_t>(k)].substr(0, 8) +
                   " R_386_32 _PROCEDURE_LINKAGE_TABLE_");
  }
  EXPECT_EQ(recs[".rel.plt.unloaded"], want);

  // Both linkage symbols are written; the GOT one is also dynamic.
  EXPECT_EQ(binding_of(exe, ".symtab", "_PROCEDURE_LINKAGE_TABLE_").substr(0, 4), "FUNC");
  EXPECT_NE(binding_of(exe, ".dynsym", "_GLOBAL_OFFSET_TABLE_"), "");

  // A plain i386 program (with a plain library: the VxWorks one refers to
  // _GLOBAL_OFFSET_TABLE_, which a plain program keeps hidden) has no such
  // records.
  std::string plain = dir.file("plain.out"), plain_lib = dir.file("libp.so");
  r = link("-shared " + dir.file("l.o"), plain_lib);
  ASSERT_EQ(r.status, 0) << r.out;
  r = link("--dynamic-linker /lib/ld-linux.so.2 --unresolved-symbols=ignore-in-object-files " +
               caller + " " + plain_lib,
           plain);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(sections(plain).count(".rel.plt.unloaded"), 0u);
}

// Position-independent output has no unloaded records, and its weak
// undefined GOTT symbol is written to .symtab as global.
TEST_F(VxWorksLink, SharedObjectGottSymbols) {
  struct row {
    const char *title, *args, *dynsym, *symtab;
  } rows[] = {
      {"VxWorks shared object", "--oformat elf32-i386-vxworks -shared", "NOTYPE WEAK UND",
       "NOTYPE GLOBAL UND"},
      {"VxWorks program", "--oformat elf32-i386-vxworks --dynamic-linker /lib/ld-linux.so.2 "
       "--unresolved-symbols=ignore-in-object-files --export-dynamic",
       "NOTYPE GLOBAL UND", "NOTYPE GLOBAL UND"},
      {"plain i386 shared object", "-shared", "NOTYPE GLOBAL UND", "NOTYPE GLOBAL UND"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.title);
    std::string out = dir.file("g.out");
    xt::RunResult r = link(std::string(w.args) + " " + caller + " " + lib, out);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(binding_of(out, ".dynsym", "__GOTT_BASE__"), w.dynsym);
    EXPECT_EQ(binding_of(out, ".symtab", "__GOTT_BASE__"), w.symtab);
    if (std::string(w.args).find("-shared") != std::string::npos)
      EXPECT_EQ(sections(out).count(".rel.plt.unloaded"), 0u);
  }
}

// The TLS tags give the address, size and alignment of .tls_data and the
// address and size of .tls_vars, each only when its section is linked.
TEST_F(VxWorksLink, TlsTagsDescribeTheTlsSections) {
  constexpr uint64_t DATA_START = 0x60000010, DATA_SIZE = 0x60000011, VARS_START = 0x60000012,
                     VARS_SIZE = 0x60000013, DATA_ALIGN = 0x60000015;
  ASSERT_TRUE(xt::compile(kTlsData, "d.s", "-m32 -c", dir.file("d.o"), dir));
  struct row {
    const char *title, *args, *objects;
    bool data, vars;
  } rows[] = {
      {"shared object, both sections", "--oformat elf32-i386-vxworks -shared", "t.o", true, true},
      {"program, both sections",
       "--oformat elf32-i386-vxworks --dynamic-linker /lib/ld-linux.so.2 "
       "--unresolved-symbols=ignore-in-object-files", "t.o", true, true},
      {"shared object, .tls_data only", "--oformat elf32-i386-vxworks -shared", "d.o", true,
       false},
      {"plain i386", "-shared", "t.o", false, false},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.title);
    std::string out = dir.file("tls.out");
    xt::RunResult r =
        link(std::string(w.args) + " " + caller + " " + dir.file(w.objects) + " " + lib, out);
    ASSERT_EQ(r.status, 0) << r.out;
    std::map<std::string, section_row> s = sections(out);
    std::map<uint64_t, uint64_t> d = dynamic_tags(out);
    EXPECT_EQ(d.count(DATA_START) + d.count(DATA_SIZE) + d.count(DATA_ALIGN), w.data ? 3u : 0u);
    EXPECT_EQ(d.count(VARS_START) + d.count(VARS_SIZE), w.vars ? 2u : 0u);
    EXPECT_EQ(d.count(0x60000014), 0u);
    if (w.data) {
      ASSERT_TRUE(s.count(".tls_data"));
      EXPECT_EQ(d[DATA_START], s[".tls_data"].addr);
      EXPECT_EQ(d[DATA_SIZE], s[".tls_data"].size);
      EXPECT_EQ(d[DATA_ALIGN], s[".tls_data"].align);
      EXPECT_EQ(d[DATA_ALIGN], 16u);
    }
    if (w.vars) {
      ASSERT_TRUE(s.count(".tls_vars"));
      EXPECT_EQ(d[VARS_START], s[".tls_vars"].addr);
      EXPECT_EQ(d[VARS_SIZE], s[".tls_vars"].size);
    }
  }
}

// The tag filler answers only for its five tags; the GOTT test takes the
// two names exactly.
TEST_F(VxWorksLink, HelpersAnswerForTheirOwnNames) {
  xt::File d(caller);
  ASSERT_TRUE(d);
  for (uint64_t tag : {0x60000014ull, 0x6000000full, 0x60000016ull, 0x1ull}) {
    elf_host_dyn dyn{tag, 7};
    EXPECT_FALSE(elf_vxworks_finish_dynamic_entry(d.get(), &dyn)) << std::hex << tag;
    EXPECT_EQ(dyn.value, 7u);
  }
  const std::pair<const char *, bool> names[] = {
      {"__GOTT_BASE__", true}, {"__GOTT_INDEX__", true}, {"_GOTT_BASE__", false},
      {"__GOTT_BASE__x", false}, {"___GOTT_BASE__", false}, {"", false}};
  for (const auto &[name, is_gott] : names)
    EXPECT_EQ(elf_vxworks_gott_symbol_p(d.get(), name), is_gott) << name;
}

}  // namespace
