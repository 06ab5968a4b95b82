// Descriptor queries and settings, core-file accessors and the demangling
// wrapper.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/testutil.h"
#include "core/libxol.h"
#include "elf/elf-write.h"

namespace {

// A variable and not a constant, so that the CoreFiles test can change the command between checks.
// It has to be put back there, because other tests use the same target.
const char *g_command = "/usr/bin/prog";
char *fixed_command(xol *) { return const_cast<char *>(g_command); }
int fixed_signal(xol *) { return 11; }
int fixed_pid(xol *) { return 4242; }

// A stub target with its core-file hooks replaced by the fixed answers above. XF_HAS_SYMBOLS and
// XF_EXECUTABLE are the file flags it accepts, so XF_DYNAMIC is the one that
// FileFlagsAndStartAddress sees refused.
const xol_target g_core_vec = [] {
  xol_target t = xol_internal::stub_target("core-test", 0, XOL_ENDIAN_LITTLE, XOL_ENDIAN_LITTLE,
                                           XF_HAS_SYMBOLS | XF_EXECUTABLE, 0, 0, '/', 15, 1);
  t.core_command = fixed_command;
  t.core_signal = fixed_signal;
  t.core_pid = fixed_pid;
  t.core_matches_program = generic_core_file_matches_executable_p;
  return t;
}();

class Queries : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name matters: core files are matched to executables by the last part of the path, and
    // g_command ends in "prog" too.
    path_ = dir_.file("prog");
    xt::write_file(path_, "x");
    d_ = xol_openr(path_.c_str(), nullptr);
    ASSERT_NE(d_, nullptr);
    // The file holds a single byte and is never recognised as an object. Tests set the target and
    // the format by hand to choose which checks in the library they reach.
    d_->target = &g_core_vec;
  }
  void TearDown() override { xol_close(d_); }
  xt::TempDir dir_;
  std::string path_;
  xol *d_ = nullptr;
};

TEST_F(Queries, RelocationsNeedAnObject) {
  EXPECT_EQ(xol_get_reloc_upper_bound(d_, nullptr), -1);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_EQ(xol_canonicalize_reloc(d_, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  d_->format = xol_object;
  // Room for one pointer on a 64-bit host: there are no relocations, but the list still ends with
  // a null entry.
  EXPECT_EQ(xol_get_reloc_upper_bound(d_, nullptr), 8);
  // The slot starts out as a pointer that is not null, so the null found afterwards must have been
  // written by the call.
  xol_reloc_entry *arr[1] = {reinterpret_cast<xol_reloc_entry *>(arr)};
  EXPECT_EQ(xol_canonicalize_reloc(d_, nullptr, arr, nullptr), 0);
  EXPECT_EQ(arr[0], nullptr);
  // The format was set by hand with no object data behind it, so it is put back before TearDown
  // closes the descriptor.
  d_->format = xol_unknown;
}

TEST_F(Queries, CoreFiles) {
  d_->format = xol_object;
  // On a descriptor that is not a core file the accessors give 0 or null with an invalid-operation
  // error, while the matching function below reports a wrong format.
  EXPECT_EQ(xol_core_file_failing_signal(d_), 0);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_EQ(xol_core_file_failing_command(d_), nullptr);
  EXPECT_EQ(xol_core_file_pid(d_), 0);

  // The same file opened a second time; what counts for the match is its name, not its contents.
  xol *exec = xol_openr(path_.c_str(), nullptr);
  ASSERT_NE(exec, nullptr);
  exec->format = xol_object;
  EXPECT_FALSE(core_file_matches_executable_p(d_, exec));
  EXPECT_EQ(xol_get_error(), xol_error_wrong_format);

  d_->format = xol_core;
  EXPECT_STREQ(xol_core_file_failing_command(d_), "/usr/bin/prog");
  EXPECT_EQ(xol_core_file_failing_signal(d_), 11);
  EXPECT_EQ(xol_core_file_pid(d_), 4242);
  /* The executable is named .../prog: the last components match.  */
  EXPECT_TRUE(core_file_matches_executable_p(d_, exec));
  g_command = "/usr/bin/other";
  EXPECT_FALSE(core_file_matches_executable_p(d_, exec));
  // Without a slash the whole command is the last part, so it still matches .../prog.
  g_command = "prog";
  EXPECT_TRUE(core_file_matches_executable_p(d_, exec));
  // A missing command, core file or executable leaves nothing to compare, and the generic function
  // then answers true.
  g_command = nullptr;
  EXPECT_TRUE(generic_core_file_matches_executable_p(d_, exec));
  g_command = "/usr/bin/prog";
  EXPECT_TRUE(generic_core_file_matches_executable_p(nullptr, exec));
  EXPECT_TRUE(generic_core_file_matches_executable_p(d_, nullptr));
  d_->format = xol_unknown;
  exec->format = xol_unknown;
  xol_close(exec);
}

TEST_F(Queries, FileFlagsAndStartAddress) {
  // The format is checked before the direction. With an unknown format the error is a wrong
  // format; once it is an object, the read-only descriptor gives an invalid operation.
  EXPECT_FALSE(xol_set_file_flags(d_, XF_HAS_SYMBOLS));
  EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
  d_->format = xol_object;
  EXPECT_FALSE(xol_set_file_flags(d_, XF_HAS_SYMBOLS));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_EQ(d_->file_flags & XF_HAS_SYMBOLS, 0u);
  d_->format = xol_unknown;

  xol *w = xol_openw(dir_.file("out").c_str(), nullptr);
  ASSERT_NE(w, nullptr);
  w->target = &g_core_vec;
  w->format = xol_object;
  EXPECT_TRUE(xol_set_file_flags(w, XF_HAS_SYMBOLS | XF_EXECUTABLE));
  EXPECT_EQ(w->file_flags, XF_HAS_SYMBOLS | XF_EXECUTABLE);
  /* Flags outside the target's set fail but stay stored.  */
  EXPECT_FALSE(xol_set_file_flags(w, XF_DYNAMIC | XF_HAS_SYMBOLS));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  // The new value replaces the old one and is not merged with it: XF_EXECUTABLE from the
  // successful call is gone.
  EXPECT_EQ(w->file_flags, XF_DYNAMIC | XF_HAS_SYMBOLS);
  EXPECT_TRUE(xol_set_start_address(w, 0x401000));
  EXPECT_EQ(w->start_address, 0x401000u);
  w->format = xol_unknown;
  xol_close_all_done(w);
}

TEST_F(Queries, SignExtensionByTargetName) {
  struct Case {
    const xol_target *vec;
    // 1 means that addresses are sign-extended; -1 means that the target gives no answer, and an
    // error is set as well.
    int want;
  };
  const Case cases[] = {
      {&i386_pe_vec, 1},       {&i386_pei_vec, 1},      {&x86_64_pe_vec, 1},
      {&x86_64_pei_vec, 1},    {&x86_64_pe_big_vec, -1}, {&i386_pe_big_vec, -1},
      {&srec_vec, -1},
  };
  for (const Case &c : cases) {
    d_->target = c.vec;
    // The error is cleared first, so a wrong format left by an earlier row cannot satisfy the
    // check below.
    xol_set_error(xol_error_no_error);
    EXPECT_EQ(xol_get_sign_extend_vma(d_), c.want) << c.vec->target_name;
    if (c.want < 0)
      EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
  }
  d_->target = &g_core_vec;
}

TEST_F(Queries, AddressWidths) {
  char buf[32];
  // The return value is the number of digits written. The width follows the architecture and not
  // the value: 8 digits for 32-bit addresses, and 16 after the change below.
  EXPECT_EQ(xol_sprintf_vma(d_, buf, 0x1234), 8);
  EXPECT_STREQ(buf, "00001234");
  EXPECT_EQ(xol_get_arch_size(d_), 32);
  ASSERT_TRUE(xol_default_set_arch_mach(d_, 8, 8));
  EXPECT_EQ(xol_sprintf_vma(d_, buf, 0x1234), 16);
  EXPECT_STREQ(buf, "0000000000001234");
  EXPECT_EQ(xol_get_arch_size(d_), 64);
  // The scan takes the 0x prefix in base 16 and stops at the space. The end pointer may be null if
  // the caller does not need it.
  EXPECT_EQ(xol_scan_vma("0x1f rest", nullptr, 16), 0x1fu);
  const char *end = nullptr;
  EXPECT_EQ(xol_scan_vma("777z", &end, 8), 0777u);
  EXPECT_STREQ(end, "z");
  /* Settings that only ELF and ECOFF objects keep.  */
  EXPECT_EQ(xol_get_gp_size(d_), 0u);
  // The setter reports nothing when it has no effect, so the value is read back.
  // WidthsAndPageSizes makes the same call on ELF objects, where it is kept.
  xol_set_gp_size(d_, 8);
  EXPECT_EQ(xol_get_gp_size(d_), 0u);
  EXPECT_EQ(_xol_get_gp_value(nullptr), 0u);
  EXPECT_FALSE(xol_alt_mach_code(d_, 1));
  // A target without ELF page sizes and a name that matches no target both give 0.
  EXPECT_EQ(xol_emul_get_maxpagesize("pe-i386"), 0u);
  EXPECT_EQ(xol_emul_get_commonpagesize("nothing", false), 0u);
}

TEST(QueriesOnElf, WidthsAndPageSizes) {
  xt::TempDir dir;
  const char *src = "int f(void) { return 1; }\n";
  ASSERT_TRUE(xt::compile(src, "a.c", "-c --target=x86_64-linux-gnu", dir.file("a64.o"), dir));
  ASSERT_TRUE(xt::compile(src, "a.c", "-c --target=i386-linux-gnu", dir.file("a32.o"), dir));
  ASSERT_TRUE(xt::compile(src, "a.c", "-c --target=x86_64-linux-gnux32", dir.file("x32.o"), dir));
  struct Case {
    const char *file;
    int arch_size;
    const char *vma;
  };
  const Case cases[] = {
      {"a64.o", 64, "0000000000001234"},
      {"a32.o", 32, "00001234"},
      /* x32: 64-bit machine, ELF class 32.  */
      {"x32.o", 32, "00001234"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    xol *d = xol_openr(dir.file(c.file).c_str(), nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(xol_check_format(d, xol_object));
    EXPECT_EQ(xol_get_arch_size(d), c.arch_size);
    char buf[32];
    xol_sprintf_vma(d, buf, 0x1234);
    EXPECT_STREQ(buf, c.vma);
    // Either 0 or 1 will do, as the compiled objects differ in this; only the -1 for no answer is
    // ruled out.
    EXPECT_GE(xol_get_sign_extend_vma(d), 0);
    EXPECT_EQ(xol_get_gp_size(d), 0u);
    xol_set_gp_size(d, 16);
    EXPECT_EQ(xol_get_gp_size(d), 16u);
    _xol_set_gp_value(d, 0x8000);
    EXPECT_EQ(_xol_get_gp_value(d), 0x8000u);
    xol_close(d);
  }

  /* The setters change the named target and its byte-order twin.  */
  EXPECT_EXIT(
      {
        xol_vma old = xol_emul_get_maxpagesize("elf64-little");
        xol_emul_set_maxpagesize("elf64-little", old * 16);
        xol_emul_set_commonpagesize("elf64-big", 0x4000);
        bool ok = xol_emul_get_maxpagesize("elf64-little") == old * 16 &&
                  xol_emul_get_maxpagesize("elf64-big") == old * 16 &&
                  xol_emul_get_commonpagesize("elf64-little", false) == 0x4000 &&
                  xol_emul_get_maxpagesize("elf32-little") != old * 16;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(QueriesOnElf, RecordProgramHeaders) {
  xt::TempDir dir;
  /* Other formats ignore the call.  */
  xt::write_file(dir.file("f"), "x");
  // The target is named and the format is never checked, so a file of one byte is enough to get a
  // PE descriptor.
  xol *r = xol_openr(dir.file("f").c_str(), "pe-i386");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(xol_record_phdr(r, 1, false, 0, false, 0, false, false, 0, nullptr));
  xol_close(r);

  xol *w = xol_openw(dir.file("out").c_str(), "elf64-x86-64");
  ASSERT_NE(w, nullptr);
  /* Without ELF output data there is no segment map to add to.  */
  EXPECT_FALSE(xol_record_phdr(w, 1, false, 0, false, 0, false, false, 0, nullptr));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  // Setting the format creates the ELF output data that the refused call above lacked.
  ASSERT_TRUE(xol_set_format(w, xol_object));
  asection *text = xol_make_section(w, ".text");
  asection *data = xol_make_section(w, ".data");
  ASSERT_TRUE(text && data);
  asection *secs[2] = {text, data};
  // The flags and the address each come with a bool that says whether the value counts. The second
  // call passes false for both, and its p_flags_valid is then false in the record.
  ASSERT_TRUE(xol_record_phdr(w, 1, true, 5, true, 0x400000, true, true, 2, secs));
  ASSERT_TRUE(xol_record_phdr(w, 0x6474e551, false, 0, false, 0, false, false, 0, nullptr));
  // Records are kept in the order of the calls: the first one heads the list and the second
  // follows it through next.
  elf_segment_record *m = elf_private(w)->output_part->segment_map;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->p_type, 1u);
  EXPECT_EQ(m->p_flags, 5u);
  EXPECT_EQ(m->p_paddr, 0x400000u);
  EXPECT_TRUE(m->p_flags_valid && m->p_paddr_valid && m->includes_filehdr && m->includes_phdrs);
  // The count is asserted before the entries are used, so a short record ends the test instead of
  // being read past its end.
  ASSERT_EQ(m->count, 2u);
  EXPECT_EQ(m->sections[0], text);
  EXPECT_EQ(m->sections[1], data);
  ASSERT_NE(m->next, nullptr);
  EXPECT_EQ(m->next->p_type, 0x6474e551u);
  EXPECT_EQ(m->next->count, 0u);
  EXPECT_FALSE(m->next->p_flags_valid);
  EXPECT_EQ(m->next->next, nullptr);
  xol_close_all_done(w);
}

struct DemangleCase {
  const xol_target *vec;  // null: no descriptor
  const char *name;
  const char *want;  // null: no result
};

// Derives from Queries for its open descriptor and takes one table row per test through the
// parameter interface.
class Demangle : public Queries, public ::testing::WithParamInterface<DemangleCase> {};

TEST_P(Demangle, Wrapper) {
  const DemangleCase &c = GetParam();
  xol *d = nullptr;
  // A row without a target passes a null descriptor to the wrapper, although the fixture still has
  // one open.
  if (c.vec != nullptr) {
    d = d_;
    d->target = c.vec;
  }
  char *got = xol_demangle(d, c.name, DMGL_PARAMS | DMGL_ANSI);
  // Three cases, because a null result must not be streamed or compared as a string. The result is
  // heap memory that the test frees, and free accepts null.
  if (c.want == nullptr)
    EXPECT_EQ(got, nullptr) << c.name << " gave " << (got ? got : "");
  else if (got == nullptr)
    ADD_FAILURE() << c.name << ": no result, want " << c.want;
  else
    EXPECT_STREQ(got, c.want) << c.name;
  free(got);
  d_->target = &g_core_vec;
}

// Leading dots and dollar signs and the part from the first @ are set aside, the middle is
// demangled, and both are put back: ".$._Z3fooi@x" gives ".$.foo(int)@x". On i386 PE one leading
// underscore is removed first. That removal alone counts as a result, so "_main" gives "main"
// while "plain" gives none.
INSTANTIATE_TEST_SUITE_P(
    Names, Demangle,
    ::testing::Values(
        DemangleCase{&x86_64_elf64_vec, "_Z3foov", "foo()"},
        DemangleCase{&x86_64_elf64_vec, "_Z3foov@@VERS_1.0", "foo()@@VERS_1.0"},
        DemangleCase{&x86_64_elf64_vec, "_Z3barv@V@2", "bar()@V@2"},
        DemangleCase{&x86_64_elf64_vec, "..._Z3foov", "...foo()"},
        DemangleCase{&x86_64_elf64_vec, ".$._Z3fooi@x", ".$.foo(int)@x"},
        DemangleCase{&x86_64_elf64_vec, "main", nullptr},
        DemangleCase{&x86_64_elf64_vec, "", nullptr},
        DemangleCase{&x86_64_elf64_vec, "main@GLIBC_2.2", nullptr},
        DemangleCase{&i386_pe_vec, "__Z3foov", "foo()"},
        DemangleCase{&i386_pe_vec, "__Z3foov@8", "foo()@8"},
        DemangleCase{&i386_pe_vec, "_main", "main"},
        DemangleCase{&i386_pe_vec, "_", ""},
        DemangleCase{&i386_pe_vec, "plain", nullptr},
        DemangleCase{nullptr, "_Z3foov", "foo()"},
        DemangleCase{nullptr, "$_Z3foov", "$foo()"}));

}  // namespace
