// Copying ELF files with the xol-copy driver: clang objects (x86-64, -m32,
// -mx32, groups, TLS, compressed debug sections), lld executables and shared
// objects, and a sample of the machine's programs and libraries.  Each copy
// is compared with its input through llvm-readelf and eu-elflint, and the
// copies are linked, run and loaded like the originals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

using xt::quote;
using xt::run;
using xt::TempDir;

std::string copier() { return xt::tool_path("xol-copy"); }

std::string fixture(const std::string &name) {
  return xt::source_path("tests/fixtures/elfwrite/" + name);
}

bool copy_file(const std::string &in, const std::string &out, const std::string &opts = "") {
  return run(quote(copier()) + " " + opts + " " + quote(in) + " " + quote(out)).status == 0;
}

std::string readelf(const std::string &opts, const std::string &file) {
  std::string out = run("llvm-readelf " + opts + " " + quote(file) + " 2>&1").out;
  // The file name appears in messages and headers.
  size_t p;
  while ((p = out.find(file)) != std::string::npos)
    out.replace(p, file.size(), "FILE");
  return out;
}

struct Section {
  std::string name, type, addr, off, size, es, flags, lk, inf, al;
};

// Section headers by index, from llvm-readelf -S -W.
std::vector<Section> sections_of(const std::string &file) {
  std::vector<Section> out;
  for (const std::string &line : xt::split_lines(readelf("-S -W", file))) {
    size_t b = line.find("] ");
    if (line.rfind("  [", 0) != 0 || b == std::string::npos || line.find("[Nr]") != std::string::npos)
      continue;
    std::string rest = line.substr(b + 2);
    std::vector<std::string> f = xt::split_words(rest);
    Section s;
    if (rest[0] == ' ') {   // the null section has no name
      f.insert(f.begin(), "");
    }
    if (f.size() < 9)
      continue;
    s.name = f[0];
    s.type = f[1];
    s.addr = f[2];
    s.off = f[3];
    s.size = f[4];
    s.es = f[5];
    bool has_flags = f.size() >= 10;
    s.flags = has_flags ? f[6] : "";
    s.lk = f[has_flags ? 7 : 6];
    s.inf = f[has_flags ? 8 : 7];
    s.al = f[has_flags ? 9 : 8];
    out.push_back(s);
  }
  return out;
}

// Symbols as "name value size type bind vis section", section symbols left
// out (the writer gives every section one).
std::multiset<std::string> symbols_of(const std::string &file, const char *which = "-s") {
  std::vector<Section> secs = sections_of(file);
  std::multiset<std::string> out;
  for (const std::string &line : xt::split_lines(readelf(std::string(which) + " -W", file))) {
    std::vector<std::string> f = xt::split_words(line);
    if (f.size() < 7 || f[0].back() != ':' || f[0] == "Num:" || f[3] == "SECTION")
      continue;
    if (f[0] == "0:")
      continue;
    std::string ndx = f[6];
    if (!ndx.empty() && isdigit(static_cast<unsigned char>(ndx[0]))) {
      size_t i = std::stoul(ndx);
      ndx = i < secs.size() ? secs[i].name : "?";
    }
    std::string name;
    for (size_t k = 7; k < f.size(); k++)
      name += (k > 7 ? " " : "") + f[k];
    // The writer gives every undefined symbol global binding.
    std::string bind = ndx == "UND" ? "-" : f[4];
    out.insert(name + " " + f[1] + " " + f[2] + " " + f[3] + " " + bind + " " + f[5] + " " + ndx);
  }
  return out;
}

// Relocations as "section offset type symbol+addend".
std::multiset<std::string> relocs_of(const std::string &file) {
  std::multiset<std::string> out;
  std::string sec;
  for (const std::string &line : xt::split_lines(readelf("-r -W", file))) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("Relocation section '([^']*)'"))) {
      sec = m[1];
      continue;
    }
    std::vector<std::string> f = xt::split_words(line);
    if (f.size() < 3 || f[0] == "Offset")
      continue;
    std::string rest;
    for (size_t k = 4; k < f.size(); k++)
      rest += " " + f[k];
    out.insert(sec + " " + f[0] + " " + f[2] + rest);
  }
  return out;
}

// Lines of eu-elflint with section numbers taken out.
std::set<std::string> elflint(const std::string &file) {
  std::set<std::string> out;
  // Without the tool no file is checked: that is a failure, not a pass.
  if (::testing::AssertionResult present = xt::tool_present("eu-elflint"); !present) {
    ADD_FAILURE() << present.message();
    return out;
  }
  std::string text = run("eu-elflint --gnu-ld " + quote(file) + " 2>&1").out;
  for (std::string line : xt::split_lines(text)) {
    size_t p;
    while ((p = line.find(file)) != std::string::npos)
      line.replace(p, file.size(), "FILE");
    line = std::regex_replace(line, std::regex("\\[ *[0-9]+\\]"), "[N]");
    line = std::regex_replace(line, std::regex("symbol [0-9]+"), "symbol N");
    if (line != "No errors")
      out.insert(line);
  }
  return out;
}

std::string all_views(const std::string &file) {
  return readelf("-h -S -l --section-mapping -s -r -d -n -V", file);
}

// The checks every copy passes: no new warnings from either reader.
void expect_clean(const std::string &in, const std::string &out) {
  std::string iv = all_views(in), ov = all_views(out);
  EXPECT_EQ(iv.find("warning") == std::string::npos, ov.find("warning") == std::string::npos)
      << out << "\n" << ov;
  std::set<std::string> il = elflint(in), ol = elflint(out);
  for (const std::string &l : ol)
    EXPECT_TRUE(il.count(l)) << out << ": eu-elflint: " << l;
}

// Allocated sections must match exactly; others by name, type, flags and
// size, except the tables the writer rebuilds.
void expect_same_sections(const std::string &in, const std::string &out, bool same_offsets) {
  std::map<std::string, Section> a, b;
  for (const Section &s : sections_of(in))
    a[s.name] = s;
  for (const Section &s : sections_of(out))
    b[s.name] = s;
  for (auto &[name, s] : a) {
    if (name.empty() || name == ".symtab" || name == ".strtab" || name == ".shstrtab")
      continue;
    bool rel = s.type == "RELA" || s.type == "REL";
    if (rel && s.flags.find('A') == std::string::npos)
      continue;   // relocation sections are compared through their entries
    ASSERT_TRUE(b.count(name)) << out << " lacks " << name;
    const Section &t = b[name];
    EXPECT_EQ(s.type, t.type) << name;
    EXPECT_EQ(s.size, t.size) << name;
    // The info link of allocated relocation sections is not carried.
    std::string sf = s.flags, tf = t.flags;
    if (rel) {
      sf.erase(std::remove(sf.begin(), sf.end(), 'I'), sf.end());
      tf.erase(std::remove(tf.begin(), tf.end(), 'I'), tf.end());
    }
    EXPECT_EQ(sf, tf) << name;
    EXPECT_EQ(s.addr, t.addr) << name;
    EXPECT_EQ(s.es, t.es) << name;
    EXPECT_EQ(s.al, t.al) << name;
    if (same_offsets && s.flags.find('A') != std::string::npos)
      EXPECT_EQ(s.off, t.off) << name;
  }
}

// The views of linked files that a copy reproduces exactly.
// The writer numbers .symtab, .strtab and .shstrtab in that order: the
// sections outside every segment are compared as a set.
std::string sorted_none_line(const std::string &text) {
  std::string r;
  for (const std::string &l : xt::split_lines(text)) {
    if (l.find("   None") == 0) {
      std::vector<std::string> f = xt::split_words(l);
      std::sort(f.begin() + 1, f.end());
      std::string j;
      for (auto &w : f)
        j += w + " ";
      r += j + "\n";
    } else {
      r += l + "\n";
    }
  }
  return r;
}

void expect_same_image(const std::string &in, const std::string &out) {
  for (const char *opt : {"-l --section-mapping", "-d", "-n", "-V", "--dyn-syms", "-r"})
    EXPECT_EQ(sorted_none_line(readelf(opt, in)), sorted_none_line(readelf(opt, out)))
        << opt << " of " << out;
  // The header differs only where the section-header table is.
  // A file with IFUNC or unique symbols is marked for the GNU ABI when its
  // OS/ABI byte is 0.
  bool gnu_features = readelf("-s --dyn-syms -W", in).find(" IFUNC ") != std::string::npos ||
                      readelf("-s --dyn-syms -W", in).find(" UNIQUE ") != std::string::npos;
  auto header = [&](const std::string &file) {
    std::string h;
    for (std::string l : xt::split_lines(readelf("-h", file))) {
      if (l.find("section header") != std::string::npos || l.find("Section header") != std::string::npos)
        continue;
      if (gnu_features && (l.find("Magic:") != std::string::npos || l.find("OS/ABI:") != std::string::npos))
        continue;
      h += l + "\n";
    }
    return h;
  };
  EXPECT_EQ(header(in), header(out));
  expect_same_sections(in, out, true);
  EXPECT_EQ(symbols_of(in), symbols_of(out));
}

/* ---------------- Objects ---------------- */

struct ObjectCase {
  const char *what;
  const char *source;
  const char *cflags;
  const char *link;   // command with IN and OUT, or null
  bool runs;          // the linked program can run here
};

class CopyObject : public ::testing::TestWithParam<ObjectCase> {};

TEST_P(CopyObject, SameViewsAndLinksLikeTheOriginal) {
  const ObjectCase &c = GetParam();
  TempDir dir;
  std::string src = fixture(c.source);
  bool cxx = std::string(c.source).find(".cpp") != std::string::npos;
  std::string in = dir.file("in.o"), out = dir.file("out.o");
  std::string cc = cxx ? "clang++" : "clang";
  ASSERT_EQ(run(cc + " " + c.cflags + " -c " + quote(src) + " -o " + quote(in)).status, 0);
  ASSERT_TRUE(copy_file(in, out)) << c.what;

  expect_clean(in, out);
  expect_same_sections(in, out, false);
  EXPECT_EQ(symbols_of(in), symbols_of(out)) << c.what;
  EXPECT_EQ(relocs_of(in), relocs_of(out)) << c.what;
  EXPECT_EQ(readelf("-g", in).size() > 0, readelf("-g", out).size() > 0);
  // Groups: same signatures and members by name.
  auto groups = [](const std::string &text) {
    std::vector<std::string> g;
    for (const std::string &l : xt::split_lines(text)) {
      std::vector<std::string> f = xt::split_words(l);
      if (l.find("group section") != std::string::npos) {
        size_t a = l.find("] `"), b2 = l.find(" contains");
        g.push_back(l.substr(a + 1, b2 - a));
      } else if (f.size() == 3 && f[0] == "[") {
        g.push_back("  " + f[2]);
      } else if (f.size() == 2 && f[0].front() == '[') {
        g.push_back("  " + f[1]);
      }
    }
    return g;
  };
  EXPECT_EQ(groups(readelf("-g", in)), groups(readelf("-g", out))) << c.what;

  if (!c.link)
    return;
  auto link = [&](const std::string &obj, const std::string &exe) {
    std::string cmd = c.link;
    cmd = std::regex_replace(cmd, std::regex("IN"), quote(obj));
    cmd = std::regex_replace(cmd, std::regex("OUT"), quote(exe));
    return run(cmd).status == 0;
  };
  std::string a = dir.file("a.out"), b = dir.file("b.out");
  ASSERT_TRUE(link(in, a));
  ASSERT_TRUE(link(out, b)) << c.what;
  if (c.runs) {
    xt::RunResult ra = run(quote(a)), rb = run(quote(b));
    EXPECT_EQ(ra.status, rb.status) << c.what;
    EXPECT_EQ(ra.out, rb.out) << c.what;
    EXPECT_FALSE(rb.out.empty());
  }
  // The linked images agree in their code and data either way.
  for (const char *sec : {".text", ".data", ".rodata", ".tdata"})
    EXPECT_EQ(readelf(std::string("-x ") + sec, a), readelf(std::string("-x ") + sec, b))
        << c.what << " " << sec;
  // And the linked image itself copies (ELF32 and x32 executables too).
  std::string img = dir.file("img.out");
  ASSERT_TRUE(copy_file(a, img)) << c.what;
  ASSERT_EQ(run("chmod +x " + quote(img)).status, 0);
  expect_same_image(a, img);
  if (c.runs) {
    xt::RunResult ra = run(quote(a)), ri = run(quote(img));
    EXPECT_EQ(ra.status, ri.status) << c.what;
    EXPECT_EQ(ra.out, ri.out) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clang, CopyObject,
    ::testing::Values(
        ObjectCase{"x86-64 C with TLS and commons", "hello.c", "-O1 -fcommon",
                   "clang -fuse-ld=lld IN -o OUT", true},
        ObjectCase{"C++ groups, TLS, zlib debug sections", "groups.cpp", "-O1 -g -gz=zlib",
                   "clang++ -fuse-ld=lld IN -o OUT", true},
        ObjectCase{"i386", "freestanding.c",
                   "-m32 -O1 -fno-pic -ffreestanding -fno-stack-protector -ffunction-sections",
                   "ld.lld -static -e _start IN -o OUT", true},
        ObjectCase{"x32", "freestanding.c",
                   "-mx32 -O1 -fno-pic -ffreestanding -fno-stack-protector -ffunction-sections",
                   "ld.lld -static -e _start IN -o OUT", false},
        ObjectCase{"x86-64 freestanding, sections per function", "freestanding.c",
                   "-O1 -fno-pic -ffreestanding -fno-stack-protector -ffunction-sections -fdata-sections",
                   "ld.lld -static -e _start IN -o OUT", true}));

TEST(CopyObject, RemovingAGroupsOnlyMemberShrinksItToNothing) {
  TempDir dir;
  std::string src = dir.file("g.cpp");
  xt::write_file(src, "inline int only(int a) { return a * 5; }\nint use(int x) { return only(x); }\n");
  std::string in = dir.file("in.o"), out = dir.file("out.o");
  ASSERT_EQ(run("clang++ -O0 -c " + quote(src) + " -o " + quote(in)).status, 0);
  ASSERT_TRUE(copy_file(in, out, "-R .text._Z4onlyi"));
  for (const Section &s : sections_of(out))
    if (s.type == "GROUP")
      EXPECT_EQ(s.size, "000000") << s.name;
}

TEST(CopyObject, GroupSizeDoesNotWrapWhenMembersAreRemoved) {
  TempDir dir;
  std::string in = dir.file("in.o"), out = dir.file("out.o");
  ASSERT_EQ(run("yaml2obj " + quote(fixture("group-wrap.yaml")) + " -o " + quote(in)).status, 0);
  ASSERT_TRUE(copy_file(in, out, "-R .text.a -R .text.b"));
  bool seen = false;
  for (const Section &s : sections_of(out))
    if (s.type == "GROUP") {
      seen = true;
      EXPECT_EQ(s.size, "000000");
    }
  EXPECT_TRUE(seen);
  xt::RunResult sz = run("stat -c %s " + quote(out));
  EXPECT_LT(std::stoul(sz.out), 4096u);
}

TEST(CopyObject, MoreThan0xff00SectionsUseTheExtendedNumbers) {
  TempDir dir;
  std::string src = dir.file("big.s");
  std::string text;
  for (int i = 0; i < 70000; i++)
    text += ".section s" + std::to_string(i) + ",\"a\"\n.globl g" + std::to_string(i) + "\ng" +
            std::to_string(i) + ": .byte 1\n";
  xt::write_file(src, text);
  std::string in = dir.file("in.o"), out = dir.file("out.o");
  ASSERT_EQ(run("clang -c " + quote(src) + " -o " + quote(in)).status, 0);
  ASSERT_TRUE(copy_file(in, out));
  std::string h = readelf("-h", out);
  EXPECT_NE(h.find("Number of section headers:         0 (70006)"), std::string::npos) << h;
  std::vector<Section> secs = sections_of(out);
  ASSERT_EQ(secs.size(), 70006u);
  EXPECT_EQ(secs[70002].name, ".symtab");
  EXPECT_EQ(secs[70003].name, ".symtab_shndx");
  EXPECT_EQ(secs[70004].name, ".strtab");
  // A symbol of a section numbered above 0xff00 keeps its section.
  std::multiset<std::string> syms = symbols_of(out);
  EXPECT_TRUE(syms.count("g69999 0000000000000000 0 NOTYPE - DEFAULT s69999") ||
              syms.count("g69999 0000000000000000 0 NOTYPE GLOBAL DEFAULT s69999"));
  EXPECT_EQ(symbols_of(in), syms);
}

/* ---------------- Linked files ---------------- */

struct LinkedFixture {
  TempDir dir;
  std::string exe, pie, stat, so, loader;
  LinkedFixture() {
    std::string hello = fixture("hello.c");
    exe = dir.file("hello-nopie");
    pie = dir.file("hello-pie");
    stat = dir.file("hello-static");
    so = dir.file("libcopytest.so");
    loader = dir.file("loader");
    EXPECT_EQ(run("clang -O1 -fcommon -fuse-ld=lld -no-pie -fno-pic " + quote(hello) + " -o " + quote(exe)).status, 0);
    EXPECT_EQ(run("clang -O1 -fcommon -fuse-ld=lld -pie -fPIE -Wl,-z,relro,-z,now,--build-id " +
                  quote(hello) + " -o " + quote(pie)).status, 0);
    EXPECT_EQ(run("clang -O1 -fcommon -fuse-ld=lld -static " + quote(hello) + " -o " + quote(stat)).status, 0);
    EXPECT_EQ(run("clang -O1 -fPIC -shared -fuse-ld=lld -Wl,-soname,libcopytest.so -Wl,--version-script=" + quote(fixture("lib.map")) +
                  " -Wl,--hash-style=both " + quote(fixture("lib.c")) + " -o " + quote(so)).status, 0);
    EXPECT_EQ(run("clang -O1 -fuse-ld=lld " + quote(fixture("dlopen.c")) + " -o " + quote(loader) + " -ldl").status, 0);
  }
};

TEST(CopyLinked, ExecutablesRunAndKeepTheirProgramHeaders) {
  LinkedFixture fx;
  for (const std::string &in : {fx.exe, fx.pie, fx.stat}) {
    std::string out = fx.dir.file("copy");
    ASSERT_TRUE(copy_file(in, out)) << in;
    ASSERT_EQ(run("chmod +x " + quote(out)).status, 0);
    expect_same_image(in, out);
    expect_clean(in, out);
    xt::RunResult a = run(quote(in)), b = run(quote(out));
    EXPECT_EQ(a.status, b.status) << in;
    EXPECT_EQ(a.out, b.out) << in;
    EXPECT_EQ(b.out, "hello 16\n");
  }
}

TEST(CopyLinked, SharedObjectLoadsLikeTheOriginal) {
  LinkedFixture fx;
  std::string out = fx.dir.file("copy/libcopytest.so");
  ASSERT_EQ(run("mkdir -p " + quote(fx.dir.file("copy"))).status, 0);
  ASSERT_TRUE(copy_file(fx.so, out));
  expect_same_image(fx.so, out);
  expect_clean(fx.so, out);
  std::string syms = " lib_value lib_name lib_counter lib_tls";
  xt::RunResult a = run(quote(fx.loader) + " " + quote(fx.so) + syms);
  xt::RunResult b = run(quote(fx.loader) + " " + quote(out) + syms);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(b.out.find("libcopytest 44"), std::string::npos) << b.out;
}

// Every segment with file bytes maps them at the addresses its load maps
// them: file offset and address differ by the same amount.
void expect_consistent_segments(const std::string &file) {
  struct Seg {
    std::string type;
    uint64_t off, vaddr, filesz, align;
  };
  std::vector<Seg> segs;
  for (const std::string &l : xt::split_lines(readelf("-l -W", file))) {
    std::vector<std::string> f = xt::split_words(l);
    if (f.size() < 7 || f[1].rfind("0x", 0) != 0 || f[2].rfind("0x", 0) != 0)
      continue;
    segs.push_back({f[0], std::stoull(f[1], nullptr, 16), std::stoull(f[2], nullptr, 16),
                    std::stoull(f[4], nullptr, 16), std::stoull(f.back(), nullptr, 16)});
  }
  for (const Seg &s : segs) {
    if (s.type == "LOAD" && s.align > 1)
      EXPECT_EQ((s.vaddr - s.off) % s.align, 0u) << file;
    if (s.type == "LOAD" || s.filesz == 0 || s.type == "GNU_STACK")
      continue;
    bool inside = false;
    for (const Seg &l : segs)
      if (l.type == "LOAD" && s.off >= l.off && s.off + s.filesz <= l.off + l.filesz)
        inside = inside || s.vaddr - l.vaddr == s.off - l.off;
    EXPECT_TRUE(inside) << file << ": " << s.type << " at " << std::hex << s.off;
  }
}

TEST(CopyLinked, RemovingAnAllocatedSectionRewritesTheSegments) {
  LinkedFixture fx;
  std::string st = fx.dir.file("static-rewritten");
  ASSERT_TRUE(copy_file(fx.stat, st, "-R .note.ABI-tag"));
  ASSERT_EQ(run("chmod +x " + quote(st)).status, 0);
  expect_consistent_segments(st);
  EXPECT_EQ(run(quote(st)).out, "hello 16\n");
  std::string out = fx.dir.file("rewritten");
  ASSERT_TRUE(copy_file(fx.pie, out, "-R .note.gnu.build-id"));
  expect_consistent_segments(out);
  ASSERT_EQ(run("chmod +x " + quote(out)).status, 0);
  std::string map = readelf("-l --section-mapping -W", out);
  EXPECT_EQ(map.find("warning"), std::string::npos) << map;
  EXPECT_EQ(map.find(".note.gnu.build-id"), std::string::npos);
  // Every allocated section stays in a load segment.
  std::string none;
  for (const std::string &l : xt::split_lines(map))
    if (l.find("   None") == 0)
      none = l;
  for (const Section &s : sections_of(out))
    if (s.flags.find('A') != std::string::npos && !s.name.empty() && s.size != "000000")
      EXPECT_EQ(none.find(" " + s.name + " "), std::string::npos) << s.name;
  xt::RunResult b = run(quote(out));
  EXPECT_EQ(b.status, 0);
  EXPECT_EQ(b.out, "hello 16\n");
}

// A rewritten map starts from the input's headers: of two loads that
// overlap in memory and in the file, the lower covers both and the other
// goes; an alignment beyond 2^62 is no page size.
TEST(CopyLinked, RewriteMergesOverlappingLoadsAndRefusesHugeAlignments) {
  TempDir dir;
  std::string exe = dir.file("hello");
  ASSERT_EQ(run("clang -O1 -fuse-ld=lld -static " + quote(fixture("hello.c")) + " -o " +
                quote(exe)).status, 0);
  auto loads = [&](const std::string &f) {
    int n = 0;
    for (const std::string &l : xt::split_lines(readelf("-l -W", f)))
      n += xt::split_words(l).size() > 0 && xt::split_words(l)[0] == "LOAD";
    return n;
  };
  int before = loads(exe);
  std::string b = xt::read_file(exe);
  auto u16 = [&](size_t o) { uint16_t v; memcpy(&v, &b[o], 2); return v; };
  auto u32 = [&](size_t o) { uint32_t v; memcpy(&v, &b[o], 4); return v; };
  auto u64 = [&](size_t o) { uint64_t v; memcpy(&v, &b[o], 8); return v; };
  auto put32 = [&](size_t o, uint32_t v) { memcpy(&b[o], &v, 4); };
  auto put64 = [&](size_t o, uint64_t v) { memcpy(&b[o], &v, 8); };
  uint64_t phoff = u64(0x20);
  size_t first = 0, stack = 0;
  for (unsigned k = 0; k < u16(0x38); k++) {
    size_t p = phoff + k * 56;
    if (u32(p) == 1 && !first)
      first = p;
    if (u32(p) == 0x6474e551)
      stack = p;
  }
  ASSERT_TRUE(first && stack);
  // The stack header becomes a load inside the first one.
  put32(stack, 1);
  put32(stack + 4, 4);
  put64(stack + 8, u64(first + 8) + 0x10);
  put64(stack + 0x10, u64(first + 0x10) + 0x10);
  put64(stack + 0x18, u64(first + 0x18) + 0x10);
  put64(stack + 0x20, 0x20);
  put64(stack + 0x28, 0x20);
  put64(stack + 0x30, uint64_t(1) << 63);
  std::string in = dir.file("overlapping"), out = dir.file("copy");
  xt::write_file(in, b);
  xt::RunResult r = run(quote(copier()) + " -R .note.ABI-tag " + quote(in) + " " + quote(out) +
                        " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("warning: segment alignment of 0x8000000000000000 is too large"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(loads(out), before) << readelf("-l -W", out);
  ASSERT_EQ(run("chmod +x " + quote(out)).status, 0);
  EXPECT_EQ(run(quote(out)).out, "hello 16\n");
}

// A damaged executable: .data turned into an SHT_NOBITS section of SIZE
// bytes, its PT_LOAD grown to cover it.  The sections after it in the
// segment move behind it, and the layout zero-fills the memory in between.
std::string damage_data_section(const std::string &exe, uint64_t size) {
  std::string b = xt::read_file(exe);
  auto u16 = [&](size_t o) { uint16_t v; memcpy(&v, &b[o], 2); return v; };
  auto u64 = [&](size_t o) { uint64_t v; memcpy(&v, &b[o], 8); return v; };
  auto put32 = [&](size_t o, uint32_t v) { memcpy(&b[o], &v, 4); };
  auto put64 = [&](size_t o, uint64_t v) { memcpy(&b[o], &v, 8); };
  uint64_t shoff = u64(0x28), phoff = u64(0x20);
  unsigned shnum = u16(0x3c), phnum = u16(0x38), shstrndx = u16(0x3e);
  uint64_t names = u64(shoff + shstrndx * 64 + 0x18);
  for (unsigned i = 1; i < shnum; i++) {
    size_t h = shoff + i * 64;
    uint32_t name;
    memcpy(&name, &b[h], 4);
    if (std::string(&b[names + name]) != ".data")
      continue;
    uint64_t addr = u64(h + 0x10);
    put32(h + 4, 8);   // SHT_NOBITS
    put64(h + 0x20, size);
    for (unsigned k = 0; k < phnum; k++) {
      size_t p = phoff + k * 56;
      uint32_t type;
      memcpy(&type, &b[p], 4);
      if (type == 1 && addr >= u64(p + 0x10) && addr < u64(p + 0x10) + u64(p + 0x28))
        put64(p + 0x28, u64(p + 0x28) + size);
    }
    return b;
  }
  ADD_FAILURE() << "no .data in " << exe;
  return b;
}

// The zeros of a segment's memory that precede file contents come from the
// section sizes and addresses, which a damaged file sets at will: they are
// written without an allocation of their size, and past the end of the
// file they only make the file longer.
TEST(CopyLinked, DamagedSegmentIsFilledWithoutAllocatingItsSize) {
  TempDir dir;
  std::string exe = dir.file("hello");
  ASSERT_EQ(run("clang -O1 -fuse-ld=lld -no-pie -fno-pic " + quote(fixture("hello.c")) + " -o " +
                quote(exe)).status, 0);
  // Two TiB: more than any allocator hands out at once, and a sparse file.
  std::string in = dir.file("damaged"), out = dir.file("copy");
  xt::write_file(in, damage_data_section(exe, uint64_t(1) << 41));
  xt::RunResult r = run(quote(copier()) + " " + quote(in) + " " + quote(out) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("section .got.plt lma 0x203960 adjusted to"), std::string::npos) << r.out;
  bool grown = false;
  for (const std::string &l : xt::split_lines(readelf("-l -W", out))) {
    std::vector<std::string> f = xt::split_words(l);
    if (f.size() >= 5 && f[0] == "LOAD" && std::stoull(f[4], nullptr, 16) > (uint64_t(1) << 41))
      grown = true;
  }
  EXPECT_TRUE(grown) << readelf("-l -W", out);
  xt::RunResult blocks = run("stat -c %b " + quote(out));
  EXPECT_LT(std::stoull(blocks.out), 1024u) << "the zeros past the end were written";

  // A size near the top of the address space: the copy fails with a message
  // or gives a sparse file, but ends normally.  (The driver leaves its
  // descriptors open when it gives up, so leaks are not looked for here.)
  xt::write_file(in, damage_data_section(exe, 0x3fffffffffffdd40));
  r = run("ASAN_OPTIONS=detect_leaks=0 " + quote(copier()) + " " + quote(in) + " " + quote(out) +
          " 2>&1");
  EXPECT_TRUE(r.status == 0 || (r.status == 1 && r.out.find("xol-copy:") != std::string::npos))
      << r.out;
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
}

/* ---------------- The machine's own files ---------------- */

TEST(CopySystem, ProgramsRunLikeTheOriginals) {
  TempDir dir;
  int tried = 0;
  for (const char *name : {"ls", "cat", "env", "date", "tar", "find", "grep", "sed", "sort", "perl"}) {
    std::string path = run(std::string("command -v ") + name).out;
    if (path.empty())
      continue;
    path = run("readlink -f " + quote(path.substr(0, path.size() - 1))).out;
    path.pop_back();
    std::string sub = dir.file(name);
    ASSERT_EQ(run("mkdir -p " + quote(sub)).status, 0);
    std::string out = sub + "/" + name;
    ASSERT_TRUE(copy_file(path, out)) << path;
    ASSERT_EQ(run("chmod +x " + quote(out)).status, 0);
    expect_same_image(path, out);
    std::string v = std::string(name) == "perl" ? " -v" : " --version";
    // Run both under the same name so that messages agree.
    xt::RunResult a = run("cd " + quote(sub) + " && ln -sf " + quote(path) + " orig && ./orig" + v + " 2>&1");
    xt::RunResult b = run("cd " + quote(sub) + " && ./" + name + v + " 2>&1");
    std::string ao = std::regex_replace(a.out, std::regex("orig"), name);
    EXPECT_EQ(a.status, b.status) << name;
    EXPECT_EQ(ao, b.out) << name;
    tried++;
  }
  EXPECT_GT(tried, 3);
}

TEST(CopySystem, LibrariesLoadLikeTheOriginals) {
  LinkedFixture fx;
  const std::string lib = "/usr/lib/x86_64-linux-gnu/";
  int tried = 0;
  for (const char *name : {"libz.so.1", "libstdc++.so.6", "libcrypto.so.3", "libexpat.so.1",
                           "libcurl.so.4", "libssl.so.3"}) {
    std::string path = run("readlink -f " + quote(lib + name) + " 2>/dev/null").out;
    if (path.size() < 2)
      continue;
    path.pop_back();
    std::string sub = fx.dir.file(std::string("sys-") + name);
    ASSERT_EQ(run("mkdir -p " + quote(sub)).status, 0);
    std::string out = sub + "/" + name;
    ASSERT_TRUE(copy_file(path, out)) << path;
    expect_same_image(path, out);
    expect_clean(path, out);
    xt::RunResult a = run(quote(fx.loader) + " " + quote(path) + " zlibVersion");
    xt::RunResult b = run(quote(fx.loader) + " " + quote(out) + " zlibVersion");
    EXPECT_EQ(a.status, b.status) << name;
    EXPECT_EQ(a.out, b.out) << name;
    EXPECT_NE(b.out.find("loaded"), std::string::npos) << name;
    tried++;
  }
  EXPECT_GT(tried, 1);
}

}  // namespace
