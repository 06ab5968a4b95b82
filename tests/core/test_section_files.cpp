// Sections and symbols of real objects, against llvm-objcopy and llvm-nm.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/libxol.h"

namespace {

// Holds one definition or declaration for each kind of symbol the tests need: common, data, bss,
// read-only, weak, undefined, thread-local, local and global. undef_fn has no definition anywhere,
// which works because the tests compile with -c and stop before linking. ContentsMatchObjcopy uses
// the resulting .text and .bss, and class_letters_match_nm appends more thread-local variables
// before compiling, so a change here affects both.
const char *kSource = R"(
int common_var __attribute__((common));
int data_var = 5;
static int local_bss;
int bss_var;
const int ro_var = 7;
__attribute__((weak)) int weak_fn(void) { return 1; }
extern int undef_fn(void);
extern int weak_undef __attribute__((weak));
extern int weak_undef_obj __attribute__((weak));
__thread int tls_var = 3;
static int local_fn(void) { return local_bss + ro_var; }
int global_fn(void) { return bss_var + undef_fn() + local_fn() + data_var + weak_undef + common_var; }
)";

// Compiles each of SOURCES into STEM<i>.o with FLAGS and archives them in
// order into lib.a.
bool make_archive(xt::TempDir &dir, const std::string &stem,
                  const std::vector<std::string> &sources, const std::string &flags,
                  std::vector<std::string> *objects, std::string *ar) {
  // Each path is added with a space in front, so the list can be glued straight onto the archive
  // name in the llvm-ar command.
  std::string list;
  for (size_t i = 0; i < sources.size(); i++) {
    std::string obj = dir.file(stem + std::to_string(i) + ".o");
    if (!xt::compile(sources[i], stem + std::to_string(i) + ".c",
                     "-c " + flags + " --target=x86_64-linux-gnu", obj, dir))
      return false;
    // The vector is appended to, not cleared. A caller that wants objects[i] to be the object of
    // member i has to pass an empty vector.
    objects->push_back(obj);
    list += " " + xt::quote(obj);
  }
  *ar = dir.file("lib.a");
  return xt::run("llvm-ar rc " + xt::quote(*ar) + list).status == 0;
}

TEST(SectionFiles, ContentsMatchObjcopy) {
  xt::TempDir dir;
  std::string obj = dir.file("a.o");
  ASSERT_TRUE(xt::compile(kSource, "a.c", "-c -O1 --target=x86_64-linux-gnu", obj, dir));
  // The second file name gives llvm-objcopy a separate output. Without it the tool would rewrite
  // a.o in place, and the library would then read a different file from the one compiled.
  ASSERT_EQ(xt::run("llvm-objcopy --dump-section .text=" + xt::quote(dir.file("text.bin")) + " " +
                    xt::quote(obj) + " " + xt::quote(dir.file("copy.o")))
                .status,
            0);
  std::vector<uint8_t> want = xt::read_bytes(dir.file("text.bin"));
  // An empty dump would make the comparisons below prove nothing, and want.size() - 1 would wrap
  // round to a huge unsigned count.
  ASSERT_FALSE(want.empty());

  xol *d = xol_openr(obj.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(xol_check_format(d, xol_object));
  asection *text = xol_get_section_by_name(d, ".text");
  ASSERT_NE(text, nullptr);
  ASSERT_EQ(text->size, want.size());
  // The pointer starts as a junk non-null value, so the checks below show that the call stores its
  // own buffer over whatever was there. That buffer belongs to the caller and is released with
  // free.
  unsigned char *buf = reinterpret_cast<unsigned char *>(1);
  ASSERT_TRUE(xol_malloc_and_get_section(d, text, &buf));
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + want.size()), want);
  free(buf);

  std::vector<uint8_t> part(want.size());
  // Offset 1 with size - 1 bytes ends exactly at the section's end, the largest read allowed from
  // that offset.
  ASSERT_TRUE(xol_get_section_contents(d, text, part.data(), 1, want.size() - 1));
  EXPECT_TRUE(std::equal(part.begin(), part.begin() + (long)want.size() - 1, want.begin() + 1));
  // The same offset with the full size reaches one byte too far: for a 100-byte section it would
  // cover bytes 1 to 100, while the last one is 99. The call has to fail as a whole, not return a
  // shorter read.
  EXPECT_FALSE(xol_get_section_contents(d, text, part.data(), 1, want.size()));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);

  asection *bss = xol_get_section_by_name(d, ".bss");
  ASSERT_NE(bss, nullptr);
  // The 0xee fill makes a zero after the read proof that the call wrote it, since .bss has no
  // bytes in the file to copy. The extra element keeps data() pointing at real storage even for a
  // section of size 0.
  std::vector<uint8_t> zeros(bss->size + 1, 0xee);
  ASSERT_TRUE(xol_get_section_contents(d, bss, zeros.data(), 0, bss->size));
  for (size_t i = 0; i < bss->size; i++)
    EXPECT_EQ(zeros[i], 0);
  xol_close(d);
}

// Archive members: every section with contents of each member reads back
// as llvm-objcopy dumps it from the member's own object, whole and from an
// offset, small sections and one past the size read from the file at once;
// the member's symbols read after the contents are its own.
TEST(SectionFiles, MemberContentsMatchObjcopy) {
  xt::TempDir dir;
  // The table's 300000 bytes put the second member's section above the 262144 that big_seen tests
  // for. Setting the last element to 9 means a read that stops early and leaves zeros behind fails
  // the comparison.
  const char *sources[] = {
      "int first_fn(int x) { return x * 3 + 1; }\nconst char first_text[] = \"first member\";\n",
      "const unsigned char big_table[300000] = {1, 2, 3, [299999] = 9};\n"
      "int second_fn(int x) { return big_table[x] + 2; }\n",
  };
  std::vector<std::string> objects;
  std::string ar;
  ASSERT_TRUE(make_archive(dir, "m", {sources[0], sources[1]}, "-O1", &objects, &ar));

  xol *d = xol_openr(ar.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(xol_check_format(d, xol_archive));
  int index = 0;
  bool big_seen = false;
  // A null previous member asks for the first one, and passing the current member asks for the
  // next. The members are not closed in the loop; closing the archive at the end is the only
  // close.
  for (xol *m = xol_openr_next_archived_file(d, nullptr); m;
       m = xol_openr_next_archived_file(d, m), index++) {
    // Stops the test before objects[index] could be read past its two entries if the iteration
    // returned too many members.
    ASSERT_LT(index, 2);
    ASSERT_TRUE(xol_check_format(m, xol_object));
    int checked = 0;
    for (asection *s = m->first_section; s; s = s->next) {
      // Skips sections without file bytes such as .bss, empty sections, and relocation sections,
      // which are recognised by the .rela name prefix.
      if (!(s->flags & SF_HAS_CONTENTS) || s->size == 0 || !strncmp(s->name, ".rela", 5))
        continue;
      // The member index and the running count give each dump its own file, for example s1-0 for
      // the first section checked in the second member, so a stale dump cannot be compared by
      // mistake.
      std::string bin = dir.file("s" + std::to_string(index) + "-" + std::to_string(checked));
      ASSERT_EQ(xt::run("llvm-objcopy --dump-section " + std::string(s->name) + "=" +
                        xt::quote(bin) + " " + xt::quote(objects[index]) + " " +
                        xt::quote(dir.file("copy.o")))
                    .status,
                0)
          << s->name;
      std::vector<uint8_t> want = xt::read_bytes(bin);
      ASSERT_EQ(want.size(), s->size) << s->name;
      big_seen |= want.size() >= 262144;
      std::vector<uint8_t> got(want.size());
      ASSERT_TRUE(xol_get_section_contents(m, s, got.data(), 0, want.size())) << s->name;
      EXPECT_EQ(got, want) << s->name;
      if (want.size() > 1) {
        // This read starts one byte in and runs to the end. A one-byte section is left out because
        // its tail would be empty.
        std::vector<uint8_t> tail(want.size() - 1);
        ASSERT_TRUE(xol_get_section_contents(m, s, tail.data(), 1, tail.size())) << s->name;
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), want.begin() + 1)) << s->name;
      }
      checked++;
    }
    // Guards against a loop that skipped everything: each source has a function and a constant
    // array, so at least two sections must have been compared.
    EXPECT_GE(checked, 2);
    long bytes = m->target->symtab_size(m);
    ASSERT_GT(bytes, 0);
    // symtab_size gives bytes, not a number of symbols, so it is divided by the pointer size. One
    // spare slot is added: with 8-byte pointers, 80 bytes give a vector of 11.
    std::vector<asymbol *> syms(static_cast<size_t>(bytes) / sizeof(asymbol *) + 1);
    long n = m->target->read_symtab(m, syms.data());
    // If read_symtab reports failure with a negative count, the loop does not run and this stays
    // false, so the check below catches that case too.
    bool own = false;
    for (long i = 0; i < n; i++)
      own |= !strcmp(syms[i]->name, index == 0 ? "first_fn" : "second_fn");
    EXPECT_TRUE(own) << index;
  }
  EXPECT_EQ(index, 2);
  EXPECT_TRUE(big_seen);
  xol_close(d);
}

// A member's section whose header puts its bytes past the member's end is
// refused though the archive goes on there, whether the archive's bytes are
// held or read through the stream; the member's own bytes still read.
TEST(SectionFiles, MemberSectionPastItsMemberIsRefused) {
  xt::TempDir dir;
  std::vector<std::string> objects;
  std::string ar;
  ASSERT_TRUE(make_archive(dir, "p",
                           {"const char text_0[] = \"some member bytes to read\";\n",
                            "const char text_1[] = \"some member bytes to read\";\n"},
                           "", &objects, &ar));
  xol *d = xol_openr(ar.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(xol_check_format(d, xol_archive));
  xol *m = xol_openr_next_archived_file(d, nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(xol_check_format(m, xol_object));
  asection *s = xol_get_section_by_name(m, ".rodata");
  ASSERT_NE(s, nullptr);
  // The section is moved below to start four bytes before the member's end, so any size of at
  // least 8 is sure to cross it, while a four-byte read still fits.
  ASSERT_GE(s->size, 8u);
  std::vector<uint8_t> got(s->size);
  ASSERT_TRUE(xol_get_section_contents(m, s, got.data(), 0, s->size));
  EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "some");
  const xol_file_ptr pos = s->contents_pos;
  // contents_pos counts from the start of the member, not of the archive. In a member of 1000
  // bytes the section would now start at 996, and its 26-byte string would run to 1022, into bytes
  // that belong to what follows in the archive.
  s->contents_pos = static_cast<xol_file_ptr>(xol_arelt_size(m)) - 4;
  // A non-null pointer makes the full-section call fill this buffer, which the last check relies
  // on when it looks for the text in got.
  unsigned char *p = got.data();
  EXPECT_FALSE(xol_get_section_contents(m, s, got.data(), 0, s->size));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_FALSE(xol_get_full_section_contents(m, s, &p));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  // The generic reader is called directly here, so the limit has to hold in it as well as in the
  // two entry points above.
  EXPECT_FALSE(_xol_generic_get_section_contents(m, s, got.data(), 0, s->size));
  // The last four bytes of the member are its own.
  EXPECT_TRUE(xol_get_section_contents(m, s, got.data(), 0, 4));
  s->contents_pos = pos;
  // The four-byte read above overwrote the start of got with the member's last bytes, so finding
  // "some" again shows that this call really read the section from its restored position.
  ASSERT_TRUE(xol_get_full_section_contents(m, s, &p));
  EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "some");
  xol_close(d);
}

// The archive map's names and a member's symbol names are read where the
// cache holds them, string tables of any size included: they stay good
// after every file is closed to make room, up to the archive's close.
TEST(SectionFiles, NamesHeldInPlaceOutliveClosedFiles) {
  xt::TempDir dir;
  std::string src;
  const int kNames = 8000;  // a string table above 256 KiB
  char name[64];
  for (int i = 0; i < kNames; i++) {
    // Each name has 38 fixed characters and 5 digits, 44 bytes with its terminator, so 8000 of
    // them take 352000 bytes, above 262144. The 64-byte buffer has room to spare.
    snprintf(name, sizeof name, "long_global_name_for_the_string_table_%05d", i);
    src += std::string("int ") + name + " = 1;\n";
  }
  std::string big = dir.file("big.o"), small = dir.file("small.o");
  ASSERT_TRUE(xt::compile(src, "big.c", "-c --target=x86_64-linux-gnu", big, dir));
  ASSERT_TRUE(xt::compile("int small_fn(void) { return 2; }\n", "small.c",
                          "-c --target=x86_64-linux-gnu", small, dir));
  std::string ar = dir.file("lib.a");
  // The s modifier makes llvm-ar write the symbol index that the map check needs. small.o comes
  // first, so big.o is the second member.
  ASSERT_EQ(xt::run("llvm-ar rcs " + xt::quote(ar) + " " + xt::quote(small) + " " + xt::quote(big))
                .status,
            0);

  xol *d = xol_openr(ar.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(xol_check_format(d, xol_archive));
  // Walks the archive's own name pointers again on each call and copies the text, so a later call
  // shows whether those pointers still lead to the same names. Sorting removes any dependence on
  // map order.
  auto map_names = [&] {
    std::vector<std::string> names;
    archive_data *ad = xol_ardata(d);
    for (xol_size_type i = 0; ad && i < ad->symdef_count; i++)
      names.push_back(ad->symdefs[i].name);
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> in_map = map_names();
  ASSERT_EQ(in_map.size(), static_cast<size_t>(kNames + 1));
  EXPECT_TRUE(std::binary_search(in_map.begin(), in_map.end(), "small_fn"));
  snprintf(name, sizeof name, "long_global_name_for_the_string_table_%05d", kNames - 1);
  EXPECT_TRUE(std::binary_search(in_map.begin(), in_map.end(), name));

  xol *m = xol_openr_next_archived_file(d, nullptr);
  // Carries a null from the first step through, so the single assertion below covers a failure at
  // either step.
  m = m ? xol_openr_next_archived_file(d, m) : nullptr;
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(xol_check_format(m, xol_object));
  long bytes = m->target->symtab_size(m);
  ASSERT_GT(bytes, 0);
  std::vector<asymbol *> syms(static_cast<size_t>(bytes) / sizeof(asymbol *) + 1);
  long n = m->target->read_symtab(m, syms.data());
  ASSERT_GE(n, kNames);
  // Like map_names, this goes back through the stored symbol pointers each time instead of keeping
  // text, so the call after the files are closed tests the pointers themselves.
  auto globals = [&] {
    std::vector<std::string> names;
    for (long i = 0; i < n; i++)
      if (syms[i]->flags & SYF_GLOBAL)
        names.push_back(syms[i]->name);
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> before = globals();
  ASSERT_EQ(before.size(), static_cast<size_t>(kNames));
  // The map is sorted and erasing one entry keeps it sorted, so what is left can be compared
  // directly with the second member's global names.
  std::vector<std::string> want(in_map);
  want.erase(std::find(want.begin(), want.end(), "small_fn"));
  EXPECT_EQ(before, want);

  // Everything compared after these two calls was copied into strings before them, so a name lost
  // with its file shows up as a difference.
  ASSERT_TRUE(xol_cache_close_all());
  ASSERT_TRUE(xol_cache_close(d));
  EXPECT_EQ(map_names(), in_map);
  EXPECT_EQ(globals(), before);
  asection *data = xol_get_section_by_name(m, ".data");
  ASSERT_NE(data, nullptr);
  // 8000 int variables of 4 bytes each make 32000 bytes.
  EXPECT_EQ(data->size, static_cast<xol_size_type>(4 * kNames));
  xol_close(d);
}

static void class_letters_match_nm(const char *triple);

// Also symbols of .bss and .tbss, which are 'b'/'B' (no contents, so not
// data), in both classes.
TEST(SectionFiles, ClassLettersMatchNm) {
  for (const char *triple : {"x86_64-linux-gnu", "i386-linux-gnu"}) {
    SCOPED_TRACE(triple);
    // A failed ASSERT in the helper returns only from the helper, so the other triple is still
    // tested; the trace says which one failed.
    class_letters_match_nm(triple);
  }
}

static void class_letters_match_nm(const char *triple) {
  xt::TempDir dir;
  std::string obj = dir.file("a.o");
  std::string source = std::string(kSource) +
                       "__thread int tls_zero;\nstatic __thread int tls_local;\n"
                       "int use_tls(void) { return tls_zero + tls_local; }\n";
  ASSERT_TRUE(xt::compile(source, "a.c", std::string("-c -O1 --target=") + triple, obj, dir));
  xt::RunResult nm = xt::run("llvm-nm " + xt::quote(obj));
  ASSERT_EQ(nm.status, 0);
  std::map<std::string, char> want;
  for (const std::string &line : xt::split_lines(nm.out)) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;)
      f.push_back(w);
    // llvm-nm prints value, letter and name for a defined symbol but leaves the value blank for an
    // undefined one. A line ending "T global_fn" has three words and maps global_fn to T, while "U
    // undef_fn" has two and maps undef_fn to U.
    if (f.size() == 3)
      want[f[2]] = f[1][0];
    else if (f.size() == 2)
      want[f[1]] = f[0][0];
  }
  ASSERT_GE(want.size(), 8u);

  xol *d = xol_openr(obj.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(xol_check_format(d, xol_object));
  long bytes = d->target->symtab_size(d);
  ASSERT_GT(bytes, 0);
  asymbol **syms = static_cast<asymbol **>(malloc((size_t)bytes));
  long n = d->target->read_symtab(d, syms);
  ASSERT_GT(n, 0);
  size_t compared = 0;
  for (long i = 0; i < n; i++) {
    auto it = want.find(syms[i]->name);
    // Section and file symbols are passed over because plain llvm-nm output does not list them.
    // Counting the rest lets the check after the loop prove that no symbol from llvm-nm went
    // missing here.
    if (it == want.end() || (syms[i]->flags & (SYF_SECTION_SYM | SYF_FILE)))
      continue;
    compared++;
    EXPECT_EQ((char)xol_decode_symclass(syms[i]), it->second) << syms[i]->name;
  }
  EXPECT_EQ(compared, want.size());
  free(syms);
  xol_close(d);
}

const char *kGroupedSource = R"(
int common_var __attribute__((common));
int data_var = 5;
int bss_var;
const int ro_var = 7;
__attribute__((weak)) int weak_fn(void) { return 1; }
extern int undef_fn(void);
extern int weak_undef __attribute__((weak));
__thread int tls_var = 3;
static int local_fn(void) { return ro_var; }
int global_fn(void) { return bss_var + undef_fn() + local_fn() + data_var + weak_undef + common_var; }
int g2(void) { return 2; }
)";

/* Symbol table lines as llvm-objdump -t prints them: the value and the
   seven flag columns, then the name.  */
std::vector<std::string> objdump_symbols(const std::string &obj) {
  xt::RunResult r = xt::run("llvm-objdump -t " + xt::quote(obj));
  std::vector<std::string> out;
  bool in_table = false;
  for (const std::string &line : xt::split_lines(r.out)) {
    // rfind with position 0 is a prefix test. Lines up to and including this heading are dropped.
    if (line.rfind("SYMBOL TABLE:", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table || line.size() < 25)
      continue;
    size_t tab = line.find('\t');
    size_t name_at = line.find(' ', tab);
    // In a 64-bit object the value takes 16 digits, then come a space and seven flag columns, 24
    // characters in all. The section name and the size after the tab are cut out:
    // "0000000000000010 g     F .text<tab>0000000000000006 g2" becomes "0000000000000010 g     F
    // g2".
    out.push_back(line.substr(0, 24) + " " + line.substr(name_at + 1));
  }
  return out;
}

TEST(SectionFiles, FlagColumnsMatchObjdump) {
  xt::TempDir dir;
  std::string obj = dir.file("s.o");
  ASSERT_TRUE(xt::compile(kGroupedSource, "s.c",
                          "-c -O1 --target=x86_64-linux-gnu -ffunction-sections "
                          "-fno-unique-section-names",
                          obj, dir));
  std::vector<std::string> want = objdump_symbols(obj);
  ASSERT_GE(want.size(), 10u);

  xol *d = xol_openr(obj.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(xol_check_format(d, xol_object));
  long bytes = d->target->symtab_size(d);
  ASSERT_GT(bytes, 0);
  asymbol **syms = static_cast<asymbol **>(malloc((size_t)bytes));
  long n = d->target->read_symtab(d, syms);
  std::vector<std::string> got;
  for (long i = 0; i < n; i++) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    xol_print_symbol_vandf(d, f, syms[i]);
    // buf and len are only final once the stream is closed, so the string is built after this. The
    // memory then belongs to the caller and is freed on each round.
    fclose(f);
    got.push_back(std::string(buf, len) + " " + syms[i]->name);
    free(buf);
  }
  free(syms);
  // Neither list is sorted, so this also requires read_symtab to return the symbols in table
  // order, with none added or left out.
  EXPECT_EQ(got, want);

  /* Four sections named .text: a lookup finds the oldest and the chain
     reaches every other one once.  */
  xt::RunResult r = xt::run("llvm-readelf -S " + xt::quote(obj));
  // The spaces on both sides of the name in the search below keep .rela.text from being counted.
  // The four are the default .text and one each for weak_fn, global_fn and g2, because local_fn is
  // folded into its caller at -O1.
  size_t texts = 0;
  for (const std::string &line : xt::split_lines(r.out))
    if (line.find(" .text ") != std::string::npos)
      texts++;
  ASSERT_EQ(texts, 4u);
  asection *first = xol_get_section_by_name(d, ".text");
  ASSERT_NE(first, nullptr);
  std::vector<asection *> chain;
  for (asection *s = first; s != nullptr; s = xol_get_next_section_by_name(d, s))
    chain.push_back(s);
  ASSERT_EQ(chain.size(), texts);
  // With the chain's length already equal to the count from llvm-readelf, finding each entry just
  // once means that all four sections were reached.
  for (asection *s : chain) {
    EXPECT_STREQ(s->name, ".text");
    EXPECT_GE(s->index, first->index);
    EXPECT_EQ(std::count(chain.begin(), chain.end(), s), 1);
  }
  xol_close(d);
}

}  // namespace
