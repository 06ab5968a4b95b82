// Relocatable links (-r) of C++ objects with template COMDAT groups and
// debugging information: the output keeps the groups (with their
// relocation sections) and the sections that are not allocated, as ld.lld's
// -r output of the same inputs does; relinked against another copy of the
// groups it runs like the program of the original objects, and its DWARF
// still answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "link_test_util.h"

namespace {

using lt::kind;

#define BOX_TEMPLATE                                                    \
  "#include <cstdio>\n"                                                 \
  "template <class T> struct box {\n"                                   \
  "  static T twice(T v) { return v + v; }\n"                           \
  "  static void show(T v) { std::printf(\"show %d\\n\", v); }\n"       \
  "};\n"

const char *const kMain = BOX_TEMPLATE
    "extern \"C\" int other(int);\n"
    "extern \"C\" int third(int);\n"
    "int main() {\n"
    "  box<int>::show(1);\n"
    "  std::printf(\"%d %d %d\\n\", box<int>::twice(20), other(3), third(4));\n"
    "  return 0;\n"
    "}\n";
const char *const kOther = BOX_TEMPLATE
    "extern \"C\" int other(int v) { box<int>::show(v); return box<int>::twice(v) * 10; }\n";
// Linked after the -r output: a second copy of both groups.
const char *const kThird = BOX_TEMPLATE
    "extern \"C\" int third(int v) { box<int>::show(v); return box<int>::twice(v) + 1; }\n";

// The groups of llvm-readelf -g: signature -> member names, sorted (one
// entry per group copy).
std::multimap<std::string, std::vector<std::string>> groups_of(const std::string &file,
                                                               std::string *log) {
  std::multimap<std::string, std::vector<std::string>> groups;
  xt::RunResult r = xt::run("llvm-readelf -g " + xt::quote(file) + " 2>&1");
  *log = r.out;
  std::string sig;
  std::vector<std::string> members;
  auto flush = [&] {
    if (!sig.empty()) {
      std::sort(members.begin(), members.end());
      groups.emplace(sig, members);
    }
    sig.clear();
    members.clear();
  };
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t b = line.find("] `.group' [");
    if (line.rfind("COMDAT group section", 0) == 0 && b != std::string::npos) {
      flush();
      size_t s = b + 12, e = line.find(']', s);
      sig = line.substr(s, e - s);
      continue;
    }
    size_t close = line.find(']');
    if (!sig.empty() && line.find("[Index]") == std::string::npos && close != std::string::npos) {
      std::istringstream in(line.substr(close + 1));
      std::string name;
      if (in >> name)
        members.push_back(name);
    }
  }
  flush();
  return groups;
}

// Section headers of llvm-readelf -S --wide as "name type flags", one per
// section, leaving out the tables every writer makes itself.
std::multiset<std::string> sections_of(const std::string &file, std::string *log) {
  std::multiset<std::string> out;
  xt::RunResult r = xt::run("llvm-readelf -S --wide " + xt::quote(file) + " 2>&1");
  *log = r.out;
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t b = line.find(']');
    if (line.find("  [") != 0 || b == std::string::npos)
      continue;
    std::istringstream in(line.substr(b + 1));
    std::string name, type, addr, off, size, es, flags;
    if (!(in >> name >> type >> addr >> off >> size >> es))
      continue;
    // Flags are absent for sections without any.
    std::string rest;
    std::getline(in, rest);
    std::istringstream fl(rest);
    std::string f1;
    fl >> f1;
    bool has_flags = !f1.empty() && !isdigit(static_cast<unsigned char>(f1[0]));
    if (name == ".symtab" || name == ".strtab" || name == ".shstrtab" || type == "NULL")
      continue;
    // Allocated merged strings become plain data in the link editor's -r
    // output: code names them through section symbols and PC-relative
    // addends that a later link could not map to a string.
    if (has_flags && f1.find('A') != std::string::npos) {
      f1.erase(std::remove(f1.begin(), f1.end(), 'M'), f1.end());
      f1.erase(std::remove(f1.begin(), f1.end(), 'S'), f1.end());
    }
    out.insert(name + " " + type + " " + (has_flags ? f1 : ""));
  }
  return out;
}

struct objects {
  xt::TempDir dir;
  std::string main_o, other_o, third_o;
};

void build_objects(objects &o) {
  o.main_o = o.dir.file("main.o");
  o.other_o = o.dir.file("other.o");
  o.third_o = o.dir.file("third.o");
  ASSERT_TRUE(xt::compile(kMain, "main.cpp", "-c -g -O0 -fno-exceptions", o.main_o, o.dir));
  ASSERT_TRUE(xt::compile(kOther, "other.cpp", "-c -g -O0 -fno-exceptions", o.other_o, o.dir));
  ASSERT_TRUE(xt::compile(kThird, "third.cpp", "-c -g -O0 -fno-exceptions", o.third_o, o.dir));
}

TEST(RelocatableGroups, GroupsAndNonAllocatedSectionsAsLld) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  objects o;
  ASSERT_NO_FATAL_FAILURE(build_objects(o));
  std::string inputs = " " + xt::quote(o.main_o) + " " + xt::quote(o.other_o);
  std::string xol_r = o.dir.file("xol-r.o"), lld_r = o.dir.file("lld-r.o");
  ASSERT_EQ(lt::link_with(true, "-r" + inputs, xol_r), 0);
  ASSERT_EQ(lt::link_with(false, "-r" + inputs, lld_r), 0);

  std::string lx, ly;
  auto gx = groups_of(xol_r, &lx), gy = groups_of(lld_r, &ly);
  // One copy of each group, members and their relocation sections listed.
  ASSERT_EQ(gy.size(), 2u) << ly;
  EXPECT_EQ(gx, gy) << lx << "\n" << ly;
  auto show = gx.find("_ZN3boxIiE4showEi");
  ASSERT_NE(show, gx.end()) << lx;
  EXPECT_EQ(show->second, (std::vector<std::string>{".rela.text._ZN3boxIiE4showEi",
                                                    ".text._ZN3boxIiE4showEi"}));

  std::multiset<std::string> sx = sections_of(xol_r, &lx), sy = sections_of(lld_r, &ly);
  // The address-significance table names symbols by index; the link editor
  // leaves it out rather than carry stale indices.
  for (auto it = sy.begin(); it != sy.end();)
    it = it->rfind(".llvm_addrsig ", 0) == 0 ? sy.erase(it) : std::next(it);
  EXPECT_EQ(sx, sy) << lx << "\n" << ly;
  for (const char *kept : {".comment", ".debug_info", ".debug_line", ".debug_str",
                           ".note.GNU-stack", ".rela.debug_info"}) {
    bool found = std::any_of(sx.begin(), sx.end(), [&](const std::string &s) {
      return s.rfind(std::string(kept) + " ", 0) == 0;
    });
    EXPECT_TRUE(found) << kept << "\n" << lx;
  }

  // A second -r link that meets the groups again keeps one copy of each.
  std::string again = o.dir.file("again-r.o"), again_lld = o.dir.file("again-lld-r.o");
  ASSERT_EQ(lt::link_with(true, "-r " + xt::quote(xol_r) + " " + xt::quote(o.third_o), again), 0);
  ASSERT_EQ(
      lt::link_with(false, "-r " + xt::quote(xol_r) + " " + xt::quote(o.third_o), again_lld), 0);
  EXPECT_EQ(groups_of(again, &lx), groups_of(again_lld, &ly)) << lx << "\n" << ly;
}

// How many times the bytes of section SECTION of OBJECT occur in the .text
// of PROGRAM; -1 when either cannot be read.
int copies_of(const std::string &object, const std::string &section, const std::string &program,
              const xt::TempDir &dir) {
  std::string code = dir.file("code.bin"), text = dir.file("text.bin");
  if (xt::run("llvm-objcopy -O binary --only-section=" + section + " " + xt::quote(object) +
              " " + xt::quote(code))
              .status != 0 ||
      xt::run("llvm-objcopy -O binary --only-section=.text " + xt::quote(program) + " " +
              xt::quote(text))
              .status != 0)
    return -1;
  std::string c = xt::read_file(code), t = xt::read_file(text);
  if (c.empty())
    return -1;
  int n = 0;
  for (size_t at = t.find(c); at != std::string::npos; at = t.find(c, at + 1))
    n++;
  return n;
}

TEST(RelocatableGroups, RelinkedOutputRunsAndKeepsItsDwarf) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(xt::tool_present("llvm-dwarfdump"));
  ASSERT_TRUE(xt::tool_present("llvm-addr2line"));
  ASSERT_TRUE(xt::tool_present("llvm-nm"));
  ASSERT_TRUE(xt::tool_present("llvm-objcopy"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing (libc6-dev, libgcc)";
  objects o;
  ASSERT_NO_FATAL_FAILURE(build_objects(o));
  std::string all = xt::quote(o.main_o) + " " + xt::quote(o.other_o) + " " + xt::quote(o.third_o);
  std::string ref = o.dir.file("ref.out");
  ASSERT_EQ(lt::link_with(false, lt::program_args(kind::dynamic_pde, all), ref), 0);
  lt::outcome want = lt::run_program(ref);
  ASSERT_EQ(want.run_status, 0);
  ASSERT_NE(want.output.find("show 1\n"), std::string::npos) << want.output;
  ASSERT_NE(want.output.find("40 60 9\n"), std::string::npos) << want.output;

  std::string inputs = " " + xt::quote(o.main_o) + " " + xt::quote(o.other_o);
  std::string xol_r = o.dir.file("xol-r.o"), lld_r = o.dir.file("lld-r.o");
  ASSERT_EQ(lt::link_with(true, "-r" + inputs, xol_r), 0);
  ASSERT_EQ(lt::link_with(false, "-r" + inputs, lld_r), 0);
  // The DWARF of the -r output verifies at least as well as ld.lld's: in
  // ld.lld's the functions of the dropped group copies overlap at address
  // 0, here they name the kept copies.
  auto dwarf_errors = [](const std::string &file, std::string *log) {
    xt::RunResult v = xt::run("llvm-dwarfdump --verify " + xt::quote(file) + " 2>&1");
    *log = v.out;
    int n = 0;
    for (const std::string &line : xt::split_lines(v.out))
      n += line.rfind("error:", 0) == 0;
    return v.out.find("Verifying unit") == std::string::npos ? -1 : n;
  };
  std::string lx, ly;
  int ex = dwarf_errors(xol_r, &lx), ey = dwarf_errors(lld_r, &ly);
  EXPECT_GE(ey, 0) << ly;
  EXPECT_GE(ex, 0) << lx;
  EXPECT_LE(ex, ey) << lx;

  for (const std::string &combined : {xol_r, lld_r})
    for (bool xol_final : {false, true}) {
      SCOPED_TRACE(combined + (xol_final ? " relinked by the link editor" : " relinked by ld.lld"));
      std::string exe = o.dir.file("relinked-" + std::to_string(xol_final) + ".out");
      std::string objs = xt::quote(combined) + " " + xt::quote(o.third_o);
      ASSERT_EQ(lt::link_with(xol_final, lt::program_args(kind::dynamic_pde, objs), exe), 0);
      lt::outcome got = lt::run_program(exe);
      EXPECT_EQ(got.output, want.output);
      // The groups of the -r output meet their copies in third.o: one copy
      // of the template code (without relocations in it) is kept.
      EXPECT_EQ(copies_of(o.third_o, ".text._ZN3boxIiE5twiceEi", exe, o.dir), 1);
      if (xol_final)
        continue;
      // Each file's functions answer with their file and line (the
      // template from its kept copy, in main.cpp).
      const std::pair<const char *, const char *> lines[] = {
          {"main", "main.cpp:8"}, {"other", "other.cpp:6"}, {"third", "third.cpp:6"},
          {"_ZN3boxIiE4showEi", "main.cpp:4"}};
      for (const auto &[fn, where] : lines) {
        xt::RunResult nm = xt::run("llvm-nm " + xt::quote(exe) + " | awk '$3 == \"" +
                                   std::string(fn) + "\" {print $1}'");
        ASSERT_FALSE(nm.out.empty()) << fn;
        xt::RunResult a2l = xt::run("llvm-addr2line -e " + xt::quote(exe) + " 0x" + nm.out);
        EXPECT_NE(a2l.out.find(where), std::string::npos) << fn << ": " << a2l.out;
      }
    }
}

}  // namespace
