// Final links keep the inputs' debugging information and .comment,
// relocated: programs built with -g and linked by the library's link editor
// run as the ld.lld ones do, verify as well under llvm-dwarfdump, and give
// every function the file and line llvm-addr2line (and the library's own
// line lookup) finds in the ld.lld output.  References to code dropped by
// --gc-sections or as a later COMDAT copy are cleared as ld.lld clears them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "link_test_util.h"

namespace {

using lt::kind;

const char *const kMain = R"(
#include <stdio.h>
static int square(int x) { return x * x; }
int unused_function(int x) { return x + 41; }
__thread int tls_value = 3;
static int table[4] = {1, 2, 3, 4};
int helper(int n) {
  int s = 0;
  for (int i = 0; i < n; i++)
    s += square(i) + table[i & 3];
  return s;
}
int main(void) {
  printf("sum=%d tls=%d\n", helper(5), tls_value);
  return 0;
}
)";

// Two C++ units with the same template instances (COMDAT groups: the
// second unit's copies are discarded) and dead code in the second.
const char *const kCppMain = R"(
#include <stdio.h>
template <class T> T twice(T x) { return x + x; }
struct counter { int n = 0; int bump(int k) { return n += k; } };
int other();
int main() {
  counter c;
  c.bump(twice(3));
  printf("%d %d %g\n", c.bump(1), other(), twice(1.5));
  return 0;
}
)";
const char *const kCppOther = R"(
template <class T> T twice(T x) { return x + x; }
struct counter { int n = 0; int bump(int k) { return n += k; } };
static int never_called(int x) { return x * 7; }
int dead(int x) { return never_called(x) + 1; }
int other() { counter c; return c.bump(twice(5)) + twice<long>(2); }
)";

const char *const kLib = R"(
int lib_add(int a, int b) { return a + b; }
static int lib_local(int a) { return a * 3; }
int lib_call(int a) { return lib_local(a) + lib_add(a, 1); }
int lib_unused(int a) { return a - 1; }
)";

struct debug_case {
  const char *title;
  std::vector<std::pair<const char *, const char *>> sources;  // name, text
  const char *cflags;
  kind link;
  const char *extra;
};

const std::vector<debug_case> &cases() {
  static const std::vector<debug_case> c = {
      {"c_dwarf4_static", {{"m.c", kMain}}, "-gdwarf-4 -O1", kind::static_pde, ""},
      {"c_dwarf5_pie", {{"m.c", kMain}}, "-g -O1 -fPIE", kind::pie, ""},
      {"c_dwarf4_gc",
       {{"m.c", kMain}},
       "-gdwarf-4 -O1 -ffunction-sections -fdata-sections",
       kind::dynamic_pde,
       "--gc-sections"},
      {"c_dwarf5_gc",
       {{"m.c", kMain}},
       "-g -O0 -ffunction-sections -fdata-sections -fPIE",
       kind::pie,
       "--gc-sections"},
      {"cpp_dwarf5_comdat",
       {{"m.cpp", kCppMain}, {"o.cpp", kCppOther}},
       "-g -O0 -fno-exceptions -fPIE",
       kind::pie,
       ""},
      {"cpp_dwarf4_comdat_gc",
       {{"m.cpp", kCppMain}, {"o.cpp", kCppOther}},
       "-gdwarf-4 -O1 -fno-exceptions -ffunction-sections",
       kind::dynamic_pde,
       "--gc-sections"},
      {"shared_dwarf5", {{"l.c", kLib}}, "-g -O1 -fPIC", kind::shared, ""},
      {"shared_dwarf4_gc",
       {{"l.c", kLib}},
       "-gdwarf-4 -O1 -fPIC -ffunction-sections",
       kind::shared,
       "--gc-sections"},
  };
  return c;
}

// Section name -> size of the non-allocated sections of FILE (the symbol
// and section-name tables left out).
std::map<std::string, uint64_t> unloaded_sections(const std::string &file) {
  std::map<std::string, uint64_t> m;
  xt::RunResult r = xt::run("llvm-readelf -W -S " + xt::quote(file));
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t b = line.find(']');
    if (line.find('[') == std::string::npos || b == std::string::npos)
      continue;
    std::istringstream in(line.substr(b + 1));
    std::string name, type, addr, off, size, es, flags;
    if (!(in >> name >> type >> addr >> off >> size >> es))
      continue;
    in >> flags;
    if (name == "Name" || name == ".symtab" || name == ".strtab" || name == ".shstrtab" ||
        type == "NULL")
      continue;
    if (flags.find('A') == std::string::npos)
      m[name] = std::stoull(size, nullptr, 16);
  }
  return m;
}

int verify_errors(const std::string &file) {
  xt::RunResult r =
      xt::run("llvm-dwarfdump --verify " + xt::quote(file) + " 2>&1 | grep -c '^error:' || true");
  return atoi(r.out.c_str());
}

// Name -> address of the functions of FILE defined once.
std::map<std::string, std::string> functions(const std::string &file) {
  std::map<std::string, std::string> m;
  std::set<std::string> twice;
  xt::RunResult r = xt::run("llvm-nm --defined-only " + xt::quote(file));
  for (const std::string &line : xt::split_lines(r.out)) {
    std::istringstream in(line);
    std::string addr, type, name;
    if (!(in >> addr >> type >> name) || (type != "T" && type != "t"))
      continue;
    if (m.count(name))
      twice.insert(name);
    m[name] = addr;
  }
  for (const std::string &n : twice)
    m.erase(n);
  return m;
}

// The file:line answers of TOOL for ADDRESSES of FILE, one a line.
std::vector<std::string> lines_of(const std::string &tool, const std::string &file,
                                  const std::vector<std::string> &addresses) {
  std::string cmd = tool + " -e " + xt::quote(file);
  for (const std::string &a : addresses)
    cmd += " 0x" + a;
  return xt::split_lines(xt::run(cmd).out);
}

std::string xol_addr2line() {
  const char *b = getenv("XOL_BINARY_DIR");
  return std::string(b ? b : XOL_BINARY_DIR) + "/examples/xol-addr2line";
}

class LinkDebug : public ::testing::TestWithParam<debug_case> {};

TEST_P(LinkDebug, DebugInformationMatchesLld) {
  const debug_case &c = GetParam();
  for (const char *tool :
       {"clang", "ld.lld", "llvm-dwarfdump", "llvm-addr2line", "llvm-nm", "llvm-readelf"})
    ASSERT_TRUE(xt::tool_present(tool));
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  std::string objects;
  for (auto &[name, text] : c.sources) {
    std::string o = dir.file(std::string(name) + ".o");
    ASSERT_TRUE(xt::compile(text, name, std::string("-c ") + c.cflags, o, dir)) << name;
    objects += " " + xt::quote(o);
  }
  std::string args = std::string(c.extra) + " " + lt::program_args(c.link, objects);
  std::string ours = dir.file("ours"), theirs = dir.file("theirs");
  ASSERT_EQ(lt::link_with(true, args, ours), 0);
  ASSERT_EQ(lt::link_with(false, args, theirs), 0);

  if (c.link != kind::shared) {
    lt::outcome a = lt::run_program(ours), b = lt::run_program(theirs);
    EXPECT_EQ(a.output, b.output);
    EXPECT_NE(a.output.find("exit=0"), std::string::npos) << a.output;
  }

  // The same unloaded sections, of the same sizes except the string
  // sections (.debug_str, .debug_line_str, .comment): both links keep equal
  // strings once, this one keeps a string that ends another in the longer
  // one too, and ld.lld adds its own name to .comment.  The link-time
  // warnings of .gnu.warning.* sections have no place in an executable.
  std::map<std::string, uint64_t> mine = unloaded_sections(ours), lld = unloaded_sections(theirs);
  if (c.link != kind::shared)
    for (auto it = lld.begin(); it != lld.end();)
      it = it->first.rfind(".gnu.warning.", 0) == 0 ? lld.erase(it) : std::next(it);
  std::set<std::string> names_mine, names_lld;
  for (auto &[n, size] : mine)
    names_mine.insert(n);
  for (auto &[n, size] : lld)
    names_lld.insert(n);
  EXPECT_EQ(names_mine, names_lld);
  EXPECT_TRUE(mine.count(".debug_info") && mine.count(".debug_line") && mine.count(".comment"));
  for (auto &[n, size] : lld) {
    if (n == ".debug_str" || n == ".debug_line_str" || n == ".comment")
      EXPECT_LE(mine[n], size) << n;
    else
      EXPECT_EQ(mine[n], size) << n;
  }

  EXPECT_LE(verify_errors(ours), verify_errors(theirs));

  // Every function of the program has the file:line of its ld.lld twin,
  // by llvm-addr2line and by the library's own lookup.
  std::map<std::string, std::string> fm = functions(ours), ft = functions(theirs);
  std::vector<std::string> names, at_mine, at_lld;
  for (auto &[n, a] : fm)
    if (ft.count(n)) {
      names.push_back(n);
      at_mine.push_back(a);
      at_lld.push_back(ft[n]);
    }
  ASSERT_GT(names.size(), 2u);
  // Dead code goes exactly where ld.lld drops it, kept alive by no
  // reference from the debugging information.
  for (const char *dead : {"unused_function", "_Z4deadi", "lib_unused"})
    EXPECT_EQ(fm.count(dead), ft.count(dead)) << dead;
  if (std::string(c.extra).find("gc") != std::string::npos && c.link != kind::shared)
    EXPECT_EQ(fm.count("unused_function") + fm.count("_Z4deadi"), 0u);
  std::vector<std::string> l_mine = lines_of("llvm-addr2line", ours, at_mine);
  std::vector<std::string> l_lld = lines_of("llvm-addr2line", theirs, at_lld);
  std::vector<std::string> l_lib = lines_of(xt::quote(xol_addr2line()), ours, at_mine);
  ASSERT_EQ(l_mine.size(), names.size());
  ASSERT_EQ(l_lld.size(), names.size());
  ASSERT_EQ(l_lib.size(), names.size());
  // The library's line lookup reads DWARF 4 units (of DWARF 5 ones it
  // reads no string forms yet).
  bool dwarf4 = std::string(c.cflags).find("-gdwarf-4") != std::string::npos;
  size_t known = 0;
  for (size_t i = 0; i < names.size(); i++) {
    EXPECT_EQ(l_mine[i], l_lld[i]) << names[i];
    if (l_mine[i].rfind("??", 0) == 0)
      continue;
    known++;
    if (dwarf4)
      EXPECT_EQ(l_lib[i], l_mine[i]) << names[i];
  }
  EXPECT_GE(known, 1u);
}

INSTANTIATE_TEST_SUITE_P(Programs, LinkDebug, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<debug_case> &i) {
                           return std::string(i.param.title);
                         });

}  // namespace

namespace {

// One unit linked on its own with --gc-sections, by both link editors:
// the references to the collected function are cleared as ld.lld clears
// them (0 as its address, a [1, 1) entry in a DWARF 4 range list), and
// every debugging section has ld.lld's size.
const char *const kAlone = R"(
static int square(int x) { return x * x; }
int collected(int x) { return square(x) + 41; }
int table[3] = {1, 2, 3};
int kept(int n) { return square(n) + table[n % 3]; }
int main(void) { return kept(2) == 7 ? 0 : 1; }
)";

struct alone_case {
  const char *title;
  const char *cflags;
  const char *emulation;
  bool gc;  // i386 links collect no sections yet
};

class LinkDebugAlone : public ::testing::TestWithParam<alone_case> {};

TEST_P(LinkDebugAlone, DroppedCodeAndSizesMatchLld) {
  const alone_case &c = GetParam();
  for (const char *tool : {"clang", "ld.lld", "llvm-readelf", "llvm-nm", "llvm-dwarfdump"})
    ASSERT_TRUE(xt::tool_present(tool));
  xt::TempDir dir;
  std::string o = dir.file("a.o");
  ASSERT_TRUE(
      xt::compile(kAlone, "a.c", std::string("-c -O0 -ffunction-sections ") + c.cflags, o, dir));
  std::string args = std::string("-m ") + c.emulation + " -static -e main " +
                     (c.gc ? "--gc-sections " : "") + xt::quote(o);
  std::string ours = dir.file("ours"), theirs = dir.file("theirs");
  ASSERT_EQ(lt::link_with(true, args, ours), 0);
  ASSERT_EQ(lt::link_with(false, args, theirs), 0);
  std::string syms = xt::run("llvm-nm " + xt::quote(ours)).out;
  EXPECT_EQ(syms.find("collected") == std::string::npos, c.gc) << syms;
  EXPECT_NE(syms.find("kept"), std::string::npos) << syms;
  std::map<std::string, std::string> fm = functions(ours), ft = functions(theirs);
  for (const char *f : {"kept", "main", "square"}) {
    ASSERT_TRUE(fm.count(f) && ft.count(f)) << f;
    std::vector<std::string> a = lines_of("llvm-addr2line", ours, {fm[f]});
    EXPECT_EQ(a, lines_of("llvm-addr2line", theirs, {ft[f]})) << f;
    EXPECT_TRUE(a.size() == 1 && a[0].find("a.c:") != std::string::npos) << f;
  }

  std::map<std::string, uint64_t> mine = unloaded_sections(ours), lld = unloaded_sections(theirs);
  size_t compared = 0;
  for (auto &[name, size] : lld)
    if (name == ".debug_str" || name == ".debug_line_str") {
      compared++;
      EXPECT_LE(mine[name], size) << name;  // strings that end others go too
    } else if (name.rfind(".debug_", 0) == 0) {
      compared++;
      EXPECT_EQ(mine[name], size) << name;
    }
  EXPECT_GE(compared, 5u);

  auto dump = [](const std::string &what, const std::string &file) {
    std::string out = xt::run("llvm-dwarfdump " + what + " " + xt::quote(file)).out;
    return out.substr(out.find('\n') + 1);  // past the line naming the file
  };
  if (!c.gc) {
    EXPECT_LE(verify_errors(ours), verify_errors(theirs));
    return;
  }
  std::string die = dump("--debug-info --name=collected", ours);
  EXPECT_NE(die.find("DW_AT_low_pc\t(0x0000000000000000)"), std::string::npos) << die;
  EXPECT_EQ(die, dump("--debug-info --name=collected", theirs));
  auto count = [](const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      n++;
    return n;
  };
  if (std::string(c.cflags).find("-gdwarf-4") != std::string::npos) {
    std::string one = c.emulation == std::string("elf_i386") ? "00000001 00000001"
                                                             : "0000000000000001 0000000000000001";
    std::string r = dump("--debug-ranges", ours);
    EXPECT_EQ(count(r, one), 1u) << r;
    EXPECT_EQ(count(dump("--debug-ranges", theirs), one), 1u);
  } else {
    std::string zero =
        c.emulation == std::string("elf_i386") ? "0x00000000\n" : "0x0000000000000000\n";
    std::string a = dump("--debug-addr", ours);
    EXPECT_EQ(count(a, zero), 1u) << a;
    EXPECT_EQ(count(dump("--debug-addr", theirs), zero), 1u);
  }
  EXPECT_LE(verify_errors(ours), verify_errors(theirs));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, LinkDebugAlone,
    ::testing::Values(alone_case{"x86_64_dwarf4", "-gdwarf-4", "elf_x86_64", true},
                      alone_case{"x86_64_dwarf5", "-g", "elf_x86_64", true},
                      alone_case{"i386_dwarf4", "-m32 -gdwarf-4", "elf_i386", false},
                      alone_case{"i386_dwarf5", "-m32 -g", "elf_i386", false}),
    [](const ::testing::TestParamInfo<alone_case> &i) { return std::string(i.param.title); });

}  // namespace
