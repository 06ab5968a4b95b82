// Checks of linked files rather than runs: the dynamic section agrees with
// the sections it names, relocation sections hold exactly the relocations
// sized for them, the hash tables answer every defined dynamic symbol; and
// damaged inputs fail the link with a message, never a crash.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "link_test_util.h"

namespace {

using lt::kind;

struct section_row {
  uint64_t addr = 0, off = 0, size = 0;
};

// Section name -> address, offset and size, as llvm-readelf reads them.
std::map<std::string, section_row> sections_of(const std::string &file) {
  std::map<std::string, section_row> m;
  xt::RunResult r = xt::run("llvm-readelf -SW " + xt::quote(file));
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t lb = line.find(']');
    if (line.find('[') == std::string::npos || lb == std::string::npos)
      continue;
    std::istringstream in(line.substr(lb + 1));
    std::string name, type, addr, off, size;
    if (!(in >> name >> type >> addr >> off >> size))
      continue;
    section_row s;
    s.addr = strtoull(addr.c_str(), nullptr, 16);
    s.off = strtoull(off.c_str(), nullptr, 16);
    s.size = strtoull(size.c_str(), nullptr, 16);
    m[name] = s;
  }
  return m;
}

// Dynamic tag name -> value.
std::map<std::string, uint64_t> dynamic_of(const std::string &file) {
  std::map<std::string, uint64_t> m;
  xt::RunResult r = xt::run("llvm-readelf -d " + xt::quote(file));
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t open = line.find('('), close = line.find(')');
    if (line.find("0x") != 2 || open == std::string::npos || close == std::string::npos)
      continue;
    std::string tag = line.substr(open + 1, close - open - 1);
    std::istringstream in(line.substr(close + 1));
    std::string value;
    in >> value;
    m[tag] = strtoull(value.c_str(), nullptr, 0);
  }
  return m;
}

// Builds a shared object and a PIE against it with both hash styles.
struct dyn_outputs {
  std::string lib, exe;
  bool ok = false;
};
dyn_outputs build_dynamic(const xt::TempDir &dir) {
  dyn_outputs o;
  const char *lib = "int lib_v = 3; __thread int lib_t; int lib_f(int x) { return x + lib_v; }\n"
                    "int lib_g(void) { return lib_t++; }\n";
  const char *exe = "#include <stdio.h>\nextern int lib_v; int lib_f(int);\n"
                    "int main(void) { printf(\"%d\\n\", lib_f(lib_v)); return 0; }\n";
  if (!xt::compile(lib, "lib.c", "-c -O1 -fPIC", dir.file("lib.o"), dir) ||
      !xt::compile(exe, "exe.c", "-c -O1 -fPIE", dir.file("exe.o"), dir))
    return o;
  o.lib = dir.file("libchk.so");
  o.exe = dir.file("exe");
  std::string hs = " --hash-style=both";
  if (lt::link_with(true, lt::program_args(kind::shared, xt::quote(dir.file("lib.o"))) +
                              " -soname libchk.so" + hs,
                    o.lib) != 0)
    return o;
  if (lt::link_with(true, lt::program_args(kind::pie, xt::quote(dir.file("exe.o")),
                                           xt::quote(o.lib)) + hs,
                    o.exe) != 0)
    return o;
  o.ok = true;
  return o;
}

void check_dynamic_consistency(const std::string &file) {
  SCOPED_TRACE(file);
  auto secs = sections_of(file);
  auto dyn = dynamic_of(file);
  ASSERT_FALSE(dyn.empty());
  const std::pair<const char *, const char *> addr_tags[] = {
      {"STRTAB", ".dynstr"}, {"SYMTAB", ".dynsym"},   {"HASH", ".hash"},
      {"GNU_HASH", ".gnu.hash"}, {"RELA", ".rela.dyn"}, {"JMPREL", ".rela.plt"},
      {"PLTGOT", ".got.plt"}, {"VERSYM", ".gnu.version"}, {"VERNEED", ".gnu.version_r"},
      {"VERDEF", ".gnu.version_d"}, {"INIT_ARRAY", ".init_array"},
      {"FINI_ARRAY", ".fini_array"}};
  for (const auto &[tag, name] : addr_tags) {
    if (!dyn.count(tag))
      continue;
    ASSERT_TRUE(secs.count(name)) << tag << " without " << name;
    EXPECT_EQ(dyn[tag], secs[name].addr) << tag;
  }
  const std::pair<const char *, const char *> size_tags[] = {
      {"STRSZ", ".dynstr"}, {"RELASZ", ".rela.dyn"}, {"PLTRELSZ", ".rela.plt"},
      {"INIT_ARRAYSZ", ".init_array"}, {"FINI_ARRAYSZ", ".fini_array"}};
  for (const auto &[tag, name] : size_tags)
    if (dyn.count(tag))
      EXPECT_EQ(dyn[tag], secs[name].size) << tag;
  EXPECT_TRUE(dyn.count("PLTGOT"));
  // Every relocation slot sized was filled: the counts equal size / 24 and
  // no slot is left as R_X86_64_NONE.
  xt::RunResult r = xt::run("llvm-readelf -r " + xt::quote(file));
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t q = line.find("Relocation section '");
    if (q == std::string::npos)
      continue;
    std::string name = line.substr(q + 20, line.find('\'', q + 20) - q - 20);
    size_t c = line.find("contains ");
    uint64_t n = strtoull(line.c_str() + c + 9, nullptr, 10);
    EXPECT_EQ(n * 24, secs[name].size) << name;
  }
  EXPECT_EQ(r.out.find("R_X86_64_NONE"), std::string::npos) << r.out;
  // Both hash tables find every defined dynamic symbol.
  xt::RunResult dsyms = xt::run("llvm-readelf --dyn-syms " + xt::quote(file));
  xt::RunResult hsyms = xt::run("llvm-readelf --hash-symbols " + xt::quote(file));
  std::string sysv = hsyms.out.substr(0, hsyms.out.find(".gnu.hash"));
  std::string gnu = hsyms.out.substr(hsyms.out.find(".gnu.hash"));
  for (const std::string &line : xt::split_lines(dsyms.out)) {
    std::istringstream in(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(in >> num >> value >> size >> type >> bind >> vis >> ndx >> name) || ndx == "UND" ||
        num.back() != ':')
      continue;
    EXPECT_NE(sysv.find(" " + name), std::string::npos) << name << " not in .hash";
    EXPECT_NE(gnu.find(" " + name), std::string::npos) << name << " not in .gnu.hash";
  }
}

TEST(LinkChecks, DynamicSectionsAgreeWithTheirSections) {
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  dyn_outputs o = build_dynamic(dir);
  ASSERT_TRUE(o.ok);
  check_dynamic_consistency(o.lib);
  check_dynamic_consistency(o.exe);
  lt::outcome run = lt::run_program(o.exe, dir.path());
  EXPECT_EQ(run.output, "6\nexit=0\n");
}

// eu-elflint finds no more in the link editor's outputs than in ld.lld's
// outputs of the same links.
TEST(LinkChecks, ElflintNoWorseThanLld) {
  ASSERT_TRUE(xt::tool_present("eu-elflint"));
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  const char *src = "#include <stdio.h>\n__thread int t = 1;\nint main(void) { printf(\"%d\\n\", t); return 0; }\n";
  ASSERT_TRUE(xt::compile(src, "m.c", "-c -O1 -fPIE", dir.file("m.o"), dir));
  for (kind k : {kind::static_pde, kind::dynamic_pde, kind::pie}) {
    std::string args = lt::program_args(k, xt::quote(dir.file("m.o")));
    ASSERT_EQ(lt::link_with(false, args, dir.file("lld")), 0);
    ASSERT_EQ(lt::link_with(true, args, dir.file("xol")), 0);
    EXPECT_LE(lt::elflint_count(dir.file("xol")), lt::elflint_count(dir.file("lld")))
        << xt::run("eu-elflint --gnu-ld " + xt::quote(dir.file("xol")) + " 2>&1").out;
  }
}

// The build id of FILE as llvm-readelf -n prints it ("" when none).
std::string build_id_of(const std::string &file) {
  xt::RunResult r = xt::run("llvm-readelf -n " + xt::quote(file));
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t at = line.find("Build ID: ");
    if (at != std::string::npos)
      return line.substr(at + 10);
  }
  return "";
}

// --build-id writes a note of the style's size into a program that still
// runs; a hash of the file is the same for the same link, and its size is
// the one ld.lld gives the same style.
TEST(LinkChecks, BuildIdNote) {
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  ASSERT_TRUE(xt::compile("#include <stdio.h>\nint main(void) { puts(\"id\"); return 0; }\n",
                          "m.c", "-c -O1 -fPIE", dir.file("m.o"), dir));
  struct style_case {
    const char *option;
    size_t hex_digits;  // 0: no note
    const char *fixed;  // the id itself when the style gives it
  } cases[] = {
      {"--build-id", 16, nullptr},      {"--build-id=fast", 16, nullptr},
      {"--build-id=sha1", 40, nullptr}, {"--build-id=tree", 40, nullptr},
      {"--build-id=uuid", 32, nullptr}, {"--build-id=0xDEADbeef01", 10, "deadbeef01"},
      {"--build-id=none", 0, nullptr},
  };
  for (kind k : {kind::static_pde, kind::pie}) {
    for (const style_case &c : cases) {
      SCOPED_TRACE(c.option);
      std::string args = std::string(c.option) + " " + lt::program_args(k, xt::quote(dir.file("m.o")));
      ASSERT_EQ(lt::link_with(true, args, dir.file("a")), 0);
      std::string id = build_id_of(dir.file("a"));
      EXPECT_EQ(id.size(), c.hex_digits) << id;
      if (c.fixed)
        EXPECT_EQ(id, c.fixed);
      lt::outcome run = lt::run_program(dir.file("a"));
      EXPECT_EQ(run.output, "id\nexit=0\n");
      // ld.lld gives each style the same size (its note of given bytes
      // whose count is not a multiple of four does not read back).
      if (!c.fixed) {
        ASSERT_EQ(lt::link_with(false, args, dir.file("lld")), 0);
        EXPECT_EQ(build_id_of(dir.file("lld")).size(), c.hex_digits);
      }
      if (c.hex_digits == 40 || (c.hex_digits == 16 && !c.fixed)) {
        ASSERT_EQ(lt::link_with(true, args, dir.file("b")), 0);
        EXPECT_EQ(build_id_of(dir.file("b")), id);
        EXPECT_EQ(xt::read_file(dir.file("a")), xt::read_file(dir.file("b")));
        // A link that differs by one byte gets another id.
        ASSERT_EQ(lt::link_with(true, args + " -z stack-size=0x123456", dir.file("d")), 0);
        EXPECT_NE(build_id_of(dir.file("d")), id);
      }
      if (c.hex_digits == 40 || (c.hex_digits == 16 && !c.fixed)) {
        // The hash without the processor's SHA or vector instructions is
        // the same.
        const char *plain = c.hex_digits == 40 ? "XOL_LINK_PLAIN_SHA1=1 " : "XOL_LINK_PLAIN_HASH=1 ";
        ASSERT_EQ(xt::run(plain + xt::quote(lt::xol_link()) + " -o " +
                          xt::quote(dir.file("p")) + " " + args).status, 0);
        EXPECT_EQ(xt::read_file(dir.file("a")), xt::read_file(dir.file("p")));
      }
    }
  }
  EXPECT_NE(lt::link_with(true, "--build-id=bogus " + lt::program_args(kind::pie, xt::quote(dir.file("m.o"))),
                          dir.file("c")), 0);
  EXPECT_NE(lt::link_with(true, "--build-id=0x1 " + lt::program_args(kind::pie, xt::quote(dir.file("m.o"))),
                          dir.file("c")), 0);
}

// NAME.o of a PIE with an array a little over 3 MiB, its elements INIT.
bool compile_big(xt::TempDir &dir, const std::string &name, const std::string &init) {
  return xt::compile("const char big[(3 << 20) + 13] = {" + init + "};\n"
                     "int main(void) { return big[1] - 2; }\n",
                     name + ".c", "-c -O1 -fPIE", dir.file(name + ".o"), dir);
}

// A SHA1 id is the SHA1 of the output with the id's own bytes zero, also
// for an output of several megabytes whose size is no multiple of 64.
TEST(LinkChecks, Sha1BuildIdIsTheHashOfTheOutput) {
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  ASSERT_TRUE(xt::tool_present("sha1sum"));
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  ASSERT_TRUE(compile_big(dir, "m", "1, 2, 3"));
  for (const char *extra : {"", " -z stack-size=0x1234"}) {
    SCOPED_TRACE(extra);
    std::string args = "--build-id=sha1" + std::string(extra) + " " +
                       lt::program_args(kind::pie, xt::quote(dir.file("m.o")));
    ASSERT_EQ(lt::link_with(true, args, dir.file("a")), 0);
    std::string id = build_id_of(dir.file("a"));
    ASSERT_EQ(id.size(), 40u);
    std::string bytes = xt::read_file(dir.file("a"));
    ASSERT_GT(bytes.size(), size_t(3) << 20);
    std::string raw;
    for (size_t i = 0; i < 40; i += 2)
      raw += static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16));
    size_t at = bytes.find(raw);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(bytes.find(raw, at + 1), std::string::npos);
    bytes.replace(at, 20, std::string(20, '\0'));
    xt::write_file(dir.file("zeroed"), bytes);
    xt::RunResult sum = xt::run("sha1sum " + xt::quote(dir.file("zeroed")));
    EXPECT_EQ(sum.out.substr(0, 40), id);
  }
}

// The fast id of an output read in several windows, whose size is no
// multiple of a stripe, is the same through the vector and the plain code,
// and moves with one byte of a late window.
TEST(LinkChecks, FastBuildIdOverSeveralWindows) {
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  ASSERT_TRUE(compile_big(dir, "m", "1, 2, 3"));
  ASSERT_TRUE(compile_big(dir, "n", "1, 2, 3, [(3 << 20) - 100] = 1"));
  std::string ids[3];
  const char *objects[3] = {"m.o", "m.o", "n.o"};
  for (int i = 0; i < 3; i++) {
    std::string out = dir.file("a" + std::to_string(i));
    std::string cmd = std::string(i == 1 ? "XOL_LINK_PLAIN_HASH=1 " : "") + xt::quote(lt::xol_link()) +
                      " -o " + xt::quote(out) + " --build-id=fast " +
                      lt::program_args(kind::pie, xt::quote(dir.file(objects[i])));
    ASSERT_EQ(xt::run(cmd).status, 0) << cmd;
    ids[i] = build_id_of(out);
    EXPECT_EQ(ids[i].size(), 16u);
  }
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
}

// The vector code takes two stripes a turn: outputs whose last window
// ends on an odd and on an even count of stripes get the plain code's id.
TEST(LinkChecks, FastBuildIdOnEitherCountOfStripes) {
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  uint64_t stripes[2];
  for (int extra = 0; extra < 2; extra++) {
    std::string name = "s" + std::to_string(extra);
    ASSERT_TRUE(xt::compile("const char big[(1 << 20) + 13 + " + std::to_string(64 * extra) +
                                "] = {1, 2, 3};\n"
                                "int main(void) { return big[1] - 2; }\n",
                            name + ".c", "-c -O1 -fPIE", dir.file(name + ".o"), dir));
    std::string ids[2];
    for (int plain = 0; plain < 2; plain++) {
      std::string out = dir.file(name + (plain ? "p" : "v"));
      std::string cmd = std::string(plain ? "XOL_LINK_PLAIN_HASH=1 " : "") +
                        xt::quote(lt::xol_link()) + " -o " + xt::quote(out) + " --build-id=fast " +
                        lt::program_args(kind::pie, xt::quote(dir.file(name + ".o")));
      ASSERT_EQ(xt::run(cmd).status, 0) << cmd;
      ids[plain] = build_id_of(out);
      EXPECT_EQ(ids[plain].size(), 16u);
    }
    EXPECT_EQ(ids[0], ids[1]);
    stripes[extra] = xt::read_file(dir.file(name + "v")).size() / 64;
  }
  // One more stripe of data: the two links end on counts of each parity.
  EXPECT_EQ(stripes[1], stripes[0] + 1);
}

/* ------------------------------------------------------------------ */
/* Damaged inputs.                                                      */

uint64_t get_le(const std::vector<uint8_t> &b, uint64_t at, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; i++)
    v |= uint64_t(b.at(at + i)) << (8 * i);
  return v;
}
void put_le(std::vector<uint8_t> &b, uint64_t at, unsigned n, uint64_t v) {
  for (unsigned i = 0; i < n; i++)
    b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Offset of the 64-byte section header of NAME in an ELF64 file.
uint64_t shdr_of(const std::vector<uint8_t> &b, const std::string &file, const std::string &name) {
  xt::RunResult r = xt::run("llvm-readelf -SW " + xt::quote(file));
  uint64_t shoff = get_le(b, 0x28, 8);
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t lb = line.find('['), rb = line.find(']');
    if (lb == std::string::npos || rb == std::string::npos)
      continue;
    std::istringstream in(line.substr(rb + 1));
    std::string n;
    in >> n;
    if (n == name)
      return shoff + 64 * strtoull(line.c_str() + lb + 1, nullptr, 10);
  }
  return 0;
}

struct damage_case {
  const char *title;
  bool shared;           // damage the shared library (else the object)
  const char *section;   // whose header or contents are changed
  // Changes the bytes; HDR is the section header's offset.
  void (*damage)(std::vector<uint8_t> &b, uint64_t hdr);
  const char *message;   // a part of the expected message
};

const damage_case kDamage[] = {
    {"relocation symbol index out of range", false, ".rela.text",
     [](std::vector<uint8_t> &b, uint64_t hdr) {
       uint64_t off = get_le(b, hdr + 0x18, 8);
       put_le(b, off + 8 + 4, 4, 0x7fffff);   // r_info's symbol of the first entry
     },
     "bad reloc symbol index"},
    {"relocation section larger than the file", false, ".rela.text",
     [](std::vector<uint8_t> &b, uint64_t hdr) { put_le(b, hdr + 0x20, 8, 0x1000000008ull); },
     "relocations of section `.text' lie outside the file"},
    {"relocation offset past the section", false, ".rela.text",
     [](std::vector<uint8_t> &b, uint64_t hdr) {
       uint64_t off = get_le(b, hdr + 0x18, 8);
       put_le(b, off, 8, 0xfffffff0ull);
     },
     "(.text+0xfffffff0): reloc against `lib_data"},
    {"symbol section index out of range", false, ".symtab",
     [](std::vector<uint8_t> &b, uint64_t hdr) {
       uint64_t off = get_le(b, hdr + 0x18, 8), size = get_le(b, hdr + 0x20, 8);
       put_le(b, off + size - 24 + 6, 2, 0xfe00);   // st_shndx of the last symbol
     },
     "bad section index"},
    {"version table shorter than .dynsym", true, ".gnu.version",
     [](std::vector<uint8_t> &b, uint64_t hdr) { put_le(b, hdr + 0x20, 8, 2); },
     "invalid version offset"},
    {"version index past the definitions", true, ".gnu.version",
     [](std::vector<uint8_t> &b, uint64_t hdr) {
       uint64_t off = get_le(b, hdr + 0x18, 8), size = get_le(b, hdr + 0x20, 8);
       put_le(b, off + size - 2, 2, 0x7f00);
     },
     "invalid version"},
    {"truncated .dynamic", true, ".dynamic",
     [](std::vector<uint8_t> &b, uint64_t hdr) { put_le(b, hdr + 0x20, 8, 0x7fffffff); },
     ""},
};

class DamagedInputs : public ::testing::TestWithParam<damage_case> {};

TEST_P(DamagedInputs, FailTheLinkWithAMessage) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(lt::find_runtime().ok);
  const damage_case &c = GetParam();
  xt::TempDir dir;
  const char *lib = "int lib_data = 1; int lib_old(void) { return 1; } int lib_new(void) { return 2; }\n"
                    "__asm__(\".symver lib_old, lib_fn@V1\"); __asm__(\".symver lib_new, lib_fn@@V2\");\n";
  const char *obj = "extern int lib_data; int lib_fn(void); static int s;\n"
                    "int use(void) { return lib_data + lib_fn() + s++; }\n";
  ASSERT_TRUE(xt::compile(lib, "lib.c", "-c -O1 -fPIC", dir.file("lib.o"), dir));
  ASSERT_TRUE(xt::compile(obj, "obj.c", "-c -O1 -fPIC", dir.file("obj.o"), dir));
  xt::write_file(dir.file("v.map"), "V1 { global: lib_data; local: *; }; V2 { } V1;\n");
  ASSERT_EQ(xt::run("ld.lld -shared -soname libd.so --version-script " +
                    xt::quote(dir.file("v.map")) + " -o " + xt::quote(dir.file("libd.so")) + " " +
                    xt::quote(dir.file("lib.o")))
                .status,
            0);
  std::string victim = dir.file(c.shared ? "libd.so" : "obj.o");
  std::vector<uint8_t> bytes = xt::read_bytes(victim);
  uint64_t hdr = shdr_of(bytes, victim, c.section);
  ASSERT_NE(hdr, 0u) << c.section;
  c.damage(bytes, hdr);
  xt::write_bytes(victim, bytes);
  xt::RunResult r =
      xt::run(xt::quote(lt::xol_link()) + " -shared -o " + xt::quote(dir.file("out.so")) + " " +
              xt::quote(dir.file("obj.o")) + " " + xt::quote(dir.file("libd.so")) + " 2>&1");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("runtime error"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Elf, DamagedInputs, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<damage_case> &i) {
                           std::string n;
                           for (const char *p = i.param.title; *p; p++)
                             n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// A TLS relocation against a symbol that is not thread-local.
TEST(LinkChecks, TlsRelocationAgainstDataSymbolFails) {
  xt::TempDir dir;
  const char *src = "  .text\n  .globl f\nf:\n  movq plain@gottpoff(%rip), %rax\n  ret\n";
  ASSERT_TRUE(xt::compile(src, "t.s", "-c", dir.file("t.o"), dir));
  ASSERT_TRUE(xt::compile("long plain = 1;\n", "d.c", "-c -fPIC", dir.file("d.o"), dir));
  xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " -shared -o " +
                            xt::quote(dir.file("t.so")) + " " + xt::quote(dir.file("t.o")) + " " +
                            xt::quote(dir.file("d.o")) + " 2>&1");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("plain: TLS reference in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("mismatches non-TLS definition in "), std::string::npos) << r.out;
}

}  // namespace

namespace {

// The mnemonics of function FN in FILE, as llvm-objdump disassembles it.
std::vector<std::string> mnemonics(const std::string &file, const std::string &fn) {
  xt::RunResult r = xt::run("llvm-objdump -d --no-show-raw-insn --disassemble-symbols=" + fn +
                            " " + xt::quote(file));
  std::vector<std::string> out;
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t colon = line.find(":\t");
    if (colon == std::string::npos)
      continue;
    std::istringstream in(line.substr(colon + 2));
    std::string m;
    in >> m;
    out.push_back(m);
  }
  return out;
}

// GOT loads and TLS sequences become the same instructions as ld.lld makes
// them, in an executable and in a position-independent executable.
TEST(LinkChecks, RelaxationsMatchLld) {
  ASSERT_TRUE(xt::tool_present("llvm-objdump"));
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  const char *code = R"(
__thread int tls_gd, tls_ld_a;
static __thread int tls_ld_b;
extern __thread int tls_ie __attribute__((tls_model("initial-exec")));
__thread int tls_ie = 3;
extern int data;
int data = 5;
int callee(int x) { return x + 1; }
__attribute__((noinline)) int f(int x) {
  tls_gd += x;
  tls_ld_b += tls_ld_a;
  return callee(data) + tls_ie + tls_gd + tls_ld_b;
}
int main(void) { return f(1) == 0; }
)";
  ASSERT_TRUE(xt::compile(code, "r.c", "-c -O1 -fPIC -fno-plt -ftls-model=global-dynamic",
                          dir.file("r.o"), dir));
  const char *asm_code = "  .text\n  .globl g\n  .type g,@function\ng:\n"
                         "  movq data@GOTPCREL(%rip), %rax\n  call *callee@GOTPCREL(%rip)\n"
                         "  jmp *callee@GOTPCREL(%rip)\n";
  ASSERT_TRUE(xt::compile(asm_code, "g.s", "-c", dir.file("g.o"), dir));
  std::string objs = xt::quote(dir.file("r.o")) + " " + xt::quote(dir.file("g.o"));
  for (kind k : {kind::dynamic_pde, kind::pie}) {
    SCOPED_TRACE(k == kind::pie ? "PIE" : "executable");
    std::string args = lt::program_args(k, objs);
    ASSERT_EQ(lt::link_with(false, args, dir.file("lld")), 0);
    ASSERT_EQ(lt::link_with(true, args, dir.file("xol")), 0);
    for (const char *fn : {"f", "g"}) {
      std::vector<std::string> want = mnemonics(dir.file("lld"), fn);
      ASSERT_FALSE(want.empty()) << fn;
      EXPECT_EQ(mnemonics(dir.file("xol"), fn), want) << fn;
    }
    EXPECT_EQ(lt::run_program(dir.file("xol")).output, lt::run_program(dir.file("lld")).output);
  }
}

// Local-dynamic accesses of static thread variables in position-independent
// code: in an executable the sequence becomes local-exec, and the offsets
// the code adds become thread-pointer offsets. The values read must be the
// variables' own, as in ld.lld's program.
TEST(LinkChecks, LocalDynamicAccessesReadTheirVariablesInExecutables) {
  ASSERT_TRUE(lt::find_runtime().ok);
  xt::TempDir dir;
  const char *code = R"(
#include <stdio.h>
__thread int pad = 7;
static __thread int a = 11, b = 22;
static __thread char buf[64];
__attribute__((noinline)) int f(int i) {
  buf[i] = (char)(a + b);
  return a * 100 + b + buf[i];
}
int main(void) { printf("%d %d %d\n", f(3), pad, buf[3]); return 0; }
)";
  ASSERT_TRUE(xt::compile(code, "ld.c", "-c -O1 -fPIC -ftls-model=local-dynamic",
                          dir.file("ld.o"), dir));
  for (kind k : {kind::dynamic_pde, kind::pie}) {
    SCOPED_TRACE(k == kind::pie ? "PIE" : "executable");
    std::string args = lt::program_args(k, xt::quote(dir.file("ld.o")));
    ASSERT_EQ(lt::link_with(false, args, dir.file("lld")), 0);
    ASSERT_EQ(lt::link_with(true, args, dir.file("xol")), 0);
    lt::outcome want = lt::run_program(dir.file("lld"));
    EXPECT_NE(want.output.find("1155 7 33"), std::string::npos) << want.output;
    EXPECT_EQ(lt::run_program(dir.file("xol")).output, want.output);
  }
}

}  // namespace

namespace {

// x32 outputs, which this machine may not run: a static executable and a
// shared object read as ELF32 x86-64 files with their segments and
// dynamic relocations, and eu-elflint finds nothing wrong with them.
TEST(LinkChecks, X32OutputsAreValid) {
  ASSERT_TRUE(xt::tool_present("eu-elflint"));
  xt::TempDir dir;
  const char *exe = "int v = 3; static int s; __thread int t;\n"
                    "int f(int x) { return x + v + s + t; }\n"
                    "void _start(void) { f(1); for (;;) ; }\n";
  const char *lib = "extern int ext; int v = 3; __thread int t;\n"
                    "int f(int x) { return x + v + ext + t; }\n";
  ASSERT_TRUE(xt::compile(exe, "x.c", "-c -O1 -mx32 -fno-pic", dir.file("x.o"), dir));
  ASSERT_TRUE(xt::compile(lib, "l.c", "-c -O1 -mx32 -fPIC", dir.file("l.o"), dir));
  const std::pair<const char *, const char *> links[] = {
      {"-static", "x.o"}, {"-shared", "l.o"}};
  for (const auto &[how, obj] : links) {
    SCOPED_TRACE(how);
    std::string out = dir.file(std::string(obj) + ".out");
    ASSERT_EQ(xt::run(xt::quote(lt::xol_link()) + " -m elf32_x86_64 " + how + " -o " +
                      xt::quote(out) + " " + xt::quote(dir.file(obj)))
                  .status,
              0);
    xt::RunResult h = xt::run("llvm-readelf -hl " + xt::quote(out));
    EXPECT_NE(h.out.find("ELF32"), std::string::npos);
    EXPECT_NE(h.out.find("Advanced Micro Devices X86-64"), std::string::npos);
    EXPECT_NE(h.out.find("TLS"), std::string::npos);
    EXPECT_EQ(xt::run("eu-elflint --gnu-ld " + xt::quote(out)).out, "No errors\n");
  }
  xt::RunResult r = xt::run("llvm-readelf -r " + xt::quote(dir.file("l.o.out")));
  EXPECT_NE(r.out.find("R_X86_64_GLOB_DAT"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("R_X86_64_DTPMOD64"), std::string::npos) << r.out;
}

}  // namespace
