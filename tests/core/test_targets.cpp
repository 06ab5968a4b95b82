// Target list, lookup by name and triplet alias, UVOTARGET, the default
// target, target queries and the stub operations.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/libxol.h"

namespace {

// One expected slot of xol_target_table. A row's position is the slot's index, so the order of the
// rows is tested along with their contents.
struct ListRow {
  const xol_target *vec;
  const char *name;
  int rank;
};

// TargetList's tests index the real table and this one side by side, and IterateAndFlavours relies
// on pe-i386 being the fifteenth row. Adding or moving a target means changing this list, the
// counts 24 and 25, and that position together.
const ListRow kList[] = {
    {&x86_64_elf64_vec, "elf64-x86-64", 1},    {&i386_elf32_vec, "elf32-i386", 1},
    {&iamcu_elf32_vec, "elf32-iamcu", 1},      {&x86_64_elf32_vec, "elf32-x86-64", 1},
    {&i386_pei_vec, "pei-i386", 0},            {&x86_64_pei_vec, "pei-x86-64", 0},
    {&l1om_elf64_vec, "elf64-l1om", 1},        {&k1om_elf64_vec, "elf64-k1om", 1},
    {&elf64_le_vec, "elf64-little", 2},        {&elf64_be_vec, "elf64-big", 2},
    {&elf32_le_vec, "elf32-little", 2},        {&elf32_be_vec, "elf32-big", 2},
    {&x86_64_pe_vec, "pe-x86-64", 0},          {&x86_64_pe_big_vec, "pe-bigobj-x86-64", 0},
    {&i386_pe_vec, "pe-i386", 0},              {&bpf_elf64_le_vec, "elf64-bpfle", 1},
    {&bpf_elf64_be_vec, "elf64-bpfbe", 1},     {&srec_vec, "srec", 0},
    {&symbolsrec_vec, "symbolsrec", 0},        {&verilog_vec, "verilog", 0},
    {&tekhex_vec, "tekhex", 0},                {&binary_vec, "binary", 255},
    {&ihex_vec, "ihex", 0},                    {&plugin_vec, "plugin", 255},
};

TEST(TargetList, OrderNamesAndRanks) {
  // The entry count includes the null that ends the table: 24 targets and one terminator.
  ASSERT_EQ(_xol_target_vector_entries, 25u);
  for (size_t i = 0; i < 24; i++) {
    SCOPED_TRACE(kList[i].name);
    EXPECT_EQ(xol_target_table[i], kList[i].vec);
    EXPECT_STREQ(xol_target_table[i]->target_name, kList[i].name);
    EXPECT_EQ(xol_target_table[i]->match_rank, kList[i].rank);
  }
  EXPECT_EQ(xol_target_table[24], nullptr);
  EXPECT_EQ(xol_associated_targets[0], nullptr);

  // The returned array also ends with a null, at index 24. The caller frees the array itself but
  // not the names in it.
  const char **names = xol_target_list();
  ASSERT_NE(names, nullptr);
  for (size_t i = 0; i < 24; i++)
    EXPECT_STREQ(names[i], kList[i].name);
  EXPECT_EQ(names[24], nullptr);
  free(names);
}

TEST(TargetList, UnlistedVectors) {
  struct Row {
    const xol_target *vec;
    const char *name;
    int rank;
  };
  // These vectors exist as objects and can be used through their address, but they are kept out of
  // the table, so their own names must not be found.
  const Row rows[] = {
      {&x86_64_elf64_fbsd_vec, "elf64-x86-64-freebsd", 0},
      {&x86_64_elf64_sol2_vec, "elf64-x86-64-sol2", 1},
      {&x86_64_elf64_cloudabi_vec, "elf64-x86-64-cloudabi", 0},
      {&i386_elf32_fbsd_vec, "elf32-i386-freebsd", 0},
      {&i386_elf32_sol2_vec, "elf32-i386-sol2", 1},
      {&i386_elf32_vxworks_vec, "elf32-i386-vxworks", 1},
      {&l1om_elf64_fbsd_vec, "elf64-l1om-freebsd", 0},
      {&k1om_elf64_fbsd_vec, "elf64-k1om-freebsd", 0},
      {&i386_pe_big_vec, "pe-bigobj-i386", 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(r.vec->target_name, r.name);
    EXPECT_EQ(r.vec->match_rank, r.rank);
    // Runs up to the null terminator instead of a fixed count, so a vector added anywhere in the
    // table would be noticed.
    for (size_t i = 0; xol_target_table[i] != nullptr; i++)
      EXPECT_NE(xol_target_table[i], r.vec);
    /* Name lookup never reaches them.  */
    EXPECT_EQ(find_target(r.name), nullptr);
    EXPECT_EQ(xol_get_error(), xol_error_invalid_target);
  }
}

TEST(TargetList, VectorConstants) {
  for (size_t i = 0; i < 24; i++) {
    const xol_target *t = kList[i].vec;
    SCOPED_TRACE(t->target_name);
    /* No empty slot anywhere between the first and the last operation.  */
    const char *first = reinterpret_cast<const char *>(&t->read_u64);
    // The walk covers the fields from read_u64 up to, but not including, opposite_endian_twin, and
    // treats each as one pointer-sized slot. It therefore depends on the order of fields in
    // xol_target: a field that may be null or is not a pointer, placed between these two, would
    // break it.
    const char *end = reinterpret_cast<const char *>(&t->opposite_endian_twin);
    for (const char *p = first; p < end; p += sizeof(void *)) {
      void *slot;
      // The slots are function pointers of many types. Copying the bytes into a void pointer
      // allows one null test for all of them without reading a slot through the wrong type.
      memcpy(&slot, p, sizeof slot);
      EXPECT_NE(slot, nullptr) << "slot " << (p - first) / sizeof(void *);
    }
  }
  // Targets that exist in both byte orders point at each other, so both directions are checked.
  // x86-64 has no such partner, and its pointer is null.
  EXPECT_EQ(bpf_elf64_le_vec.opposite_endian_twin, &bpf_elf64_be_vec);
  EXPECT_EQ(bpf_elf64_be_vec.opposite_endian_twin, &bpf_elf64_le_vec);
  EXPECT_EQ(bpf_elf64_le_vec.leading_char, '_');
  EXPECT_EQ(bpf_elf64_be_vec.data_order, XOL_ENDIAN_BIG);
  EXPECT_EQ(elf64_le_vec.opposite_endian_twin, &elf64_be_vec);
  EXPECT_EQ(elf32_be_vec.opposite_endian_twin, &elf32_le_vec);
  EXPECT_EQ(x86_64_elf64_vec.opposite_endian_twin, nullptr);
  // Among the PE targets checked here, the i386 ones put an underscore before symbol names and the
  // x86-64 one does not.
  EXPECT_EQ(i386_pe_vec.leading_char, '_');
  EXPECT_EQ(i386_pei_vec.leading_char, '_');
  EXPECT_EQ(x86_64_pe_vec.leading_char, 0);
  EXPECT_EQ(x86_64_pe_vec.file_flavour, xol_target_coff_flavour);
  EXPECT_EQ(x86_64_pe_vec.member_name_max, 15);
  // The masks are compared as whole values, so adding or removing a single flag on one of these
  // targets fails here.
  EXPECT_EQ(plugin_vec.allowed_file_flags, 0x1ffu);
  EXPECT_EQ(elf64_le_vec.allowed_file_flags, 0xec1ffu);
  EXPECT_EQ(elf64_le_vec.allowed_section_flags, 0x3c1a13fu);
  EXPECT_EQ(ihex_vec.allowed_section_flags, 0x103u);
  EXPECT_EQ(binary_vec.allowed_section_flags, 0x17bu);
  EXPECT_EQ(srec_vec.member_name_pad, ' ');
  // This global can be changed at run time by xol_set_default_target. The check holds in any test
  // order because SetDefaultTarget makes its changes in a child process.
  EXPECT_EQ(xol_default_target, &x86_64_elf64_vec);
}

// A null vec means that the name has to be refused.
struct AliasCase {
  const char *name;
  const xol_target *vec;
};

class Alias : public ::testing::TestWithParam<AliasCase> {};

TEST_P(Alias, Selects) {
  const AliasCase &c = GetParam();
  // Cleared first, so that the error checked after a refused name comes from this lookup and not
  // from an earlier one.
  xol_set_error(xol_error_no_error);
  EXPECT_EQ(find_target(c.name), c.vec) << c.name;
  if (c.vec == nullptr)
    EXPECT_EQ(xol_get_error(), xol_error_invalid_target);
}

// Several pairs mark the edges of the patterns. fuchsia is accepted but fuchsia2 is not, while
// rtems5 and interix3 match with their version digits. beos gives the ELF target and beospe the PE
// one. i386 to i686 are accepted and i286 is refused.
INSTANTIATE_TEST_SUITE_P(
    Triplets, Alias,
    ::testing::Values(
        AliasCase{"elf32-i386", &i386_elf32_vec}, AliasCase{"pe-bigobj-x86-64", &x86_64_pe_big_vec},
        AliasCase{"bpf-unknown-none", &bpf_elf64_le_vec}, AliasCase{"bpf-x", &bpf_elf64_le_vec},
        AliasCase{"i686-pc-linux-gnu", &i386_elf32_vec}, AliasCase{"i386-pc-elf", &i386_elf32_vec},
        AliasCase{"i586-pc-rtems5", &i386_elf32_vec}, AliasCase{"i486-pc-nto-qnx", &i386_elf32_vec},
        AliasCase{"i686-pc-knetbsd-gnu", &i386_elf32_vec},
        AliasCase{"i686-pc-netbsdpe", &i386_pe_vec}, AliasCase{"i686-pc-redox", &i386_elf32_vec},
        AliasCase{"x86_64-unknown-netbsd", &x86_64_elf64_vec},
        AliasCase{"x86_64-pc-linux-gnu", &x86_64_elf64_vec},
        AliasCase{"x86_64-unknown-fuchsia", &x86_64_elf64_vec},
        AliasCase{"x86_64-w64-mingw32", &x86_64_pe_vec}, AliasCase{"x86_64-pc-cygwin", &x86_64_pe_vec},
        AliasCase{"x86_64-pc-pe", &x86_64_pe_vec}, AliasCase{"x86_64-pc-rdos", &x86_64_elf64_vec},
        AliasCase{"i686-pc-gnu", &i386_elf32_vec}, AliasCase{"i686-pc-beospe", &i386_pe_vec},
        AliasCase{"i686-pc-beos", &i386_elf32_vec}, AliasCase{"i686-pc-interix3", &i386_pei_vec},
        AliasCase{"i686-pc-rdos", &i386_elf32_vec}, AliasCase{"i686-w64-mingw32", &i386_pe_vec},
        AliasCase{"i686-pc-winnt", &i386_pe_vec}, AliasCase{"ia16-unknown-elf", &i386_elf32_vec},
        AliasCase{"x86_64-pc-fuchsia2", nullptr}, AliasCase{"i286-pc-linux-gnu", nullptr},
        AliasCase{"aarch64-linux-gnu", nullptr}, AliasCase{"", nullptr}));

TEST(Alias, TableShape) {
  EXPECT_EQ(xol_target_alias_count, 42u);
  // The count takes in real rows only: the last one counted still has a vector, so it is not an
  // end marker.
  EXPECT_NE(xol_target_aliases[xol_target_alias_count - 1].vector, nullptr);
}

/* Runs BODY in a child process; the child's exit status 0 is success.  */
template <typename F>
int in_child(F body) {
  pid_t pid = fork();
  // The child works on a copy of the process, so its changes to the environment and to library
  // globals vanish with it. _exit skips the exit handlers and the flushing of buffers inherited
  // from the parent, which would otherwise print output twice. Test assertions made in the child
  // would not reach the parent's results, so the bodies report through their return value.
  if (pid == 0)
    _exit(body() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that is killed by a signal gives -1, so a crash cannot pass for the 0 that callers
  // expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FindTarget, NamesAndDescriptors) {
  xt::TempDir dir;
  xt::write_file(dir.file("f"), "x");
  xol *d = xol_openr(dir.file("f").c_str(), "elf32-i386");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->target, &i386_elf32_vec);
  EXPECT_FALSE(d->target_from_default);

  // A lookup that is given a descriptor also sets its target. Here the triplet leads to the same
  // target the file was opened with, and the flag stays false because a name was given.
  EXPECT_EQ(xol_find_target("i686-pc-linux-gnu", d), &i386_elf32_vec);
  EXPECT_FALSE(d->target_from_default);
  // A failed lookup leaves the descriptor as it was: the check two lines on still finds
  // elf32-i386.
  EXPECT_EQ(xol_find_target("no-such-target", d), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_target);
  EXPECT_EQ(d->target, &i386_elf32_vec);
  // The word "default" selects the default target and is recorded as such, unlike the name of that
  // same target given outright.
  EXPECT_EQ(xol_find_target("default", d), &x86_64_elf64_vec);
  EXPECT_TRUE(d->target_from_default);
  // Without a descriptor the result is only returned, so d keeps the target from the lookup
  // before.
  EXPECT_EQ(xol_find_target("pe-i386", nullptr), &i386_pe_vec);
  EXPECT_EQ(d->target, &x86_64_elf64_vec);
  xol_close(d);
}

TEST(FindTarget, EnvironmentVariable) {
  struct Case {
    const char *value;  // null: unset
    const xol_target *want;
    bool from_default;
  };
  const Case cases[] = {
      {nullptr, &x86_64_elf64_vec, true},
      {"default", &x86_64_elf64_vec, true},
      {"elf32-i386", &i386_elf32_vec, false},
      {"x86_64-w64-mingw32", &x86_64_pe_vec, false},
      {"bogus", nullptr, false},
  };
  xt::TempDir dir;
  std::string path = dir.file("f");
  xt::write_file(path, "x");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The variable is set in a child so that one case cannot affect the next, or any other test in
    // the process.
    int rc = in_child([&] {
      if (c.value)
        setenv("UVOTARGET", c.value, 1);
      else
        unsetenv("UVOTARGET");
      xol *d = xol_openr(path.c_str(), nullptr);
      // A bad value in the variable makes the open itself fail; the library does not fall back to
      // the default target.
      if (c.want == nullptr)
        return d == nullptr && xol_get_error() == xol_error_invalid_target;
      if (d == nullptr || d->target != c.want || d->target_from_default != c.from_default)
        return false;
      /* A name given by the caller wins over the variable.  */
      xol *n = xol_openr(path.c_str(), "elf64-big");
      // The result is saved before the descriptors are closed, because n must not be read
      // afterwards.
      bool ok = n != nullptr && n->target == &elf64_be_vec && !n->target_from_default;
      xol_close(n);
      xol_close(d);
      // With neither a name nor a descriptor, the lookup goes to the variable again and has to
      // agree with what the open chose.
      return ok && xol_find_target(nullptr, nullptr) == c.want;
    });
    EXPECT_EQ(rc, 0);
  }
}

TEST(FindTarget, SetDefaultTarget) {
  // xol_default_target is shared by the whole process, so the changes are made in a child. The
  // steps are a plain name, a refused name, and then a triplet alias.
  EXPECT_EQ(in_child([] {
              if (!xol_set_default_target("elf64-x86-64") || xol_default_target != &x86_64_elf64_vec)
                return false;
              if (xol_set_default_target("no-such") || xol_get_error() != xol_error_invalid_target)
                return false;
              if (!xol_set_default_target("i686-pc-linux-gnu") ||
                  xol_default_target != &i386_elf32_vec)
                return false;
              // The variable takes precedence over the default target, so a value inherited from
              // the caller's environment would hide the change being tested.
              unsetenv("UVOTARGET");
              return xol_find_target(nullptr, nullptr) == &i386_elf32_vec;
            }),
            0);
}

TEST(TargetInfo, EndianLeadingAndArch) {
  struct Case {
    const char *name;
    const xol_target *vec;
    bool big;
    int lead;
    const char *arch;
  };
  // A null arch means that the target name gives no architecture and the output has to be set to
  // null.
  const Case cases[] = {
      {"elf64-x86-64", &x86_64_elf64_vec, false, 0, "i386:x86-64"},
      {"elf32-i386", &i386_elf32_vec, false, 0, "i386"},
      {"elf32-x86-64", &x86_64_elf32_vec, false, 0, "i386:x86-64"},
      {"elf64-bpfle", &bpf_elf64_le_vec, false, '_', nullptr},
      {"elf64-bpfbe", &bpf_elf64_be_vec, true, '_', nullptr},
      {"pei-i386", &i386_pei_vec, false, '_', "i386"},
      {"elf64-l1om", &l1om_elf64_vec, false, 0, "l1om"},
      {"binary", &binary_vec, false, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The outputs start with values that differ from the expected ones in nearly every row; 7 and
    // "x" match no row at all. An output the call failed to write is therefore noticed.
    bool big = true;
    int lead = 7;
    const char *arch = "x";
    EXPECT_EQ(xol_get_target_info(c.name, nullptr, &big, &lead, &arch), c.vec);
    EXPECT_EQ(big, c.big);
    EXPECT_EQ(lead, c.lead);
    if (c.arch)
      EXPECT_STREQ(arch, c.arch);
    else
      EXPECT_EQ(arch, nullptr);
  }
  bool big = true;
  int lead = 7;
  const char *arch = "x";
  EXPECT_EQ(xol_get_target_info("nothing", nullptr, &big, &lead, &arch), nullptr);
  // An unknown name still resets all three outputs. The leading character becomes -1, which can be
  // told apart from 0, the value for a target that has none.
  EXPECT_FALSE(big);
  EXPECT_EQ(lead, -1);
  EXPECT_EQ(arch, nullptr);
  // Each output is optional, and a null pointer for it is accepted.
  EXPECT_EQ(xol_get_target_info("elf64-big", nullptr, nullptr, nullptr, nullptr), &elf64_be_vec);
}

TEST(TargetInfo, IterateAndFlavours) {
  int seen = 0;
  // The walk stops at the first callback that returns non-zero and gives back that target. The
  // counter travels through the void pointer because a lambda passed as a plain function pointer
  // cannot capture it.
  const xol_target *found = xol_iterate_over_targets(
      [](const xol_target *t, void *arg) {
        ++*static_cast<int *>(arg);
        return strcmp(t->target_name, "pe-i386") == 0 ? 1 : 0;
      },
      &seen);
  EXPECT_EQ(found, &i386_pe_vec);
  // The count includes the matching call: pe-i386 is the fifteenth target in the table.
  EXPECT_EQ(seen, 15);
  int count = 0;
  EXPECT_EQ(xol_iterate_over_targets([](const xol_target *, void *a) {
              ++*static_cast<int *>(a);
              return 0;
            },
                                     &count),
            nullptr);
  // When no callback stops the walk it returns null after all 24 targets, and the table's null end
  // is not passed to the callback.
  EXPECT_EQ(count, 24);

  const char *names[] = {"unknown file format", "a.out", "COFF", "ECOFF", "XCOFF", "ELF",
                         "Tekhex", "Srec", "Verilog", "Ihex", "SOM", "OS9K", "Versados",
                         "MSDOS", "Ovax", "Evax", "mmo", "MACH_O", "PEF", "PEF_XLIB", "SYM"};
  for (int i = 0; i <= 20; i++)
    EXPECT_STREQ(xol_flavour_name(i), names[i]);
  // 20 is the last known flavour, so 21 is the first value out of range. It ends the process with
  // status 1 instead of returning, which is why this check runs in a child process.
  EXPECT_EXIT(xol_flavour_name(21), ::testing::ExitedWithCode(1), "internal error");
}

/* Each stub: its result and the error code it records.  */
TEST(Stubs, ResultsAndErrors) {
  xt::TempDir dir;
  xt::write_file(dir.file("f"), "x");
  xol *d = xol_openr(dir.file("f").c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  // The operations are called through this local vector and not through d->target; d only serves
  // as a descriptor to pass in.
  const xol_target t = xol_internal::stub_target("stubs", 0, 0, 1, 0, 0, 0, ' ', 16, 0);

  // The stub runs while the arguments are being evaluated, before the body of check, so the error
  // read here is the one that call left. Each line clears the error first, which makes NONE mean
  // that the stub recorded nothing.
  auto check = [](const char *what, bool ok, xol_error_code want) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(ok);
    EXPECT_EQ(xol_get_error(), want);
  };
  auto clear = [] { xol_set_error(xol_error_no_error); };
  constexpr xol_error_code NONE = xol_error_no_error;
  constexpr xol_error_code INV = xol_error_invalid_operation;

  // A failed recognition reports a wrong format, while the unsupported operations below report an
  // invalid operation.
  clear(); check("dummy recogniser", t.recognise_object(d) == nullptr, xol_error_wrong_format);
  clear(); check("start unknown", !t.start_unknown(d), INV);
  clear(); check("write core", !t.write_core(d), INV);
  // Hooks for private data succeed and leave the error alone, so a target without such data can go
  // through the same steps as one that has it.
  clear(); check("close cleanup", t.close_cleanup(d), NONE);
  clear(); check("copy private", t.copy_file_private(d, d), NONE);
  clear(); check("merge private", t.merge_file_private(d, nullptr), NONE);
  clear(); check("init section private", t.init_section_private(d, nullptr, d, nullptr, nullptr), NONE);
  clear(); check("set private flags", t.set_file_private_flags(d, 3), NONE);
  clear(); check("core command", t.core_command(d) == nullptr, INV);
  clear(); check("core signal", t.core_signal(d) == 0, INV);
  clear(); check("core matches", !t.core_matches_program(d, d), INV);
  clear(); check("core pid", t.core_pid(d) == 0, INV);
  clear(); check("read armap", !t.read_armap(d), INV);
  clear(); check("member header", t.read_member_header(d) == nullptr, INV);
  clear(); check("next member", t.next_member(d, nullptr) == nullptr, INV);
  clear(); check("member at index", t.member_at_index(d, 0) == nullptr, INV);
  clear(); check("symtab size", t.symtab_size(d) == 0, NONE);
  // The slot is filled with a non-null marker to show that this stub returns 0 symbols without
  // touching the array.
  asymbol *arr[2] = {reinterpret_cast<asymbol *>(&arr), nullptr};
  clear(); check("read symtab", t.read_symtab(d, arr) == 0 && arr[0] == reinterpret_cast<asymbol *>(&arr), NONE);
  clear(); check("version text", t.symbol_version_text(d, nullptr, false, nullptr) == nullptr, INV);
  clear(); check("local label", !t.local_label_name_test(d, ".L1"), NONE);
  clear(); check("special symbol", !t.special_symbol_test(d, nullptr), NONE);
  clear(); check("nearest line", !t.nearest_line(d, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr), INV);
  clear(); check("minisyms", t.read_minisyms(d, false, nullptr, nullptr) == -1, INV);
  // 8 bytes is room for one pointer on a 64-bit host, the null that read_relocs below stores at
  // the end of its empty list.
  clear(); check("reloc size", t.reloc_array_size(d, nullptr) == 8, NONE);
  // The marker here has to be replaced: unlike read_symtab, this stub writes a null into the first
  // slot.
  xol_reloc_entry *rel[1] = {reinterpret_cast<xol_reloc_entry *>(&rel)};
  clear(); check("read relocs", t.read_relocs(d, nullptr, rel, nullptr) == 0 && rel[0] == nullptr, NONE);
  clear(); check("howto by code", t.howto_by_code(d, 1) == nullptr, INV);
  clear(); check("howto by name", t.howto_by_name(d, "R_X") == nullptr, INV);
  clear(); check("set machine", !t.set_machine(d, 8, 0), INV);
  clear(); check("write contents", !t.write_section_contents(d, nullptr, nullptr, 0, 0), INV);
  clear(); check("header size", t.header_size(d, nullptr) == 0, NONE);
  clear(); check("relax", !t.relax(d, nullptr, nullptr, nullptr), INV);
  clear(); check("link table", t.new_link_table(d) == nullptr, INV);
  clear(); check("add symbols", !t.add_link_symbols(d, nullptr), INV);
  clear(); check("final link", !t.link_final(d, nullptr), INV);
  clear(); check("group name", t.group_label(d, nullptr) == nullptr, INV);
  clear(); check("start stop", t.make_start_stop(nullptr, "x", nullptr) == nullptr, INV);
  // The dynamic tables return -1 with an error, whereas the plain symbol table size above is 0
  // with none, so a caller can tell unsupported from empty.
  clear(); check("dynsym size", t.dynsym_size(d) == -1, INV);
  clear(); check("synthetic", t.synthetic_symbols(d, 0, nullptr, 0, nullptr, nullptr) == -1, INV);
  clear(); check("dynreloc size", t.dynreloc_size(d) == -1, INV);
  clear(); check("dynrelocs", t.read_dynrelocs(d, nullptr, nullptr) == -1, INV);
  clear(); check("generic group test", !xol_generic_is_group_section(d, nullptr), NONE);
  clear(); check("generic discard", xol_generic_discard_group(d, nullptr), NONE);

  /* Byte order follows the data and header orders.  */
  unsigned char b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The same four bytes 1, 2, 3, 4 are read both ways. The data reader takes the first as the
  // highest and gives 0x01020304, and the header reader takes it as the lowest and gives
  // 0x04030201, so the two orders are independent of each other.
  EXPECT_EQ(t.read_u32(b), 0x01020304u);
  EXPECT_EQ(t.header_read_u32(b), 0x04030201u);
  // This stub has no error return: it ends the process with status 1. EXPECT_EXIT runs it in a
  // child, so the test itself goes on to close d.
  EXPECT_EXIT(t.read_section_window(d, nullptr, nullptr, 0, 1), ::testing::ExitedWithCode(1),
              "internal error");
  xol_close(d);
}

}  // namespace
