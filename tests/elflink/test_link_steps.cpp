// The steps of an ELF link as the link editor runs them: where the common
// symbols are placed, which undefined symbols of shared inputs are
// reported, what a dynamic list exports or keeps preemptible and what the
// relocation scan makes of virtual-table records, and the program
// properties a relocatable link merges, judged by llvm-readelf's reading of the output, by running it
// and by ld.lld's answer to the same link.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "link_test_util.h"

namespace {

// _start stores 1 through the address of the large common `lc', reads the
// ordinary common `c' and exits with status 0.
const char *const kCommons = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 16
    Content: "48B80000000000000000C7000100000048B800000000000000008B00B83C00000031FF0F05"
  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Relocations:
      - Offset: 2
        Symbol: lc
        Type: R_X86_64_64
      - Offset: 18
        Symbol: c
        Type: R_X86_64_64
Symbols:
  - Name: _start
    Section: .text
    Binding: STB_GLOBAL
  - Name: lc
    Type: STT_OBJECT
    Index: 0xFF02
    Value: 64
    Size: 8192
    Binding: STB_GLOBAL
  - Name: c
    Type: STT_OBJECT
    Index: SHN_COMMON
    Value: 16
    Size: 32
    Binding: STB_GLOBAL
)";

// The section name and flags of each symbol's section, by llvm-readelf.
std::map<std::string, std::string> symbol_sections(const std::string &file,
                                                   std::map<std::string, std::string> *flags) {
  std::map<std::string, std::string> by_index;
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -SW " + xt::quote(file)).out)) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(\[ *(\d+)\] (\S+) +\S+ +[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ [0-9a-f]+ +([A-Za-z]*) )"))) {
      by_index[m[1]] = m[2];
      (*flags)[m[2]] = m[3];
    }
  }
  std::map<std::string, std::string> out;
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -sW " + xt::quote(file)).out)) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(: [0-9a-f]+ +\d+ \S+ +\S+ +\S+ +(\S+) (\S+)$)")))
      out[m[2]] = by_index.count(m[1]) ? by_index[m[1]] : m[1].str();
  }
  return out;
}

// A large-model common goes to .lbss, which keeps the large flag; an
// ordinary one to .bss.
TEST(LinkSteps, LargeCommonsGoToLbss) {
  ASSERT_TRUE(xt::tool_present("yaml2obj"));
  xt::TempDir dir;
  ASSERT_TRUE(xt::yaml2obj(kCommons, dir.file("c.o")));
  std::string out = dir.file("c.out");
  xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " -static -e _start -o " + xt::quote(out) +
                            " " + xt::quote(dir.file("c.o")) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lt::run_program(out).output, "exit=0\n");
  std::map<std::string, std::string> flags;
  std::map<std::string, std::string> in = symbol_sections(out, &flags);
  EXPECT_EQ(in["lc"], ".lbss");
  EXPECT_EQ(in["c"], ".bss");
  EXPECT_EQ(flags[".lbss"], "WAl");
  EXPECT_EQ(lt::symbol_values(out)["lc"] % 64, 0u);
}

// A shared input's undefined symbol is reported only on request (ld.lld
// reports it in executables unless told not to), as an error unless
// undefined symbols are warnings.
TEST(LinkSteps, UndefinedSymbolsOfSharedInputsOnRequest) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("void missing_fn(void);\nvoid lib_fn(void) { missing_fn(); }\n", "u.c",
                          "-c -fPIC", dir.file("u.o"), dir));
  ASSERT_TRUE(xt::compile("void lib_fn(void);\nvoid _start(void) { lib_fn(); }\n", "m.c",
                          "-c -fno-pic", dir.file("m.o"), dir));
  ASSERT_EQ(lt::link_with(true, "-shared " + xt::quote(dir.file("u.o")), dir.file("libu.so")), 0);
  const std::string inputs = xt::quote(dir.file("m.o")) + " " + xt::quote(dir.file("libu.so"));
  struct row {
    const char *options;
    int status, lld_status;
    const char *says;   // what the link editor says, or "" for nothing
  } rows[] = {
      {"", 0, 1, ""},
      {"--allow-shlib-undefined", 0, 0, ""},
      {"--no-allow-shlib-undefined", 1, 1, "error: undefined symbol: missing_fn"},
      {"--no-allow-shlib-undefined --warn-unresolved-symbols", 0, 0,
       "warning: undefined symbol: missing_fn"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.options);
    std::string args = std::string(w.options) + " -e _start " + inputs;
    lt::linked ours = lt::link_saying(true, args, dir.file("m.xol"));
    EXPECT_EQ(ours.status, w.status) << ours.messages;
    if (*w.says)
      EXPECT_NE(ours.messages.find(w.says), std::string::npos) << ours.messages;
    else
      EXPECT_EQ(ours.messages, "");
    EXPECT_EQ(lt::link_with(false, args, dir.file("m.lld")), w.lld_status);
  }
}

// The symbol names of the lines of `llvm-readelf ARGS FILE' that contain
// WHAT: the last word of a symbol line, the word before "+" of a
// relocation line.
std::set<std::string> names_in(const std::string &args, const std::string &file,
                               const std::string &what) {
  std::set<std::string> out;
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf " + args + " " + xt::quote(file)).out)) {
    if (line.find(what) == std::string::npos)
      continue;
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
      words.push_back(word);
    // Relocation lines end in "NAME + ADDEND".
    size_t n = words.size();
    out.insert(n >= 3 && words[n - 2] == "+" ? words[n - 3] : words[n - 1]);
  }
  return out;
}

// With --dynamic-list, a shared object keeps only the listed functions
// preemptible (their calls from inside go through the PLT), and an
// executable exports only the listed symbols; ld.lld does the same.
TEST(LinkSteps, DynamicListChoosesThePreemptibleAndExportedSymbols) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("int f(void) { return 1; }\nint h(void) { return 2; }\n"
                          "int g(void) { return f() + h(); }\n",
                          "s.c", "-c -O0 -fPIC", dir.file("s.o"), dir));
  ASSERT_TRUE(xt::compile("int keep_me = 1;\nint other = 2;\nint _start(void) { return 0; }\n",
                          "e.c", "-c -O1 -fPIE", dir.file("e.o"), dir));
  {
    std::ofstream(dir.file("s.list")) << "{ f; };\n";
    std::ofstream(dir.file("e.list")) << "{\n  keep_me;\n};\n";
  }
  struct row {
    const char *title, *args, *object, *list, *readelf, *what;
    std::set<std::string> expected;
  } rows[] = {
      {"shared object", "-shared", "s.o", "s.list", "-r", "R_X86_64_JUMP_SLOT", {"f"}},
      {"executable", "-pie -e _start", "e.o", "e.list", "--dyn-syms", "GLOBAL", {"keep_me"}},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.title);
    std::string args = std::string(w.args) + " --dynamic-list " + xt::quote(dir.file(w.list)) +
                       " " + xt::quote(dir.file(w.object));
    lt::linked ours = lt::link_saying(true, args, dir.file("x.out"));
    ASSERT_EQ(ours.status, 0) << ours.messages;
    ASSERT_EQ(lt::link_with(false, args, dir.file("l.out")), 0);
    EXPECT_EQ(names_in(w.readelf, dir.file("x.out"), w.what), w.expected);
    EXPECT_EQ(names_in(w.readelf, dir.file("l.out"), w.what), w.expected);
  }
}

// A virtual table `vt' in .data with an inherit record (no parent) and an
// entry record for its second slot; SYMBOL names the entry record's
// symbol.
std::string vtable_object(const std::string &symbol) {
  return R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 16
    Content: "B83C00000031FF0F05"
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_WRITE, SHF_ALLOC ]
    AddressAlign: 8
    Content: "00000000000000000000000000000000"
  - Name: .rela.data
    Type: SHT_RELA
    Info: .data
    Relocations:
      - Offset: 0
        Type: 0xFA
      - Offset: 0
        Symbol: )" + symbol + R"(
        Type: 0xFB
        Addend: 8
Symbols:
  - Name: .data
    Type: STT_SECTION
    Section: .data
  - Name: _start
    Section: .text
    Binding: STB_GLOBAL
  - Name: vt
    Type: STT_OBJECT
    Section: .data
    Size: 16
    Binding: STB_GLOBAL
)";
}

// The scan enters the records (and they are freed with the link, with or
// without a collection); an entry record against a local symbol is
// corrupt.
TEST(LinkSteps, ScanRecordsVirtualTableUse) {
  ASSERT_TRUE(xt::tool_present("yaml2obj"));
  xt::TempDir dir;
  struct row {
    const char *title, *symbol, *options;
    int status;
    const char *says;
  } rows[] = {
      {"entry of vt", "vt", "", 0, ""},
      {"entry of vt, collected", "vt", "--gc-sections", 0, ""},
      {"entry of a section symbol", ".data", "", 1, "section '.data': corrupt VTENTRY entry"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.title);
    ASSERT_TRUE(xt::yaml2obj(vtable_object(w.symbol), dir.file("v.o")));
    std::string out = dir.file("v.out");
    lt::linked l = lt::link_saying(true, std::string(w.options) + " -static -e _start " +
                                             xt::quote(dir.file("v.o")),
                                   out);
    lt::no_sanitizer_report(l);
    EXPECT_EQ(l.status, w.status) << l.messages;
    if (*w.says)
      EXPECT_NE(l.messages.find(w.says), std::string::npos) << l.messages;
    else
      EXPECT_EQ(lt::run_program(out).output, "exit=0\n");
  }
}

// The property lines of `llvm-readelf -n FILE' and the number of notes.
std::string properties(const std::string &file) {
  std::string out;
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -n " + xt::quote(file)).out))
    if (line.find("Properties:") != std::string::npos ||
        line.find("NT_GNU_PROPERTY_TYPE_0") != std::string::npos)
      out += line + "\n";
  return out;
}

// A relocatable link merges the inputs' x86 feature properties into one
// note, as ld.lld does: the features all inputs have, none when one input
// lacks them.
TEST(LinkSteps, RelocatableLinkMergesProperties) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  xt::TempDir dir;
  const char *text = "int NAME(void) { return 1; }\n";
  for (const char *f : {"a", "b", "c"}) {
    std::string src = std::regex_replace(text, std::regex("NAME"), f);
    ASSERT_TRUE(xt::compile(src, std::string(f) + ".c",
                            std::string("-c -fcf-protection=") + (*f == 'b' ? "none" : "full"),
                            dir.file(std::string(f) + ".o"), dir));
  }
  struct row {
    const char *title, *inputs;
    bool noted;
  } rows[] = {
      {"both marked", "a.o c.o", true},
      {"one unmarked", "a.o b.o", false},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.title);
    std::string args = "-r";
    for (const std::string &i : xt::split_words(w.inputs))
      args += " " + xt::quote(dir.file(i));
    ASSERT_EQ(lt::link_with(true, args, dir.file("x.o")), 0);
    ASSERT_EQ(lt::link_with(false, args, dir.file("l.o")), 0);
    std::string ours = properties(dir.file("x.o"));
    EXPECT_EQ(ours, properties(dir.file("l.o")));
    EXPECT_EQ(ours.find("IBT, SHSTK") != std::string::npos, w.noted) << ours;
    EXPECT_EQ(ours.find("NT_GNU_PROPERTY_TYPE_0") != ours.rfind("NT_GNU_PROPERTY_TYPE_0"), false)
        << "one note only:\n" << ours;
  }
}

}  // namespace
