// Helpers of the ELF link tests: the system's runtime files, linking one
// argument list with the library's link editor and with ld.lld, and running
// what each produced.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace lt {

// Where the runtime files of a C program live on this machine.
struct runtime {
  std::string crt;     // crt1.o, Scrt1.o, crti.o, crtn.o, libc.a, libc.so.6
  std::string rt;      // clang_rt.crtbegin/crtend-x86_64.o
  std::string gcc;     // libgcc.a, libgcc_eh.a
  bool ok = false;
};
const runtime &find_runtime();

// The link editor under test.
std::string xol_link();

enum class kind { static_pde, dynamic_pde, pie, shared };

// The command-line inputs around OBJECTS for a program of kind K.
std::string program_args(kind k, const std::string &objects, const std::string &libs = "");

struct outcome {
  int link_status = -1;
  int run_status = -1;
  std::string output;
};

// Links ARGS into OUT with the link editor under test (XOL) or ld.lld.
int link_with(bool xol, const std::string &args, const std::string &out);
// The status of a link and what the linker said (standard output and
// error together).
struct linked {
  int status = -1;
  std::string messages;
};
// Links ARGS into OUT with the link editor under test (XOL) or ld.lld,
// keeping what either says.
linked link_saying(bool xol, const std::string &args, const std::string &out);
// Fails the test when the sanitizers reported something during link L.
void no_sanitizer_report(const linked &l);

// Runs PROGRAM (with LD_LIBRARY_PATH=LIBDIR when given) and captures its
// standard output and exit status.
outcome run_program(const std::string &program, const std::string &libdir = "",
                    const std::string &args = "");
// x86 back end: the same for i386 programs (objects built with -m32) from
// the 32-bit runtime files.
const runtime &find_runtime_i386();
std::string program_args_i386(kind k, const std::string &objects, const std::string &libs = "");

// Number of problems eu-elflint reports for FILE.
int elflint_count(const std::string &file);

// The section headers of FILE as llvm-readelf reads them, by name (the
// first of a name): address, size and flag letters.
struct section_row {
  uint64_t address = 0;
  uint64_t size = 0;
  std::string flags;
};
std::map<std::string, section_row> section_rows(const std::string &file);
// The symbol values llvm-nm gives for FILE, by name.
std::map<std::string, uint64_t> symbol_values(const std::string &file);

}  // namespace lt
