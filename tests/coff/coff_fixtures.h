// PE/COFF fixtures made by clang, lld-link, llvm-dlltool, llvm-rc and
// llvm-cvtres once per test program, and helpers that read llvm-readobj's
// view of the same files.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "xol.h"

namespace coff_test {

struct Fixture {
  std::string name;    // file name in the fixture directory
  std::string target;  // the target name the library must give it
  bool image;          // PE image (or DLL)
};

// Every fixture is made on first use in the build tree, once for all test
// processes; failures to make one fail the tests that ask.
const std::vector<Fixture> &fixtures();
std::string path(const std::string &name);
// Rewrites the COFF object IN in the big-object format as OUT.
bool write_big_object(const std::string &in, const std::string &out);
// Makes the fixtures; false with a message when a tool failed.
::testing::AssertionResult made();

// A descriptor opened and recognised as an object.
struct Opened {
  xol *d = nullptr;
  std::vector<asymbol *> syms;
  explicit Opened(const std::string &file, const char *target = nullptr);
  ~Opened();
  Opened(const Opened &) = delete;
  Opened &operator=(const Opened &) = delete;
  bool read_symbols();
};

// One "Key: Value" block of llvm-readobj's text output.
using Block = std::map<std::string, std::string>;
// The blocks that start with a line "<indent>TAG {" (nested keys are kept
// with their own names; the first occurrence wins).
std::vector<Block> readobj_blocks(const std::string &args, const std::string &file,
                                  const std::string &tag);
// The number in the last parentheses of TEXT ("IMAGE_SYM_DEBUG (-2)" is -2).
long long paren_number(const std::string &text);
long long number(const std::string &text);
// What the default message printer writes for FMT.
std::string message_text(const char *fmt, ...);

// The freestanding test programs' own runtime (C, for every PE target):
// put(const char *) and num(int) print through kernel32's WriteFile.
extern const char kPeRuntime[];

// Runs IMAGE (in DIR) under wine: its exit status and standard output.
// Every test process shares one wine prefix, made once under a lock (the
// first start in a fresh prefix takes seconds).
xt::RunResult run_image(const std::string &dir, const std::string &image);

}  // namespace coff_test
