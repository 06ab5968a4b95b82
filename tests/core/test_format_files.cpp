// Recognition of real files made by clang, llvm-ar and yaml2obj.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "common/testutil.h"
#include "core/libxol.h"

namespace {

// Checks recognition with the library's real target list on object files and archives built by
// external tools. The suite set-up makes the files once in a shared temporary directory and
// records in ok_ whether every tool succeeded; each test asserts ok_ first. The matrix test opens
// a fresh descriptor per row and reduces the outcome to a string, either the winning target's name
// or an error message. The last test looks at the state a winner leaves behind, above all its
// section ids.
class FileRecognition : public ::testing::Test {
 protected:
  // A failed step only clears ok_, and the && chains skip the tool runs that would follow it.
  static void SetUpTestSuite() {
    dir_ = new xt::TempDir;
    const char *src = "int x; int f(void) { return x; }\n";
    ok_ = xt::compile(src, "a.c", "-c --target=x86_64-linux-gnu", dir_->file("a64.o"), *dir_) &&
          xt::compile(src, "a.c", "-c --target=i386-linux-gnu", dir_->file("a32.o"), *dir_) &&
          xt::compile(src, "a.c", "-c --target=x86_64-linux-gnux32", dir_->file("ax32.o"), *dir_);
    if (!ok_)
      return;
    // Makes four files, one per class and byte order; "32" with "LSB" gives g32LSB.o with
    // ELFCLASS32 and ELFDATA2LSB. The matrix expects the generic ELF targets to take them, as the
    // machine is SPARC V9.
    for (const char *cls : {"32", "64"})
      for (const char *data : {"LSB", "MSB"}) {
        std::string name = std::string("g") + cls + data;
        ok_ = ok_ && xt::yaml2obj(std::string("--- !ELF\nFileHeader:\n  Class: ELFCLASS") + cls +
                                      "\n  Data: ELFDATA2" + data +
                                      "\n  Type: ET_REL\n  Machine: EM_SPARCV9\nSections:\n"
                                      "  - Name: .text\n    Type: SHT_PROGBITS\n"
                                      "    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n",
                                      dir_->file(name + ".o"));
      }
    // Changes into the directory first, so that archives and members can be given by bare file
    // name.
    auto ar = [](const std::string &flags, const std::string &out, const std::string &member) {
      return xt::run("cd " + xt::quote(dir_->path()) + " && llvm-ar " + flags + " " + out + " " +
                     member)
                 .status == 0;
    };
    // The S flag leaves out the symbol table, which makes lib64nomap.a the archive without a map.
    ok_ = ok_ && ar("rc", "lib32.a", "a32.o") && ar("rc", "lib64.a", "a64.o") &&
          ar("rcS", "lib64nomap.a", "a64.o") && ar("rc", "libx32.a", "ax32.o");
    std::string junk;
    // A fixed formula keeps the bytes the same on every run; the first are 13, 252 and 235, so the
    // file does not begin with the ELF magic.
    for (int i = 0; i < 4096; i++)
      junk.push_back((char)((i * 7919 + 13) & 0xff));
    xt::write_file(dir_->file("junk"), junk);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  /* Recognises FILE as FORMAT with TARGET (null: defaulted) and returns the
     target name, or "error: <message>".  */
  static std::string recognise(const char *file, const char *target, xol_format format) {
    // A null target leaves the choice to the library. Failure to open gets its own "open: "
    // prefix, so it cannot be mistaken for a failed recognition. The text is copied into a string
    // before xol_close, after which the descriptor may no longer be used.
    xol *d = xol_openr(dir_->file(file).c_str(), target);
    if (d == nullptr)
      return std::string("open: ") + xol_errmsg(xol_get_error());
    std::string result;
    char **list = nullptr;
    if (xol_check_format_matches(d, format, &list)) {
      result = d->target->target_name;
    } else {
      result = std::string("error: ") + xol_errmsg(xol_get_error());
      // A failed check must leave nothing behind on the descriptor. The list stays null unless the
      // check stored one, and free accepts null.
      EXPECT_EQ(d->format, (unsigned)xol_unknown);
      EXPECT_EQ(d->section_count, 0u);
      EXPECT_EQ(d->backend_data, nullptr);
      free(list);
    }
    xol_close(d);
    return result;
  }

  static xt::TempDir *dir_;
  static bool ok_;
};

// Static members, because the suite set-up runs without a fixture object; the directory is shared
// by the tests and deleted after the last one.
xt::TempDir *FileRecognition::dir_;
bool FileRecognition::ok_;

TEST_F(FileRecognition, Matrix) {
  ASSERT_TRUE(ok_) << "fixtures could not be made";
  struct Case {
    const char *file;
    const char *target;
    xol_format format;
    const char *want;
  };
  // The wanted string is a target name or the full error text. Naming pe-i386 for an ELF object
  // falls through to the list, whereas naming binary for an archive ends in an error. Asking for
  // an archive as an object, or the reverse, is not recognised either.
  const Case cases[] = {
      {"a64.o", nullptr, xol_object, "elf64-x86-64"},
      {"a32.o", nullptr, xol_object, "elf32-i386"},
      {"ax32.o", nullptr, xol_object, "elf32-x86-64"},
      {"g32LSB.o", nullptr, xol_object, "elf32-little"},
      {"g32MSB.o", nullptr, xol_object, "elf32-big"},
      {"g64LSB.o", nullptr, xol_object, "elf64-little"},
      {"g64MSB.o", nullptr, xol_object, "elf64-big"},
      /* A named target that accepts the file decides alone.  */
      {"a64.o", "elf64-x86-64", xol_object, "elf64-x86-64"},
      {"a32.o", "i686-pc-linux-gnu", xol_object, "elf32-i386"},
      /* A named target that refuses it lets the list decide.  */
      {"a32.o", "elf64-x86-64", xol_object, "elf32-i386"},
      {"a64.o", "pe-i386", xol_object, "elf64-x86-64"},
      /* Archives: the default target's archive recogniser sees a foreign
         first member in the i386 archive; the i386 target's full match
         must win.  */
      {"lib32.a", nullptr, xol_archive, "elf32-i386"},
      {"libx32.a", nullptr, xol_archive, "elf32-x86-64"},
      {"lib64.a", nullptr, xol_archive, "elf64-x86-64"},
      {"lib64nomap.a", nullptr, xol_archive, "elf64-x86-64"},
      {"lib64.a", "binary", xol_archive, "error: file format not recognized"},
      {"a64.o", nullptr, xol_archive, "error: file format not recognized"},
      {"lib64.a", nullptr, xol_object, "error: file format not recognized"},
      {"junk", nullptr, xol_object, "error: file format not recognized"},
      {"junk", nullptr, xol_archive, "error: file format not recognized"},
      {"junk", nullptr, xol_core, "error: file format not recognized"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(recognise(c.file, c.target, c.format), c.want)
        << c.file << " as " << xol_format_string(c.format) << " with "
        << (c.target ? c.target : "the default");
}

TEST_F(FileRecognition, WinnerStateIsComplete) {
  ASSERT_TRUE(ok_);
  // Taken before the file is opened, so it is the first id a section of this descriptor can get.
  unsigned id = xol_next_section_id;
  xol *d = xol_openr(dir_->file("a32.o").c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(xol_check_format(d, xol_object));
  EXPECT_STREQ(xol_printable_name(d), "i386");
  ASSERT_NE(d->first_section, nullptr);
  /* Section ids of the failed tries were given back.  */
  EXPECT_EQ(d->first_section->id, id);
  // No gaps: if the object has five sections, they use id to id + 4 and the next free one is id +
  // 5.
  EXPECT_EQ(xol_next_section_id, id + d->section_count);
  EXPECT_NE(xol_get_section_by_name(d, ".text"), nullptr);
  xol_close(d);
}

}  // namespace
