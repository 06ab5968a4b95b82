/*
 * Builds command lines for the linker under test or for ld.lld, runs them through the shell, and
 * reads back what the resulting files hold and do. The argument builders take their start files
 * and libraries from a toolchain lookup that runs once per architecture and is then shared. That
 * lookup does not fail a caller: its ok flag tells whether the files were found, so it has to be
 * checked before a link relies on the arguments. The inspection helpers parse the text printed by
 * llvm-readelf, llvm-nm and eu-elflint.
 */
#include "link_test_util.h"

#include <glob.h>

namespace lt {

namespace {

// Yields the last match in glob's sorted order, or an empty string when nothing matches.
std::string first_match(const std::string &pattern) {
  glob_t g;
  std::string r;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    r = g.gl_pathv[g.gl_pathc - 1];
  globfree(&g);
  return r;
}

// A path without a slash, the empty one included, gives ".".
std::string dir_of(const std::string &path) {
  size_t s = path.rfind('/');
  return s == std::string::npos ? "." : path.substr(0, s);
}

}  // namespace

const runtime &find_runtime() {
  static runtime r = [] {
    runtime x;
    x.crt = "/usr/lib/x86_64-linux-gnu";
    std::string rt = first_match("/usr/lib/llvm-*/lib/clang/*/lib/linux/clang_rt.crtbegin-x86_64.o");
    std::string gcc = first_match("/usr/lib/gcc/x86_64-linux-gnu/*/libgcc_eh.a");
    x.rt = dir_of(rt);
    x.gcc = dir_of(gcc);
    // Tests the matched paths, not the directories, since a failed match has already become "."
    // there.
    x.ok = !rt.empty() && !gcc.empty() &&
           xt::run("test -f " + x.crt + "/crt1.o -a -f " + x.crt + "/libc.a").status == 0;
    return x;
  }();
  return r;
}

std::string xol_link() { return xt::tool_path("xol-link"); }

// Objects and libs go in unquoted, so each may hold several words. crti.o comes before all other
// code and crtn.o last, because they open and close the bodies of .init and .fini.
std::string program_args(kind k, const std::string &objects, const std::string &libs) {
  const runtime &r = find_runtime();
  const std::string &c = r.crt;
  std::string begin = r.rt + "/clang_rt.crtbegin-x86_64.o", end = r.rt + "/clang_rt.crtend-x86_64.o";
  switch (k) {
    case kind::static_pde:
      // libc.a stands on both sides of the libgcc archives: a linker that scans archives once, in
      // order, needs the second to resolve what libgcc_eh.a asks of libc.
      return "-static " + c + "/crt1.o " + c + "/crti.o " + begin + " " + objects + " " + libs +
             " " + c + "/libc.a " + r.gcc + "/libgcc.a " + r.gcc + "/libgcc_eh.a " + c +
             "/libc.a " + end + " " + c + "/crtn.o";
    case kind::dynamic_pde:
    case kind::pie:
      return std::string(k == kind::pie ? "-pie " + c + "/Scrt1.o " : c + "/crt1.o ") +
             "--dynamic-linker /lib64/ld-linux-x86-64.so.2 " + c +
             "/crti.o " + begin + " " + objects + " " + libs + " " + c + "/libc.so.6 " + c +
             "/libc_nonshared.a /lib64/ld-linux-x86-64.so.2 " + end + " " + c + "/crtn.o";
    // A shared object has no program entry, so neither crt1.o nor an interpreter is passed.
    case kind::shared:
      return "-shared " + c + "/crti.o " + begin + " " + objects + " " + libs + " " + c +
             "/libc.so.6 " + end + " " + c + "/crtn.o";
  }
  return "";
}

const runtime &find_runtime_i386() {
  static runtime r = [] {
    runtime x;
    x.crt = "/usr/lib32";
    std::string rt = first_match("/usr/lib/llvm-*/lib/clang/*/lib/linux/clang_rt.crtbegin-i386.o");
    std::string gcc = first_match("/usr/lib/gcc/x86_64-linux-gnu/*/32/libgcc_eh.a");
    x.rt = dir_of(rt);
    x.gcc = dir_of(gcc);
    x.ok = !rt.empty() && !gcc.empty() &&
           xt::run("test -f " + x.crt + "/crt1.o -a -f " + x.crt + "/libc.a -a -f " + x.crt +
                   "/libc.so.6")
                   .status == 0;
    return x;
  }();
  return r;
}

std::string program_args_i386(kind k, const std::string &objects, const std::string &libs) {
  const runtime &r = find_runtime_i386();
  const std::string &c = r.crt;
  std::string begin = r.rt + "/clang_rt.crtbegin-i386.o", end = r.rt + "/clang_rt.crtend-i386.o";
  // Carries its own spaces at both ends, so the pieces around it add none.
  std::string builtins = " " + r.rt + "/libclang_rt.builtins-i386.a ";
  switch (k) {
    case kind::static_pde:
      return "-m elf_i386 -static " + c + "/crt1.o " + c + "/crti.o " + begin + " " + objects +
             " " + libs + " " + c + "/libc.a " + r.gcc + "/libgcc.a " + r.gcc + "/libgcc_eh.a " +
             c + "/libc.a " + end + " " + c + "/crtn.o";
    case kind::dynamic_pde:
    case kind::pie:
      return "-m elf_i386 " + (k == kind::pie ? "-pie " + c + "/Scrt1.o" : c + "/crt1.o") +
             " --dynamic-linker /lib/ld-linux.so.2 " + c + "/crti.o " + begin + " " + objects +
             " " + libs + builtins + c + "/libc.so.6 " + c + "/libc_nonshared.a /lib/ld-linux.so.2 " +
             end + " " + c + "/crtn.o";
    case kind::shared:
      return "-m elf_i386 -shared " + c + "/crti.o " + begin + " " + objects + " " + libs +
             builtins + c + "/libc.so.6 " + end + " " + c + "/crtn.o";
  }
  return "";
}

int link_with(bool xol, const std::string &args, const std::string &out) {
  std::string cmd = (xol ? xt::quote(xol_link()) : std::string("ld.lld --threads=1")) + " -o " +
                    xt::quote(out) + " " + args;
  return xt::run(cmd).status;
}

linked link_saying(bool xol, const std::string &args, const std::string &out) {
  std::string cmd = (xol ? xt::quote(xol_link()) : std::string("ld.lld --threads=1")) + " -o " +
                    xt::quote(out) + " " + args + " 2>&1";
  xt::RunResult r = xt::run(cmd);
  return {r.status, r.out};
}

// Looks for two texts because undefined-behaviour reports say "runtime error" without necessarily
// naming a sanitizer.
void no_sanitizer_report(const linked &l) {
  EXPECT_EQ(l.messages.find("Sanitizer"), std::string::npos) << l.messages;
  EXPECT_EQ(l.messages.find("runtime error"), std::string::npos) << l.messages;
}

outcome run_program(const std::string &program, const std::string &libdir,
                    const std::string &args) {
  outcome o;
  std::string env = libdir.empty() ? "" : "LD_LIBRARY_PATH=" + xt::quote(libdir) + " ";
  // The program's exit status travels in the output; the shell's own status is that of echo. A
  // program that prints "hi" and exits with 3 leaves "hi" and "exit=3" in output while run_status
  // is 0.
  xt::RunResult r = xt::run(env + xt::quote(program) + " " + args + "; echo \"exit=$?\"");
  o.run_status = r.status;
  o.output = r.out;
  return o;
}

int elflint_count(const std::string &file) {
  // Counts non-empty lines printed, not errors. grep fails when it counts zero, hence the "||
  // true".
  xt::RunResult r = xt::run("eu-elflint --gnu-ld " + xt::quote(file) + " 2>&1 | grep -c . || true");
  return atoi(r.out.c_str());
}

std::map<std::string, section_row> section_rows(const std::string &file) {
  std::map<std::string, section_row> m;
  xt::RunResult r = xt::run("llvm-readelf -S -W " + xt::quote(file));
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t b = line.find(']');
    if (line.find('[') == std::string::npos || b == std::string::npos)
      continue;
    // Splitting after the bracket keeps the columns fixed, as "[ 1]" is two words but "[10]" one.
    // The words are then name, type, address, offset, size, entry size and flags.
    std::vector<std::string> w = xt::split_words(line.substr(b + 1));
    // Of sections that share a name, the first is kept.
    if (w.size() < 5 || m.count(w[0]))
      continue;
    section_row &row = m[w[0]];
    row.address = strtoull(w[2].c_str(), nullptr, 16);
    row.size = strtoull(w[4].c_str(), nullptr, 16);
    // A section without flags leaves that column blank, so the seventh word is the link number;
    // its digits fail this test and flags stays unset.
    if (w.size() >= 7 && w[6].find_first_not_of("WAXMSILOGTCxoEylp") == std::string::npos)
      row.flags = w[6];
  }
  return m;
}

std::map<std::string, uint64_t> symbol_values(const std::string &file) {
  std::map<std::string, uint64_t> m;
  for (const std::string &line : xt::split_lines(xt::run("llvm-nm " + xt::quote(file)).out)) {
    unsigned long long a;
    char type, name[256];
    // Undefined symbols have no address, so their line starts with the type letter, such as U, and
    // the hex conversion fails and skips them. Of symbols that share a name, the last listed wins.
    if (sscanf(line.c_str(), "%llx %c %255s", &a, &type, name) == 3)
      m[name] = a;
  }
  return m;
}

}  // namespace lt
