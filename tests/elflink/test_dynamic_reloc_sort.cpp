// Combined dynamic relocations (-z combreloc, the default): the relative
// relocations of .rela.dyn / .rel.dyn come first and DT_RELACOUNT /
// DT_RELCOUNT counts them, as in ld.lld's output of the same link; the
// programs still run; -z nocombreloc leaves the count out.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "link_test_util.h"

namespace {

using lt::kind;

// The pointers to the static a and b need relative relocations in position-independent output, and
// fp needs one against the symbol puts. Both sorts are therefore present, and the program's output
// depends on both being applied.
const char *const kProgram = R"(
#include <stdio.h>
static int a = 1, b = 2;
int *ptrs[] = {&a, &b, &a};
extern int puts(const char *);
int (*fp)(const char *) = puts;
int main(void) {
  printf("%d %d %d\n", *ptrs[0], *ptrs[1], *ptrs[2]);
  fp("ok");
  return 0;
}
)";

// What one readelf run says of a file's dynamic relocations.
struct dynamic_view {
  long count = -1;   // DT_RELACOUNT or DT_RELCOUNT, -1 when absent
  std::vector<std::string> types;   // .rela.dyn / .rel.dyn relocation types in order
};

// Goes through the same output twice, first for the count in the dynamic section and then for the
// relocation rows, so it does not matter which part is printed first.
dynamic_view view_of(const std::string &file) {
  dynamic_view v;
  xt::RunResult r = xt::run("llvm-readelf -d -r " + xt::quote(file));
  std::smatch m;
  for (const std::string &line : xt::split_lines(r.out))
    if (std::regex_search(line, m, std::regex(R"(\((RELA?COUNT)\) +(\d+))")))
      v.count = std::stol(m[2]);
  bool in = false;
  for (const std::string &line : xt::split_lines(r.out)) {
    // Every relocation section heading sets the flag anew, so rows of .rela.plt or .rel.plt that
    // follow are not collected.
    if (line.find("Relocation section '") != std::string::npos)
      in = line.find("'.rela.dyn'") != std::string::npos || line.find("'.rel.dyn'") != std::string::npos;
    else if (in && std::regex_search(line, m, std::regex(R"( (R_(X86_64|386)_\w+))")))
      v.types.push_back(m[1]);
  }
  return v;
}

// Length of the unbroken run of relative relocations at the start, 0 for an empty list.
long leading_relative(const dynamic_view &v) {
  long n = 0;
  while (n < static_cast<long>(v.types.size()) &&
         v.types[static_cast<size_t>(n)].find("_RELATIVE") != std::string::npos)
    n++;
  return n;
}

// Relative relocations wherever they stand. Equal to leading_relative() exactly when none comes
// after another type.
long all_relative(const dynamic_view &v) {
  long n = 0;
  for (const std::string &t : v.types)
    n += t.find("_RELATIVE") != std::string::npos;
  return n;
}

// Links one object as a PIE and as a shared object and compares count, order and number of
// relocations with ld.lld's.
TEST(DynamicRelocSort, RelativeFirstAndCountedLikeLld) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing (libc6-dev, libgcc)";
  xt::TempDir dir;
  std::string obj = dir.file("p.o");
  ASSERT_TRUE(xt::compile(kProgram, "p.c", "-c -O1 -fPIC", obj, dir));
  for (kind k : {kind::pie, kind::shared}) {
    SCOPED_TRACE(k == kind::pie ? "PIE" : "shared object");
    std::string mine = dir.file("x.out"), ref = dir.file("l.out");
    ASSERT_EQ(lt::link_with(true, lt::program_args(k, xt::quote(obj)), mine), 0);
    ASSERT_EQ(lt::link_with(false, lt::program_args(k, xt::quote(obj)), ref), 0);
    dynamic_view x = view_of(mine), l = view_of(ref);
    // Makes sure that ld.lld's output has a count to compare with; two absent counts would both be
    // -1 and look equal.
    ASSERT_GT(l.count, 0);
    EXPECT_EQ(x.count, l.count);
    // Together these two lines say that the counted relocations are at the front and that no
    // relative one is left behind them. A loader may treat the first count entries as relative
    // without looking at their types, so a wrong count would corrupt data.
    EXPECT_EQ(leading_relative(x), x.count);
    EXPECT_EQ(all_relative(x), x.count);
    EXPECT_EQ(x.types.size(), l.types.size());
    // Only the PIE has an entry point to run. ptrs names a, b and a again, hence "1 2 1", and fp
    // prints "ok".
    if (k == kind::pie) {
      lt::outcome o = lt::run_program(mine), w = lt::run_program(ref);
      EXPECT_EQ(o.output, w.output);
      EXPECT_EQ(o.output, "1 2 1\nok\nexit=0\n");
    }
    // Without combining there is no count.
    ASSERT_EQ(lt::link_with(true, "-z nocombreloc " + lt::program_args(k, xt::quote(obj)), mine),
              0);
    EXPECT_EQ(view_of(mine).count, -1);
    // The option changes the order and the count, not the relocations needed, so the number of
    // relative ones still equals ld.lld's from the combined link.
    EXPECT_EQ(all_relative(view_of(mine)), all_relative(l));
  }
}

// REL output counts with DT_RELCOUNT; an output without relative
// relocations has no count.
TEST(DynamicRelocSort, RelCountAndNoRelatives) {
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  xt::TempDir dir;
  // p points to a static variable and needs a relative relocation; q refers to an undefined symbol
  // and needs a symbolic one. The count must therefore be 1, not 2. The 32-bit target is what
  // gives REL sections and DT_RELCOUNT.
  ASSERT_TRUE(xt::compile("static int a; int *p = &a; extern int e; int *q = &e;\n", "d.c",
                          "-m32 -c -O1 -fPIC", dir.file("d32.o"), dir));
  xt::RunResult r = xt::run(xt::quote(lt::xol_link()) + " -shared -o " +
                            xt::quote(dir.file("d32.so")) + " " + xt::quote(dir.file("d32.o")) +
                            " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  dynamic_view v = view_of(dir.file("d32.so"));
  EXPECT_EQ(v.count, 1);
  ASSERT_FALSE(v.types.empty());
  EXPECT_EQ(v.types[0], "R_386_RELATIVE");
  EXPECT_NE(xt::run("llvm-readelf -d " + xt::quote(dir.file("d32.so"))).out.find("(RELCOUNT)"),
            std::string::npos);

  // With just the undefined symbol there is nothing relative to count. The list must still not be
  // empty, or the test would also pass for an output that lost its relocation.
  ASSERT_TRUE(xt::compile("extern int e; int *q = &e;\n", "n.c", "-c -O1 -fPIC", dir.file("n.o"),
                          dir));
  r = xt::run(xt::quote(lt::xol_link()) + " -shared -o " + xt::quote(dir.file("n.so")) + " " +
              xt::quote(dir.file("n.o")) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  v = view_of(dir.file("n.so"));
  EXPECT_EQ(v.count, -1);
  EXPECT_EQ(all_relative(v), 0);
  EXPECT_FALSE(v.types.empty());
}

// Thousands of relative and symbol relocations from two inputs, in three
// output sections each: the relative ones come first by offset, the rest
// by class, then by the lowest offset of their symbol, then by offset; the
// same relocations as ld.lld makes, and the program runs.
TEST(DynamicRelocSort, ManyRelocationsInTheirOrder) {
  ASSERT_TRUE(xt::tool_present("ld.lld"));
  ASSERT_TRUE(xt::tool_present("llvm-readelf"));
  ASSERT_TRUE(lt::find_runtime().ok) << "C runtime files are missing (libc6-dev, libgcc)";
  xt::TempDir dir;
  std::string objs;
  const char *externs[] = {"puts", "printf", "malloc", "free", "strlen"};
  // Each of the two files has three arrays of 1500 pointers. data and ro point to static variables
  // and give 2 * 2 * 1500 = 6000 relative relocations; ext gives 2 * 1500 = 3000 against five
  // library functions.
  for (int f = 0; f < 2; f++) {
    std::string c = "#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n";
    std::string data = "int *data_" + std::to_string(f) + "[] = {";
    std::string ro = "int *const ro_" + std::to_string(f) + "[] = {";
    std::string ext = "void *ext_" + std::to_string(f) + "[] = {";
    for (int i = 0; i < 1500; i++) {
      c += "static int v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
      // 7 and 1500 have no common factor, so each variable is named once but in scattered order,
      // while ro runs backwards. Sorting by target instead of by place would thus give a different
      // order.
      data += "&v" + std::to_string((i * 7) % 1500) + ",";
      ro += "&v" + std::to_string(1499 - i) + ",";
      // Steps through the five functions in turn, so the relocations of one symbol lie far apart
      // and must be gathered by the sort. For i = 0 in file 0 the index is 0, puts, which main
      // checks.
      ext += std::string("(void *)") + externs[(i * 3 + f) % 5] + ",";
    }
    c += data + "};\n" + ro + "};\n" + ext + "};\n";
    if (f == 0)
      c += "extern int *data_1[];\nint main(void) { printf(\"%d %d\\n\", *data_0[3], *data_1[1]);"
           " return ext_0[0] == (void *)puts ? 0 : 1; }\n";
    std::string o = dir.file("m" + std::to_string(f) + ".o");
    ASSERT_TRUE(xt::compile(c, "m" + std::to_string(f) + ".c", "-c -O0 -fPIC", o, dir));
    objs += " " + xt::quote(o);
  }
  std::string mine = dir.file("x.out"), ref = dir.file("l.out");
  ASSERT_EQ(lt::link_with(true, lt::program_args(kind::pie, objs), mine), 0);
  ASSERT_EQ(lt::link_with(false, lt::program_args(kind::pie, objs), ref), 0);

  struct reloc {
    uint64_t offset, symbol;
    std::string type;
  };
  // Collects the .rela.dyn rows in file order. COUNT is written only when the tag is found, so the
  // caller's -1 stays for an output without it.
  auto relocs_of = [](const std::string &file, long *count) {
    std::vector<reloc> v;
    xt::RunResult r = xt::run("llvm-readelf -d -r " + xt::quote(file));
    bool in = false;
    for (const std::string &line : xt::split_lines(r.out)) {
      size_t at = line.find("(RELACOUNT)");
      // "(RELACOUNT)" is 11 characters long, and stol skips the spaces in front of the number.
      if (at != std::string::npos)
        *count = std::stol(line.substr(at + 11));
      if (line.find("Relocation section '") != std::string::npos) {
        in = line.find("'.rela.dyn'") != std::string::npos;
        continue;
      }
      // offset, info, type, ...
      char type[64];
      unsigned long long offset, info;
      // Headings fail the hexadecimal conversions and drop out. The width 63 leaves room for the
      // terminating zero in type. The upper 32 bits of an ELF64 info field are the symbol's index.
      if (in && sscanf(line.c_str(), "%llx %llx %63s", &offset, &info, type) == 3 &&
          strncmp(type, "R_X86_64_", 9) == 0)
        v.push_back({offset, info >> 32, type});
    }
    return v;
  };
  long count = -1, ref_count = -1;
  std::vector<reloc> x = relocs_of(mine, &count), l = relocs_of(ref, &ref_count);
  ASSERT_GT(x.size(), 9000u);
  EXPECT_EQ(x.size(), l.size());
  EXPECT_EQ(count, ref_count);
  // Also guards the loops below, which use count as an index and could not start from -1.
  ASSERT_GE(count, 6000);
  // Offsets must rise strictly, so two relative relocations for the same place fail as well.
  for (long i = 0; i < count; i++) {
    ASSERT_EQ(x[i].type, "R_X86_64_RELATIVE") << i;
    if (i)
      ASSERT_LT(x[i - 1].offset, x[i].offset) << i;
  }
  // Ranks of the types behind the relative ones. Just their order matters: plain symbol
  // relocations get 0, then come copies, IRELATIVE and jump slots.
  auto cls = [](const std::string &t) {
    return t == "R_X86_64_COPY" ? 2 : t == "R_X86_64_IRELATIVE" ? 3
                                  : t == "R_X86_64_JUMP_SLOT"  ? 4 : 0;
  };
  // The lowest offset at which each symbol is used. If a symbol occurs at 0x40 and later at 0x10,
  // its entry becomes 0x10. This must be complete before the order is checked, as it is part of
  // the sort key.
  std::map<uint64_t, uint64_t> lowest;
  for (size_t i = static_cast<size_t>(count); i < x.size(); i++) {
    ASSERT_NE(x[i].type, "R_X86_64_RELATIVE");
    auto [it, added] = lowest.emplace(x[i].symbol, x[i].offset);
    if (!added)
      it->second = std::min(it->second, x[i].offset);
  }
  ASSERT_GE(lowest.size(), 5u);
  // Starts one past the first non-relative entry because each step looks back at its predecessor.
  for (size_t i = static_cast<size_t>(count) + 1; i < x.size(); i++) {
    // Tuples compare from left to right. Within a class, the shared lowest offset keeps the
    // relocations of one symbol together, and their own offsets order them inside that group.
    auto order = [&](const reloc &r) {
      return std::make_tuple(cls(r.type), lowest[r.symbol], r.offset);
    };
    ASSERT_LT(order(x[i - 1]), order(x[i])) << i;
  }
  lt::outcome o = lt::run_program(mine);
  // data_0[3] points to v21, since 3 * 7 = 21, and data_1[1] to v7. The exit status is 0 only if
  // ext_0[0] equals puts.
  EXPECT_EQ(o.output, "21 7\nexit=0\n");
}

}  // namespace
