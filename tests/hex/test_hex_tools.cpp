// Intel Hex and raw binary files made and read by llvm-objcopy, compared with
// the library's reading and writing of the same ELF program.
#include "hex/hex_util.h"

#include <cstdlib>

using namespace hext;

namespace {

// An ELF program whose loadable sections sit across a 64 KiB window, above
// 1 MiB and at an odd address, with a load address that differs from the
// virtual address for one of them.
class ElfProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new xt::TempDir;
    const char *src =
        ".globl start\n"
        ".section .a,\"ax\"\nstart: .ascii \"0123456789abcdefghijklmnopqrstuvwxyzABCDEF\"\n"
        ".section .b,\"a\"\n.ascii \"the quick brown fox jumps over the lazy dog\"\n"
        ".section .c,\"aw\"\n.quad 0x1122334455667788, 0x99aabbccddeeff00\n";
    const char *script =
        "ENTRY(start)\n"
        "SECTIONS {\n"
        "  .a 0xfff8 : { *(.a) }\n"
        "  .b 0x12345 : { *(.b) }\n"
        "  .c 0x200000 : AT(0x100000) { *(.c) }\n"
        "}\n";
    xt::write_file(dir_->file("p.s"), src);
    xt::write_file(dir_->file("p.ld"), script);
    std::string d = dir_->path();
    ok_ = xt::run("clang -c " + d + "/p.s -o " + d + "/p.o && ld.lld -T " + d + "/p.ld " + d +
                  "/p.o -o " + d + "/p.elf && llvm-objcopy -O ihex " + d + "/p.elf " + d +
                  "/p.hex && llvm-objcopy -O binary " + d + "/p.elf " + d + "/p.bin")
              .status == 0;
    auto r = xt::run("llvm-readelf -h " + d + "/p.elf | sed -n 's/.*Entry point address: *//p'");
    entry_ = std::strtoull(r.out.c_str(), nullptr, 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(ok_) << "clang, ld.lld or llvm-objcopy could not make the fixture";
  }
  static std::string path(const char *name) { return dir_->file(name); }

  // Copies the loadable sections of the ELF program into a new file of
  // TARGET through the library, as an object-copying tool would.
  static bool convert(const char *target, const std::string &out) {
    xol *in = open_read(path("p.elf"), nullptr);
    if (!in)
      return false;
    std::vector<Section> secs;
    for (asection *s = in->first_section; s; s = s->next) {
      if ((s->flags & (SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS)) !=
          (SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS))
        continue;
      Section x{s->name, s->vma, contents(in, s)};
      x.lma = s->lma;
      secs.push_back(x);
    }
    uint64_t start = in->start_address;
    xol_close(in);
    return !secs.empty() && write_file(out, target, secs, start);
  }

  static xt::TempDir *dir_;
  static bool ok_;
  static uint64_t entry_;
};

xt::TempDir *ElfProgram::dir_;
bool ElfProgram::ok_;
uint64_t ElfProgram::entry_;

TEST_F(ElfProgram, ReadsIntelHexWrittenByObjcopy) {
  xol *d = open_read(path("p.hex"), nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->target->target_name, "ihex");
  EXPECT_EQ(image_of(d), xt::read_bytes(path("p.bin")));
  EXPECT_EQ(d->start_address, entry_);
  xol_close(d);
}

TEST_F(ElfProgram, ReadsRawBinaryWrittenByObjcopy) {
  xol *d = open_read(path("p.bin"), "binary");
  ASSERT_NE(d, nullptr);
  asection *s = xol_get_section_by_name(d, ".data");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(contents(d, s), xt::read_bytes(path("p.bin")));
  xol_close(d);
}

TEST_F(ElfProgram, LibraryIntelHexDecodesToTheSameImage) {
  std::string out = path("lib.hex");
  ASSERT_TRUE(convert("ihex", out));
  ASSERT_EQ(xt::run("llvm-objcopy -I ihex -O binary " + out + " " + path("lib-hex.bin")).status,
            0);
  EXPECT_EQ(xt::read_bytes(path("lib-hex.bin")), xt::read_bytes(path("p.bin")));
  // Every record's checksum is right and every line ends in CR LF.
  for (auto line : xt::split_lines(xt::read_file(out))) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r');
    line.pop_back();
    ASSERT_EQ(line[0], ':');
    unsigned sum = 0;
    for (size_t i = 1; i + 1 < line.size(); i += 2)
      sum += std::stoul(line.substr(i, 2), nullptr, 16);
    EXPECT_EQ(sum & 0xff, 0u) << line;
  }
}

TEST_F(ElfProgram, LibraryRawBinaryEqualsObjcopy) {
  std::string out = path("lib.bin");
  ASSERT_TRUE(convert("binary", out));
  EXPECT_EQ(xt::read_bytes(out), xt::read_bytes(path("p.bin")));
  // And llvm-objcopy reads it back as the same bytes.
  ASSERT_EQ(xt::run("llvm-objcopy -I binary -O binary " + out + " " + path("again.bin")).status,
            0);
  EXPECT_EQ(xt::read_bytes(path("again.bin")), xt::read_bytes(path("p.bin")));
}

TEST_F(ElfProgram, LibrarySrecordsDecodeToTheSameImage) {
  std::string out = path("lib.srec");
  ASSERT_TRUE(convert("srec", out));
  xol *d = open_read(out, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->target->target_name, "srec");
  EXPECT_EQ(image_of(d), xt::read_bytes(path("p.bin")));
  EXPECT_EQ(d->start_address, entry_);
  xol_close(d);
}

}  // namespace
