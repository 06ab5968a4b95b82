// The ELF final link through the link driver, on objects made by clang's
// assembler: relocations into discarded group copies (reported, or moved to
// the kept copy in debugging sections), sections ordered by their linked-to
// sections, .ctors run backwards in .init_array, text relocations in shared
// objects and PIEs, relocations kept in the output (--emit-relocs) as
// ld.lld keeps them, and the output section each global symbol names.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "link_test_util.h"

namespace {

struct object {
  const char *name;
  const char *source;   // assembly
};

// Assembles OBJECTS in DIR and returns their quoted paths.
std::string assemble(const xt::TempDir &dir, const std::vector<object> &objects) {
  std::string paths;
  for (const object &o : objects) {
    std::string obj = dir.file(std::string(o.name) + ".o");
    EXPECT_TRUE(xt::compile(o.source, std::string(o.name) + ".s", "-c", obj, dir)) << o.name;
    paths += " " + xt::quote(obj);
  }
  return paths;
}

xt::RunResult link(bool xol, const std::string &args, const std::string &out) {
  std::string tool = xol ? xt::quote(lt::xol_link()) : std::string("ld.lld --threads=1");
  return xt::run(tool + " " + args + " -o " + xt::quote(out) + " 2>&1; echo \"status=$?\"");
}

bool succeeded(const xt::RunResult &r) { return r.out.find("status=0") != std::string::npos; }

std::string hex_of(const std::string &file, const std::string &section) {
  std::string hex;
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -x " + section + " " +
                                                          xt::quote(file) + " 2>&1")
                                                    .out)) {
    std::vector<std::string> w = xt::split_words(line);
    if (w.size() < 2 || w[0].rfind("0x", 0) != 0)
      continue;
    for (size_t i = 1; i < w.size() && i < 5; i++)
      if (w[i].size() <= 8 && w[i].find_first_not_of("0123456789abcdef") == std::string::npos)
        hex += w[i];
  }
  return hex;
}

uint64_t symbol_value(const std::string &file, const std::string &name) {
  for (const std::string &line : xt::split_lines(xt::run("llvm-nm " + xt::quote(file)).out)) {
    std::vector<std::string> w = xt::split_words(line);
    if (w.size() == 3 && w[2] == name)
      return std::stoull(w[0], nullptr, 16);
  }
  return 0;
}

// Little-endian hex of the 8-byte value V, as llvm-readelf -x prints it.
std::string quad_hex(uint64_t v) {
  std::string s;
  char b[3];
  for (int i = 0; i < 8; i++) {
    snprintf(b, sizeof b, "%02x", static_cast<unsigned>((v >> (8 * i)) & 0xff));
    s += b;
  }
  return s;
}

#define GROUP_F ".section .text.f,\"axG\",@progbits,f,comdat\n.globl f\nf: nop\nlf: ret\n"
#define START ".globl _start\n.text\n_start: ret\n"

struct message_case {
  const char *title;
  std::vector<object> objects;
  const char *options;
  bool fails;
  const char *message;   // a part of the link's messages
};

class FinalLinkMessages : public ::testing::TestWithParam<message_case> {};

TEST_P(FinalLinkMessages, AsThePartsGiveThem) {
  const message_case &c = GetParam();
  xt::TempDir dir;
  std::string objs = assemble(dir, c.objects);
  xt::RunResult r = link(true, std::string(c.options) + objs, dir.file("out"));
  EXPECT_EQ(succeeded(r), !c.fails) << r.out;
  EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
}

const char *const kTextRel = ".text\n.globl f\nf: ret\n.globl tab\ntab: .quad ext\n";

INSTANTIATE_TEST_SUITE_P(
    Elf, FinalLinkMessages,
    ::testing::Values(
        message_case{"reference_into_a_discarded_copy",
                     {{"a", START GROUP_F}, {"b", GROUP_F ".data\n.quad lf\n"}}, "-static", true,
                     "`.text.f' referenced in section `.data' of"},
        message_case{"mixed_link_order",
                     {{"m", ".section .text.a,\"ax\",@progbits\n.globl _start\n_start: ret\n"
                            ".section .meta,\"ao\",@progbits,.text.a\n.byte 0xaa\n"
                            ".section .meta,\"a\",@progbits,unique,2\n.byte 0xcc\n"}},
                     "-static", true,
                     ".meta has both ordered [`.meta' in"},
        message_case{"ctors_not_a_multiple_of_the_address_size",
                     {{"c", ".globl _start\n.text\n_start: ret\nf1: ret\n"
                            ".section .ctors,\"aw\",@progbits\n.quad f1\n.byte 0\n"}},
                     "-static", true,
                     "size of section .ctors is not multiple of address size"},
        message_case{"text_relocation_in_a_shared_object", {{"t", kTextRel}},
                     "-shared --warn-textrel", false,
                     "warning: creating DT_TEXTREL in a shared object"},
        // (ext stays undefined in a PIE only when the link is told so.)
        message_case{"text_relocation_in_a_pie", {{"t", kTextRel}},
                     "-pie --warn-textrel --unresolved-symbols=ignore-all -e f", false,
                     "warning: creating DT_TEXTREL in a PIE"},
        message_case{"text_relocation_refused", {{"t", kTextRel}}, "-shared -z text", true,
                     "read-only segment has dynamic relocations"}),
    [](const ::testing::TestParamInfo<message_case> &i) { return std::string(i.param.title); });

// The symbol writer stops at its first failure: of many hidden references
// that nothing defines, among few other symbols, one is reported, and the
// link fails without output.
// The class letter and section that llvm-nm gives each symbol named symN.
std::map<std::string, std::string> symbol_sections(const std::string &file) {
  std::map<std::string, std::string> by_name;
  for (const std::string &line :
       xt::split_lines(xt::run("llvm-nm --format=sysv " + xt::quote(file)).out)) {
    std::vector<std::string> f;
    for (size_t at = 0, bar; at <= line.size(); at = bar + 1) {
      bar = std::min(line.find('|', at), line.size());
      std::vector<std::string> w = xt::split_words(line.substr(at, bar - at));
      f.push_back(w.empty() ? "" : w[0]);
    }
    if (f.size() == 7 && f[0].rfind("sym", 0) == 0)
      by_name[f[0]] = f[2] + " " + f[6];
  }
  return by_name;
}

TEST(FinalLink, GlobalsNameTheirOwnOutputSections) {
  // Globals of five output sections, a version script making most of them
  // local (written by the pass before the others): the symbol writer goes
  // in the table's order, so neighbours change sections often.
  xt::TempDir dir;
  const char *sections[] = {".text", ".data", ".rodata", ".bss", ".tdata"};
  std::string text, keep;
  for (int i = 0; i < 60; i++) {
    std::string n = "sym" + std::to_string(i);
    std::string sec = sections[(i * 7) % 5];
    text += "  .section " + sec + (sec == ".tdata" ? ",\"awT\"" : "") + "\n  .globl " + n +
            "\n" + n + ":\n" + (sec == ".bss" ? "  .zero 8\n" : "  .quad " + std::to_string(i) + "\n");
    if (i % 3 == 0)
      keep += n + "; ";
  }
  std::string objs = assemble(dir, {{"g", text.c_str()}});
  std::string script = dir.file("v.map");
  xt::write_file(script, "{ global: " + keep + "local: *; };\n");
  std::string args = "-shared --version-script " + xt::quote(script) + objs;
  ASSERT_TRUE(succeeded(link(true, args, dir.file("ours.so"))));
  ASSERT_TRUE(succeeded(link(false, args, dir.file("lld.so"))));
  std::map<std::string, std::string> ours = symbol_sections(dir.file("ours.so"));
  std::map<std::string, std::string> lld = symbol_sections(dir.file("lld.so"));
  EXPECT_EQ(ours.size(), 60u);
  EXPECT_EQ(ours, lld);
}

// The names and classes llvm-nm gives the symbols of FILE whose names start
// with PREFIX, sorted, with repeats.
std::vector<std::string> named_symbols(const std::string &file, const std::string &prefix) {
  std::vector<std::string> names;
  for (const std::string &line : xt::split_lines(xt::run("llvm-nm " + xt::quote(file)).out)) {
    std::vector<std::string> w = xt::split_words(line);
    if (w.size() == 3 && w[2].rfind(prefix, 0) == 0)
      names.push_back(w[2] + " " + w[1]);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FinalLink, SymbolNamesOfManyInputsAsLldNamesThem) {
  // Locals and globals by the dozen in each input: locals of one name in
  // every input, names that end others, and globals between them, so that
  // names are entered in .strtab well after their symbols are written.
  xt::TempDir dir;
  std::vector<std::string> sources;
  for (int f = 0; f < 3; f++) {
    std::string text = f == 0 ? "  .text\n  .globl _start\n_start:\n  ret\n" : "  .text\n";
    for (int i = 0; i < 40; i++) {
      std::string n = std::to_string(i);
      text += "nm_local" + n + ":\n  ret\n";             // in every input
      text += "nm_f" + std::to_string(f) + "_local" + n + ":\n  ret\n";  // ends with the next
      text += "nm_local" + n + "_" + std::to_string(f) + ":\n  ret\n";
      if (i % 4 == f)
        text += "  .globl nm_g" + n + "\nnm_g" + n + ":\n  ret\n";
    }
    text += "  .data\nnm_data" + std::to_string(f) + ":\n  .quad nm_local7\n";
    sources.push_back(text);
  }
  std::string objs = assemble(dir, {{"a", sources[0].c_str()}, {"b", sources[1].c_str()},
                                    {"c", sources[2].c_str()}});
  for (const char *mode : {"-pie", "-static"}) {
    SCOPED_TRACE(mode);
    std::string args = std::string(mode) + objs;
    ASSERT_TRUE(succeeded(link(true, args, dir.file("ours"))));
    ASSERT_TRUE(succeeded(link(false, args, dir.file("lld"))));
    std::vector<std::string> ours = named_symbols(dir.file("ours"), "nm_");
    EXPECT_EQ(ours.size(), 3u * (3 * 40 + 1) + 30);
    EXPECT_EQ(ours, named_symbols(dir.file("lld"), "nm_"));
  }
}

// The .symtab symbols of FILE whose names start with PREFIX, in their
// order: each its binding and name.
std::vector<std::string> symtab_order(const std::string &file, const std::string &prefix) {
  std::vector<std::string> out;
  bool in_symtab = false;
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -s " + xt::quote(file)).out)) {
    if (line.find("Symbol table '") != std::string::npos)
      in_symtab = line.find("'.symtab'") != std::string::npos;
    std::vector<std::string> w = xt::split_words(line);
    if (in_symtab && w.size() == 8 && w[7].rfind(prefix, 0) == 0)
      out.push_back(w[4] + " " + w[7]);
  }
  return out;
}

TEST(FinalLink, GlobalsMadeLocalComeBeforeTheGlobals) {
  // Every third global is hidden, which a shared object or an exporting
  // PIE makes local: the symbol writer's first pass writes those, its
  // second the others, in one order whether or not merged strings make the
  // final link walk the link table before it.
  xt::TempDir dir;
  std::string text = "  .text\n  .globl _start\n_start:\n  ret\n";
  for (int i = 0; i < 60; i++) {
    std::string n = "hg_" + std::to_string(i);
    text += "  .globl " + n + "\n" + (i % 3 == 0 ? "  .hidden " + n + "\n" : "") + n + ":\n  ret\n";
  }
  std::string merged = text + "  .section .rodata.str1.1,\"aMS\",@progbits,1\nhg_str:\n"
                              "  .asciz \"piece\"\n  .data\n  .quad hg_str\n";
  std::string plain = assemble(dir, {{"plain", text.c_str()}});
  std::string with_strings = assemble(dir, {{"merged", merged.c_str()}});
  for (const char *mode : {"-shared", "-pie --export-dynamic"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> orders[2];
    for (int k = 0; k < 2; k++) {
      std::string args = std::string(mode) + (k ? with_strings : plain);
      ASSERT_TRUE(succeeded(link(true, args, dir.file("ours"))));
      ASSERT_TRUE(succeeded(link(false, args, dir.file("lld"))));
      EXPECT_EQ(named_symbols(dir.file("ours"), "hg_"), named_symbols(dir.file("lld"), "hg_"));
      for (const std::string &s : symtab_order(dir.file("ours"), "hg_"))
        if (s != "LOCAL hg_str")
          orders[k].push_back(s);
      ASSERT_EQ(orders[k].size(), 60u);
      size_t locals = 0;
      while (locals < orders[k].size() && orders[k][locals].rfind("LOCAL ", 0) == 0)
        locals++;
      EXPECT_EQ(locals, 20u);
    }
    EXPECT_EQ(orders[0], orders[1]);
  }
}

TEST(FinalLink, SymbolPassStopsAtTheFirstFailure) {
  xt::TempDir dir;
  std::string text = "  .text\n  .globl _start\n_start:\n";
  for (int i = 0; i < 40; i++) {
    std::string n = std::to_string(i);
    text += "  movl nowhere" + n + "(%rip), %eax\n  .hidden nowhere" + n + "\n";
  }
  text += "  ret\n";
  std::string objs = assemble(dir, {{"u", text.c_str()}});
  xt::RunResult r = link(true, "-pie" + objs, dir.file("out"));
  EXPECT_FALSE(succeeded(r)) << r.out;
  size_t count = 0;
  for (size_t at = r.out.find("isn't defined"); at != std::string::npos;
       at = r.out.find("isn't defined", at + 1))
    count++;
  EXPECT_EQ(count, 1u) << r.out;
  EXPECT_NE(r.out.find(dir.file("out") + ": hidden symbol `nowhere"), std::string::npos) << r.out;
  EXPECT_NE(access(dir.file("out").c_str(), F_OK), 0);
}

TEST(FinalLink, TextRelocationsAreTaggedAsLldTagsThem) {
  xt::TempDir dir;
  std::string objs = assemble(dir, {{"t", kTextRel}});
  ASSERT_TRUE(succeeded(link(true, "-shared -z notext" + objs, dir.file("x.so"))));
  ASSERT_TRUE(succeeded(link(false, "-shared -z notext" + objs, dir.file("l.so"))));
  for (const char *f : {"x.so", "l.so"}) {
    std::string d = xt::run("llvm-readelf -d " + xt::quote(dir.file(f))).out;
    EXPECT_NE(d.find("(TEXTREL)"), std::string::npos) << f << "\n" << d;
    EXPECT_NE(d.find("TEXTREL"), d.rfind("TEXTREL")) << f << ": DT_FLAGS has TEXTREL too\n" << d;
  }
}

TEST(FinalLink, DebuggingReferencesIntoADiscardedCopyNameTheKeptOne) {
  xt::TempDir dir;
  // Both copies refer to themselves from .debug_info, so both have the same
  // symbols (a section symbol each) and the second's references move to the
  // first.
#define DEBUG_F GROUP_F ".section .debug_info,\"\",@progbits\n.quad lf\n"
  std::string objs = assemble(dir, {{"a", START DEBUG_F}, {"c", DEBUG_F}});
  std::string out = dir.file("out");
  xt::RunResult r = link(true, "-static" + objs, out);
  ASSERT_TRUE(succeeded(r)) << r.out;
  uint64_t lf = symbol_value(out, "f") + 1;
  EXPECT_EQ(hex_of(out, ".debug_info"), quad_hex(lf) + quad_hex(lf));
}

TEST(FinalLink, LinkOrderSectionsFollowTheirLinkedToSections) {
  xt::TempDir dir;
  std::string objs = assemble(
      dir, {{"lo", ".section .text.a,\"ax\",@progbits\n.globl _start\n_start: ret\n"
                   ".section .text.b,\"ax\",@progbits\nfb: nop\nret\n"
                   ".section .meta,\"ao\",@progbits,.text.b\n.byte 0xbb\n"
                   ".section .meta,\"ao\",@progbits,.text.a\n.byte 0xaa\n"}});
  ASSERT_TRUE(succeeded(link(true, "-static" + objs, dir.file("x"))));
  ASSERT_TRUE(succeeded(link(false, "-static" + objs, dir.file("l"))));
  EXPECT_EQ(hex_of(dir.file("x"), ".meta"), "aabb");
  EXPECT_EQ(hex_of(dir.file("x"), ".meta"), hex_of(dir.file("l"), ".meta"));
}

// -fpatchable-function-entry: the entries follow their functions.
TEST(FinalLink, PatchableFunctionEntriesInFunctionOrder) {
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  const char *src =
      "int a(int x) { return x + 1; }\nint b(int x) { return x * 2; }\n"
      "int main(void) { return a(1) + b(2) - 6; }\n";
  ASSERT_TRUE(xt::compile(src, "p.c", "-c -O1 -ffunction-sections -fpatchable-function-entry=2",
                          dir.file("p.o"), dir));
  std::string args = lt::program_args(lt::kind::static_pde, xt::quote(dir.file("p.o")));
  ASSERT_EQ(lt::link_with(true, args, dir.file("x")), 0);
  ASSERT_EQ(lt::link_with(false, args, dir.file("l")), 0);
  auto entries = [](const std::string &file) {
    std::string hex = hex_of(file, "__patchable_function_entries");
    std::vector<uint64_t> v;
    for (size_t i = 0; i + 16 <= hex.size(); i += 16) {
      uint64_t x = 0;
      for (int k = 7; k >= 0; k--)
        x = x << 8 | std::stoul(hex.substr(i + 2 * k, 2), nullptr, 16);
      v.push_back(x);
    }
    return v;
  };
  std::vector<uint64_t> e = entries(dir.file("x"));
  ASSERT_EQ(e.size(), entries(dir.file("l")).size());
  EXPECT_TRUE(std::is_sorted(e.begin(), e.end()));
  std::vector<uint64_t> want = {symbol_value(dir.file("x"), "a"), symbol_value(dir.file("x"), "b"),
                                symbol_value(dir.file("x"), "main")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(e, want);
  EXPECT_EQ(lt::run_program(dir.file("x")).output, "exit=0\n");
}

TEST(FinalLink, CtorsRunBackwardsInInitArray) {
  xt::TempDir dir;
  std::string objs = assemble(dir, {{"c", ".globl _start\n.text\n_start: ret\nf1: ret\nf2: ret\n"
                                          ".section .ctors,\"aw\",@progbits\n.quad f1\n.quad f2\n"
                                          ".section .ctors.one,\"aw\",@progbits\n.quad f1\n"}});
  std::string out = dir.file("out");
  ASSERT_TRUE(succeeded(link(true, "-static" + objs, out)));
  std::string hex = hex_of(out, ".init_array");
  // The two-entry .ctors reversed; one of a single entry as it is.
  std::string f1 = quad_hex(symbol_value(out, "f1")), f2 = quad_hex(symbol_value(out, "f2"));
  EXPECT_NE(hex.find(f2 + f1), std::string::npos) << hex;
  EXPECT_EQ(hex.size(), 3 * 16u) << hex;
}

// The relocations of a final link with --emit-relocs: the inputs' own,
// at output addresses, naming the symbols ld.lld names.
TEST(FinalLink, EmittedRelocationsAsLldEmitsThem) {
  xt::TempDir dir;
  std::string objs = assemble(
      dir, {{"a", ".globl _start\n.text\n_start: call g\n movq data(%rip), %rax\n ret\n"
                  ".data\n.globl data\ndata: .quad _start\n.quad local\nlocal: .quad 3\n"},
            {"b", ".text\n.globl g\ng: ret\n.section .rodata,\"a\"\n.quad g\n"}});
  ASSERT_TRUE(succeeded(link(true, "-static --emit-relocs" + objs, dir.file("x"))));
  ASSERT_TRUE(succeeded(link(false, "-static --emit-relocs" + objs, dir.file("l"))));
  // Per relocation section: type, symbol and addend, and the offset from
  // the start of the section it applies to.
  auto rows = [](const std::string &file) {
    std::map<std::string, uint64_t> start;
    for (const std::string &line :
         xt::split_lines(xt::run("llvm-readelf -SW " + xt::quote(file)).out)) {
      size_t rb = line.find(']');
      if (line.find('[') == std::string::npos || rb == std::string::npos)
        continue;
      std::vector<std::string> w = xt::split_words(line.substr(rb + 1));
      if (w.size() > 3)
        start[w[0]] = std::stoull(w[2], nullptr, 16);
    }
    std::vector<std::string> out;
    std::string section;
    for (const std::string &line :
         xt::split_lines(xt::run("llvm-readelf -r " + xt::quote(file)).out)) {
      size_t q = line.find("Relocation section '");
      if (q != std::string::npos) {
        section = line.substr(q + 20, line.find('\'', q + 20) - q - 20);
        continue;
      }
      std::vector<std::string> w = xt::split_words(line);
      if (w.size() < 3 || w[2].rfind("R_X86_64_", 0) != 0)
        continue;
      std::string target = section.substr(5);   // after ".rela"
      std::string rest;
      for (size_t i = 4; i < w.size(); i++)
        rest += " " + w[i];
      out.push_back(section + " " + w[2] + " " +
                    std::to_string(std::stoull(w[0], nullptr, 16) - start[target]) + rest);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> ours = rows(dir.file("x")), theirs = rows(dir.file("l"));
  EXPECT_FALSE(ours.empty());
  EXPECT_EQ(ours, theirs);
}

}  // namespace

namespace {

// --out-implib: an ELF file of the shared object's globals as absolute
// symbols, which a later link takes as definitions.
TEST(FinalLink, ImportLibraryOfASharedObject) {
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("int lib_f(void) { return 42; }\nint lib_data = 7;\n"
                          "static int hidden(void) { return 1; }\nint use(void) { return hidden(); }\n",
                          "l.c", "-c -O1 -fPIC", dir.file("l.o"), dir));
  std::string so = dir.file("lib.so"), imp = dir.file("imp.o");
  xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " -shared --out-implib " + xt::quote(imp) +
                            " -o " + xt::quote(so) + " " + xt::quote(dir.file("l.o")) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  // Every global the library defines, at its address there, and nothing
  // else.
  std::map<std::string, std::string> want, got;
  for (const std::string &line : xt::split_lines(xt::run("llvm-nm --defined-only " + xt::quote(so)).out)) {
    std::vector<std::string> w = xt::split_words(line);
    if (w.size() == 3 && (w[1] == "T" || w[1] == "D"))
      want[w[2]] = w[0];
  }
  for (const std::string &line : xt::split_lines(xt::run("llvm-nm " + xt::quote(imp)).out)) {
    std::vector<std::string> w = xt::split_words(line);
    ASSERT_EQ(w.size(), 3u) << line;
    EXPECT_EQ(w[1], "A") << line;
    got[w[2]] = w[0];
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(want.count("lib_f") && want.count("lib_data") && want.count("use"));
  // A later link takes its symbols.
  ASSERT_TRUE(xt::compile("int lib_f(void);\nint (*volatile p)(void) = lib_f;\n"
                          "int main(void) { return p == 0; }\n", "m.c",
                          "-c -O1", dir.file("m.o"), dir));
  std::string exe = dir.file("m");
  // The import library of a shared object is one too (ET_DYN): -static
  // comes after the inputs, as before them it refuses shared inputs.
  std::string args =
      lt::program_args(lt::kind::static_pde, xt::quote(dir.file("m.o")), xt::quote(imp));
  ASSERT_EQ(args.rfind("-static ", 0), 0u);
  ASSERT_EQ(lt::link_with(true, args.substr(8) + " -static", exe), 0);
  EXPECT_EQ(symbol_value(exe, "lib_f"), std::stoull(want["lib_f"], nullptr, 16));
}

}  // namespace

namespace {

// The bytes of SECTION of FILE by address, from llvm-readelf -x.
std::map<uint64_t, unsigned char> section_bytes(const std::string &file,
                                                const std::string &section) {
  std::map<uint64_t, unsigned char> bytes;
  for (const std::string &line :
       xt::split_lines(xt::run("llvm-readelf -x " + section + " " + xt::quote(file)).out)) {
    size_t at = line.find("0x");
    if (at == std::string::npos || line.size() < at + 12 || line[at + 10] != ' ')
      continue;
    uint64_t address = std::stoull(line.substr(at, 10), nullptr, 16);
    // Four words of eight digits after the address, then the characters.
    std::string digits;
    for (char ch : line.substr(at + 11, 35))
      if (ch != ' ')
        digits += ch;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
      bytes[address++] = static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// Equal strings and constants of mergeable sections are kept once, a string
// that ends another is kept inside it, and every reference (through a
// section symbol, a local label plus an addend, or a global) finds what it
// named: with RELA addends and with REL addends in the contents.
struct merge_case {
  const char *title;
  const char *cflags;
  const char *options;
  const char *pointer;  // the assembler's directive of an address
  unsigned width;
};

class MergedSections : public ::testing::TestWithParam<merge_case> {};

TEST_P(MergedSections, KeepEachStringOnceAndReferencesFindIt) {
  const merge_case &c = GetParam();
  const std::string p = std::string("\n") + c.pointer + " ";
  xt::TempDir dir;
  std::string a = ".globl _start\n.text\n_start: ret\n"
                  ".section .rodata.str1.1,\"aMS\",@progbits,1\n"
                  "la: .asciz \"alpha\"\n.globl gb\ngb: .asciz \"beta\"\n"
                  ".section .rodata.cst4,\"aM\",@progbits,4\n.long 9\n"
                  ".data\n.globl ptrs\nptrs:" + p + "la" + p + "gb" + p + "la+2\n";
  std::string b = ".section .rodata.str1.1,\"aMS\",@progbits,1\n"
                  "lb: .asciz \"gamma\"\nlc: .asciz \"beta\"\nld: .asciz \"ta\"\n"
                  ".section .rodata.cst4,\"aM\",@progbits,4\n.long 7\nlk: .long 9\n"
                  ".data" + p + "lb" + p + "lc" + p + "ld" + p + "ld+1" + p + "lk\n";
  std::string objs;
  for (auto [name, text] : {std::pair{"a", a}, std::pair{"b", b}}) {
    std::string o = dir.file(std::string(name) + ".o");
    ASSERT_TRUE(xt::compile(text, std::string(name) + ".s", std::string("-c ") + c.cflags, o, dir));
    objs += " " + xt::quote(o);
  }
  std::string merged = dir.file("merged"), plain = dir.file("plain");
  xt::RunResult r = link(true, std::string(c.options) + objs, merged);
  ASSERT_TRUE(succeeded(r)) << r.out;
  r = link(true, std::string(c.options) + " --traditional-format" + objs, plain);
  ASSERT_TRUE(succeeded(r)) << r.out;

  for (const std::string &file : {merged, plain}) {
    std::map<uint64_t, unsigned char> ro = section_bytes(file, ".rodata"),
                                      data = section_bytes(file, ".data");
    auto pointer = [&](size_t i) {
      uint64_t v = 0, at = symbol_value(file, "ptrs") + i * c.width;
      for (unsigned k = 0; k < c.width; k++)
        v |= static_cast<uint64_t>(data[at + k]) << (8 * k);
      return v;
    };
    auto string_at = [&](uint64_t address) {
      std::string s;
      for (; ro.count(address) && ro[address]; address++)
        s += static_cast<char>(ro[address]);
      return s;
    };
    std::vector<std::string> seen;
    for (size_t i = 0; i < 7; i++)
      seen.push_back(string_at(pointer(i)));
    EXPECT_EQ(seen, (std::vector<std::string>{"alpha", "beta", "pha", "gamma", "beta", "ta", "a"}))
        << file;
    EXPECT_EQ(ro[pointer(7)], 9) << file;
    EXPECT_EQ(string_at(symbol_value(file, "gb")), "beta") << file;
  }
  // The constants 9 and 7, then "alpha beta gamma"; unmerged, every piece
  // of both inputs.
  EXPECT_EQ(lt::section_rows(merged)[".rodata"].size, 8u + 17);
  EXPECT_EQ(lt::section_rows(plain)[".rodata"].size, 12u + 11 + 14);
}

INSTANTIATE_TEST_SUITE_P(
    Elf, MergedSections,
    ::testing::Values(merge_case{"x86_64", "", "-static -e _start", ".quad", 8},
                      merge_case{"i386", "-m32", "-m elf_i386 -static -e _start", ".long", 4}),
    [](const ::testing::TestParamInfo<merge_case> &i) { return std::string(i.param.title); });

// A C++ program of several units using the same literals prints what the
// ld.lld link prints, with each literal kept once.
TEST(MergedSections, LiteralsOfSeveralUnitsAreKeptOnce) {
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  const char *const units[] = {
      "#include <cstdio>\nvoid one() { std::puts(\"a literal both units print\"); }\n",
      "#include <cstdio>\nvoid one();\nconst char *tail();\n"
      "int main() { one(); std::puts(\"a literal both units print\"); std::puts(tail());"
      " return 0; }\nconst char *tail() { return \"print\"; }\n"};
  std::string objs;
  for (int i = 0; i < 2; i++) {
    std::string o = dir.file("u" + std::to_string(i) + ".o");
    ASSERT_TRUE(xt::compile(units[i], "u" + std::to_string(i) + ".cpp", "-c -O1 -g", o, dir));
    objs += " " + xt::quote(o);
  }
  std::string args = lt::program_args(lt::kind::dynamic_pde, objs);
  std::string ours = dir.file("ours"), plain = dir.file("plain"), theirs = dir.file("theirs");
  ASSERT_EQ(lt::link_with(true, args, ours), 0);
  ASSERT_EQ(lt::link_with(true, "--traditional-format " + args, plain), 0);
  ASSERT_EQ(lt::link_with(false, args, theirs), 0);
  lt::outcome o = lt::run_program(ours);
  EXPECT_EQ(o.output, lt::run_program(theirs).output);
  EXPECT_EQ(o.output, lt::run_program(plain).output);
  EXPECT_NE(o.output.find("a literal both units print\nprint\n"), std::string::npos) << o.output;
  auto copies = [](const std::string &file, const std::string &text) {
    int n = 0;
    for (const std::string &line :
         xt::split_lines(xt::run("llvm-readelf -p .rodata " + xt::quote(file)).out)) {
      size_t rb = line.find("] ");
      n += rb != std::string::npos && line.substr(rb + 2) == text;
    }
    return n;
  };
  EXPECT_EQ(copies(ours, "a literal both units print"), 1);
  EXPECT_EQ(copies(ours, "print"), 0);
  EXPECT_EQ(copies(plain, "a literal both units print"), 2);
  EXPECT_LE(lt::section_rows(ours)[".rodata"].size, lt::section_rows(theirs)[".rodata"].size);
  xt::RunResult v = xt::run("llvm-dwarfdump --verify " + xt::quote(ours) + " 2>&1");
  EXPECT_EQ(v.status, 0) << v.out;
}

}  // namespace

namespace {

// .dynstr holds the names the output still uses: a library read as needed
// but not needed takes back the names it added, even when it was the first
// to add any, and a weak undefined reference that the program resolves to
// zero leaves none.
TEST(FinalLink, DynamicStringsOfAWithdrawnLibraryAreDropped) {
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("int unused_fn(void) { return 1; }\nextern int wk_ref;\n"
                          "int *use_wk(void) { return &wk_ref; }\n",
                          "u.c", "-c -O1 -fPIC", dir.file("u.o"), dir));
  std::string lib = dir.file("libunused.so");
  ASSERT_EQ(lt::link_with(false, "-shared -soname libunused.so " + xt::quote(dir.file("u.o")), lib),
            0);
  ASSERT_TRUE(xt::compile("#include <stdio.h>\n__attribute__((weak)) extern int wk_ref;\n"
                          "int main(void) { printf(\"%d\\n\", &wk_ref != 0); return 0; }\n",
                          "m.c", "-c -O1 -fno-pic", dir.file("m.o"), dir));
  const lt::runtime &r = lt::find_runtime();
  std::string exe = dir.file("m");
  std::string args = r.crt + "/crt1.o --dynamic-linker /lib64/ld-linux-x86-64.so.2 " + r.crt +
                     "/crti.o " + xt::quote(dir.file("m.o")) + " --as-needed " + xt::quote(lib) +
                     " --no-as-needed " + r.crt + "/libc.so.6 " + r.crt + "/crtn.o";
  xt::RunResult link = xt::run(xt::quote(lt::xol_link()) + " -o " + xt::quote(exe) + " " + args +
                               " 2>&1");
  ASSERT_EQ(link.status, 0) << link.out;
  EXPECT_EQ(link.out, "");
  EXPECT_EQ(lt::run_program(exe).output.find("0\n"), 0u);
  std::string dynstr = xt::run("llvm-readelf -p .dynstr " + xt::quote(exe)).out;
  EXPECT_NE(dynstr.find("printf"), std::string::npos) << dynstr;
  for (const char *gone : {"unused_fn", "use_wk", "wk_ref", "libunused.so"})
    EXPECT_EQ(dynstr.find(gone), std::string::npos) << gone << "\n" << dynstr;
}

}  // namespace

namespace {

// --compress-debug-sections=zlib: the .debug_ sections go out compressed
// (SHF_COMPRESSED) when that makes them smaller, merged strings included,
// and read back as the uncompressed link's.
TEST(FinalLink, CompressedDebugSectionsReadAsTheUncompressedOnes) {
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  std::string source = "#include <stdio.h>\nstruct point { int x, y; };\n";
  for (int i = 0; i < 40; i++)
    source += "int scaled_dot_" + std::to_string(i) + "(struct point a, struct point b) {"
              " return " + std::to_string(i) + " * (a.x * b.x + a.y * b.y); }\n";
  source += "int main(void) { struct point p = {3, 4};\n"
            "  printf(\"%d\\n\", scaled_dot_7(p, p)); return 0; }\n";
  ASSERT_TRUE(xt::compile(source, "c.c", "-c -O1 -g", dir.file("c.o"), dir));
  std::string args = lt::program_args(lt::kind::pie, xt::quote(dir.file("c.o")));
  std::string packed = dir.file("packed"), plain = dir.file("plain");
  ASSERT_EQ(lt::link_with(true, "--compress-debug-sections=zlib " + args, packed), 0);
  ASSERT_EQ(lt::link_with(true, args, plain), 0);
  EXPECT_EQ(lt::run_program(packed).output, lt::run_program(plain).output);
  std::map<std::string, lt::section_row> a = lt::section_rows(packed), b = lt::section_rows(plain);
  int compressed = 0;
  for (auto &[name, row] : b) {
    if (name.rfind(".debug_", 0) != 0)
      continue;
    ASSERT_TRUE(a.count(name)) << name;
    bool c = a[name].flags.find('C') != std::string::npos;
    compressed += c;
    EXPECT_TRUE(c ? a[name].size < row.size : a[name].size == row.size) << name;
  }
  EXPECT_TRUE(a[".debug_info"].flags.find('C') != std::string::npos);
  EXPECT_GE(compressed, 3);
  for (const char *what : {"--debug-info", "--debug-line", "--debug-str"}) {
    auto dump = [&](const std::string &file) {
      std::string out = xt::run(std::string("llvm-dwarfdump ") + what + " " + xt::quote(file)).out;
      return out.substr(out.find('\n') + 1);  // past the line naming the file
    };
    EXPECT_EQ(dump(packed), dump(plain)) << what;
  }
  xt::RunResult v = xt::run("llvm-dwarfdump --verify " + xt::quote(packed) + " 2>&1");
  EXPECT_EQ(v.status, 0) << v.out;
}

}  // namespace

namespace {

// Damaged objects, written by yaml2obj: the link fails with its message,
// never a crash.
struct bad_input_case {
  const char *title;
  const char *sections;  // the yaml of the sections after .text
  const char *message;
};

class BadInputs : public ::testing::TestWithParam<bad_input_case> {};

TEST_P(BadInputs, FailTheLinkWithTheirMessage) {
  const bad_input_case &c = GetParam();
  ASSERT_TRUE(xt::tool_present("yaml2obj"));
  xt::TempDir dir;
  std::string yaml = std::string("--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n"
                                 "  Type: ET_REL\n  Machine: EM_X86_64\nSections:\n"
                                 "  - Name: .text\n    Type: SHT_PROGBITS\n"
                                 "    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
                                 "    Content: \"c30000000000000000\"\n") +
                     c.sections +
                     "Symbols:\n  - Name: _start\n    Section: .text\n    Binding: STB_GLOBAL\n";
  xt::write_file(dir.file("bad.yaml"), yaml);
  ASSERT_EQ(xt::run("yaml2obj " + xt::quote(dir.file("bad.yaml")) + " -o " +
                    xt::quote(dir.file("bad.o")))
                .status,
            0);
  xt::RunResult r = link(true, "-static " + xt::quote(dir.file("bad.o")), dir.file("out"));
  EXPECT_FALSE(succeeded(r)) << r.out;
  EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("runtime error"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Elf, BadInputs,
    ::testing::Values(
        bad_input_case{"relocation_symbol_past_the_table",
                       "  - Name: .rela.text\n    Type: SHT_RELA\n    Link: .symtab\n"
                       "    Info: .text\n    Relocations:\n      - Offset: 1\n"
                       "        Symbol: 0x63\n        Type: R_X86_64_64\n",
                       "bad reloc symbol index (0x63 >= 0x2) for offset 0x1 in section `.text'"},
        bad_input_case{"relocation_symbol_past_the_table_after_good_ones",
                       "  - Name: .rela.text\n    Type: SHT_RELA\n    Link: .symtab\n"
                       "    Info: .text\n    Relocations:\n      - Offset: 0\n"
                       "        Symbol: _start\n        Type: R_X86_64_32\n"
                       "      - Offset: 4\n        Symbol: _start\n        Type: R_X86_64_32\n"
                       "      - Offset: 5\n        Symbol: 0x2\n        Type: R_X86_64_32\n",
                       "bad reloc symbol index (0x2 >= 0x2) for offset 0x5 in section `.text'"},
        bad_input_case{"first_of_two_relocation_symbols_past_the_table_is_named",
                       "  - Name: .rela.text\n    Type: SHT_RELA\n    Link: .symtab\n"
                       "    Info: .text\n    Relocations:\n      - Offset: 0\n"
                       "        Symbol: _start\n        Type: R_X86_64_32\n"
                       "      - Offset: 2\n        Symbol: 0x5\n        Type: R_X86_64_16\n"
                       "      - Offset: 4\n        Symbol: 0x63\n        Type: R_X86_64_32\n"
                       "      - Offset: 5\n        Symbol: _start\n        Type: R_X86_64_32\n",
                       "bad reloc symbol index (0x5 >= 0x2) for offset 0x2 in section `.text'"},
        bad_input_case{"relocation_entry_size_not_the_class_s",
                       "  - Name: .rela.text\n    Type: SHT_RELA\n    Link: .symtab\n"
                       "    Info: .text\n    EntSize: 16\n    Relocations:\n      - Offset: 1\n"
                       "        Symbol: _start\n        Type: R_X86_64_64\n",
                       "file format not recognized"},
        bad_input_case{"group_member_past_the_section_count",
                       "  - Name: .group\n    Type: SHT_GROUP\n    Link: .symtab\n"
                       "    Info: _start\n    Content: \"0100000063000000\"\n"
                       "  - Name: .text.f\n    Type: SHT_PROGBITS\n"
                       "    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP ]\n    Content: c3\n",
                       "invalid entry in SHT_GROUP section"},
        bad_input_case{"link_order_section_linked_nowhere",
                       "  - Name: .meta\n    Type: SHT_PROGBITS\n"
                       "    Flags: [ SHF_ALLOC, SHF_LINK_ORDER ]\n    Link: 0x63\n"
                       "    Content: aa\n",
                       "file format not recognized"}),
    [](const ::testing::TestParamInfo<bad_input_case> &i) { return std::string(i.param.title); });

}  // namespace
