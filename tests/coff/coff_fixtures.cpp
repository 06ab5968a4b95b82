/*
 * Builds a shared set of PE/COFF test files with the LLVM tools and gives tests the means to open
 * them, parse llvm-readobj's view of them and run images under wine. The first call to fixtures(),
 * path() or made() enters state(), which takes a file lock and either runs the recipes or, if a
 * stamp file exists, skips the tools and just refills the list. Later calls in the process use
 * that one State. A tool failure is kept as text and does not stop the test program, so a test
 * should check made() before it relies on the files.
 */
#include "coff/coff_fixtures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "libxol.h"

namespace coff_test {

namespace {

// The fixture directory in the build tree, shared by the test processes.
struct FixtureDir {
  std::string dir;
  FixtureDir() {
    // The environment variable overrides the directory compiled in, so a moved build tree still
    // works.
    const char *bin = getenv("XOL_BINARY_DIR");
    dir = std::string(bin ? bin : XOL_BINARY_DIR) + "/tests/coff-fixtures";
    // mkdir makes one level at a time, so the parent comes first. The results are ignored because
    // the directories usually exist already.
    mkdir((std::string(bin ? bin : XOL_BINARY_DIR) + "/tests").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
  }
  const std::string &path() const { return dir; }
  std::string file(const std::string &name) const { return dir + "/" + name; }
};

// Gives the symbol table variety: static and global functions and data, a thread-local variable,
// an undefined function, and a name far over the eight bytes a COFF symbol holds inline, which
// must go to the string table.
const char kProgram[] = R"(int printf(const char *, ...);
static int counter;
int global_data = 5;
__thread int tls_var;
int common_var;
extern int undefined_thing(int);
static int helper(int x) { return x * 3 + counter; }
int a_function_with_a_very_long_name_indeed(int v) {
  counter += v;
  return helper(v) + undefined_thing(v);
}
int main(void) { printf("%d\n", a_function_with_a_very_long_name_indeed(global_data)); return 0; }
)";

// Uses both directions of linkage, one imported and one exported function. start() is the entry
// point of the EXE built from the same object; the DLL is linked without an entry.
const char kDll[] = R"(__declspec(dllimport) int imported_fn(int);
int exported_value = 3;
__declspec(dllexport) int exported_fn(int x) { return x + exported_value; }
int start(void) { return exported_fn(2) + imported_fn(1); }
)";

// Input for the import library: a function by name, a data item, and a function known just by
// ordinal 5.
const char kDef[] = "LIBRARY imp.dll\nEXPORTS\nimported_fn\nimported_data DATA\n"
                    "by_ordinal @5 NONAME\n";

// A C++ program of a few hundred functions, with template instances in
// COMDAT sections.
std::string big_program() {
  std::ostringstream s;
  s << "template <int N> struct Box { int v; int get() const { return v * N; } };\n";
  s << "template <class T> T twice(T t) { return t + t; }\n";
  for (int i = 0; i < 300; i++) {
    // The modulus makes functions share template instances: functions 1, 41 and 81 all use Box<1>,
    // while each adds its own number.
    s << "int function_number_" << i << "(int x) { Box<" << i % 40 << "> b{x}; return twice(b.get()) + "
      << i << "; }\n";
  }
  s << "int driver(int x) { int r = 0;\n";
  for (int i = 0; i < 300; i++)
    s << "  r += function_number_" << i << "(x);\n";
  s << "  return r; }\n";
  return s.str();
}

uint32_t get32(const std::vector<uint8_t> &b, size_t at) {
  // Little-endian read: 78 56 34 12 gives 0x12345678. The top byte is widened to unsigned first,
  // since shifting a promoted int by 24 could run into its sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t get16(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Rewrites a COFF object in the big-object format: the 56-byte header and
// 20-byte symbol and aux records (the assembler writes that format only
// for files of more than 65279 sections).
bool to_big_object(const std::string &in, const std::string &out) {
  std::vector<uint8_t> b = xt::read_bytes(in);
  if (b.size() < 20)
    return false;
  // The header grows from 20 to 56 bytes, so whatever follows it, up to the symbol table, moves by
  // 36.
  const uint32_t shift = 36;
  uint16_t nsec = get16(b, 2);
  uint32_t symptr = get32(b, 8), nsyms = get32(b, 12);
  std::vector<uint8_t> o(56, 0);
  // Bytes 0-1 stay zero and 2-3 become 0xffff. An ordinary object has its machine and section
  // count there, so this pair marks the other header format. The real machine moves to byte 6.
  put16(o, 2, 0xffff);
  put16(o, 4, 2);
  put16(o, 6, get16(b, 0));
  put32(o, 8, get32(b, 4));
  static const uint8_t id[16] = {0xc7, 0xa1, 0xba, 0xd1, 0xee, 0xba, 0xa9, 0x4b,
                                 0xaf, 0x20, 0xfa, 0xf6, 0x6a, 0xa4, 0xdc, 0xb8};
  std::copy(id, id + 16, o.begin() + 12);
  put32(o, 44, nsec);
  put32(o, 48, symptr + shift);
  put32(o, 52, nsyms);
  // Copies section headers, raw data and relocations unchanged. This takes the section table to
  // start right at byte 20, with no optional header, and the symbol table to follow all section
  // data.
  o.insert(o.end(), b.begin() + 20, b.begin() + symptr);
  for (uint32_t i = 0; i < nsec; i++)
    for (size_t f : {20u, 24u, 28u}) {
      size_t at = 56 + 40 * i + f;
      // These three fields of the 40-byte section header are file offsets for raw data,
      // relocations and line numbers. Zero means there is none and must stay zero, so a raw data
      // offset of 0x200 becomes 0x224 but 0 is left alone.
      if (uint32_t v = get32(o, at))
        put32(o, at, v + shift);
    }
  // The index counts records, auxiliary ones included. Records are converted one for one, so
  // symbol indexes do not change and the relocations copied above still name the right symbols.
  for (uint32_t i = 0; i < nsyms;) {
    size_t at = symptr + 18 * i;
    std::vector<uint8_t> rec(20, 0);
    std::copy(b.begin() + at, b.begin() + at + 12, rec.begin());
    // The section number widens from 16 to 32 bits with its sign: 0xffff, the absolute section -1,
    // must become 0xffffffff and not section 65535. The fields after it move up by two bytes.
    put32(rec, 12, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(get16(b, at + 12)))));
    std::copy(b.begin() + at + 14, b.begin() + at + 18, rec.begin() + 16);
    o.insert(o.end(), rec.begin(), rec.end());
    unsigned naux = b[at + 17];
    for (unsigned a = 0; a < naux; a++) {
      size_t aat = at + 18 * (a + 1);
      // Auxiliary records keep their 18 bytes and get two zero bytes of padding.
      std::vector<uint8_t> aux(20, 0);
      std::copy(b.begin() + aat, b.begin() + aat + 18, aux.begin());
      o.insert(o.end(), aux.begin(), aux.end());
    }
    i += 1 + naux;
  }
  // The string table moves as it is: symbol names refer to it by offsets from its own start.
  o.insert(o.end(), b.begin() + symptr + 18 * nsyms, b.end());
  xt::write_bytes(out, o);
  return true;
}

struct State {
  FixtureDir dir;
  std::vector<Fixture> list;
  bool ok = false;
  // Set when another process has already run the recipes. sh() then reports success without
  // running the command, so the code in state() takes the same path and fills the same list.
  bool reuse = false;
  std::string error;
};

bool sh(State &st, const std::string &cmd) {
  if (st.reuse)
    return true;
  xt::RunResult r = xt::run(cmd + " 2>&1");
  if (r.status == 0)
    return true;
  // Callers chain with "ok = ok && sh(...)", so the first failure stops later commands and its
  // message is the one kept. The 2>&1 puts the tool's diagnostics in it.
  st.error = "failed: " + cmd + "\n" + r.out;
  return false;
}

State &state() {
  // The static initialiser runs once per process, even with several threads. The State is not
  // deleted, so references to it stay valid until exit.
  static State *st = [] {
    auto *s = new State;
    const std::string &d = s->dir.path();
    // The fixtures are made once for all test processes: the first takes
    // the lock and makes them, the others wait and reuse them.
    std::string stamp = d + "/made-5";  // bump when the recipes change
    int lock = open((d + "/lock").c_str(), O_CREAT | O_RDWR, 0644);
    flock(lock, LOCK_EX);
    struct stat st_buf;
    // Looked up after the lock is held. Before that, another process could still be in the middle
    // of making the files.
    bool done = stat(stamp.c_str(), &st_buf) == 0;
    s->reuse = done;
    // Gives a full path quoted for the shell. p("") is the directory itself, used for the cd
    // commands below.
    auto p = [&](const std::string &n) { return xt::quote(d + "/" + n); };
    xt::write_file(d + "/a.c", kProgram);
    xt::write_file(d + "/f.c", kDll);
    xt::write_file(d + "/lib.def", kDef);
    xt::write_file(d + "/big.cpp", big_program());
    xt::write_file(d + "/r.rc", "STRINGTABLE\nBEGIN\n  1 \"hello\"\nEND\n");
    // The .file name is 62 characters long, so it takes four 18-byte auxiliary records and not
    // just one.
    xt::write_file(d + "/lf.s",
                   ".file \"a_really_long_directory_name_for_testing/file_records/source.c\"\n"
                   ".text\n.globl f\nf:\n ret\n");
    bool ok = true;
    // One C program in both the MSVC and the mingw flavour, for two machines. The last two leave
    // out -ffunction-sections, so their functions share one .text section. The target column is
    // the name the library must report.
    struct Obj {
      const char *out, *triple, *flags, *target;
    } objs[] = {
        {"msvc64.o", "x86_64-pc-windows-msvc", "-g -ffunction-sections", "pe-x86-64"},
        {"mingw64.o", "x86_64-w64-mingw32", "-g -ffunction-sections", "pe-x86-64"},
        {"msvc32.o", "i686-pc-windows-msvc", "-g -ffunction-sections", "pe-i386"},
        {"mingw32.o", "i686-w64-mingw32", "-g -ffunction-sections", "pe-i386"},
        {"lines64.o", "x86_64-w64-mingw32", "-g", "pe-x86-64"},
        {"lines32.o", "i686-w64-mingw32", "-g", "pe-i386"},
    };
    for (const Obj &o : objs) {
      ok = ok && sh(*s, std::string("clang -c ") + o.flags + " --target=" + o.triple + " " +
                            p("a.c") + " -o " + p(o.out));
      // Added even after a failure, so the list is the same in every process. Being listed does
      // not prove that the file exists; made() tells that.
      s->list.push_back({o.out, o.target, false});
    }
    // More sections than the normal header can count: the assembler writes
    // the big-object format.
    std::string many = ".text\n.globl f\nf:\n ret\n";
    for (int i = 0; i < 65300; i++)
      many += ".section .d$" + std::to_string(i) + ",\"dw\"\n.byte 1\n";
    xt::write_file(d + "/many.s", many);
    // Not put in the list, so tests that loop over fixtures() do not meet this object; it is
    // reached through path("many64.o").
    ok = ok && sh(*s, "clang -c --target=x86_64-w64-mingw32 " + p("many.s") + " -o " + p("many64.o"));
    // The conversion runs in this process and not through sh(), so it needs its own check for
    // reuse.
    if (ok && !s->reuse) {
      ok = to_big_object(d + "/mingw64.o", d + "/big64.o") &&
           to_big_object(d + "/mingw32.o", d + "/big32.o");
      if (!ok)
        s->error = "big-object conversion failed";
    }
    s->list.push_back({"big64.o", "pe-bigobj-x86-64", false});
    s->list.push_back({"big32.o", "pe-bigobj-i386", false});
    ok = ok && sh(*s, "clang -c --target=x86_64-w64-mingw32 " + p("lf.s") + " -o " + p("lf.o"));
    s->list.push_back({"lf.o", "pe-x86-64", false});
    ok = ok && sh(*s, "clang++ -c -O1 -g -ffunction-sections --target=x86_64-w64-mingw32 " +
                          p("big.cpp") + " -o " + p("cxx64.o"));
    s->list.push_back({"cxx64.o", "pe-x86-64", false});
    ok = ok && sh(*s, "clang++ -c -O1 --target=i686-pc-windows-msvc " + p("big.cpp") + " -o " +
                          p("cxx32.o"));
    s->list.push_back({"cxx32.o", "pe-i386", false});
    // Depends on cxx64.o from the step above and links it into an image with several hundred
    // functions.
    ok = ok && sh(*s, "lld-link -lldmingw /dll /noentry /nodefaultlib /debug /machine:x64 " +
                          p("cxx64.o") + " /out:" + p("cxx64.dll"));
    s->list.push_back({"cxx64.dll", "pei-x86-64", true});
    struct Img {
      const char *arch, *machine, *triple, *target;
    } imgs[] = {{"x86_64", "x64", "x86_64-w64-mingw32", "pei-x86-64"},
                {"i686", "x86", "i686-w64-mingw32", "pei-i386"}};
    for (const Img &i : imgs) {
      std::string a = i.arch;
      // The import library must exist before the two links below, which both name it.
      ok = ok && sh(*s, std::string("llvm-dlltool -m ") +
                            (a == "x86_64" ? "i386:x86-64" : "i386") + " -d " + p("lib.def") +
                            " -l " + p("imp-" + a + ".lib"));
      ok = ok && sh(*s, std::string("clang -c -g --target=") + i.triple + " " + p("f.c") +
                            " -o " + p("f-" + a + ".o"));
      std::string common = std::string(" -lldmingw /nodefaultlib /debug /machine:") +
                           i.machine + " " + p("f-" + a + ".o") + " " + p("imp-" + a + ".lib");
      // The DLL and the EXE come from the same object and import library; they differ in the entry
      // point and subsystem.
      ok = ok && sh(*s, "lld-link /dll /noentry" + common + " /out:" + p("f-" + a + ".dll"));
      ok = ok && sh(*s, "lld-link /entry:start /subsystem:console" + common + " /out:" +
                            p("f-" + a + ".exe"));
      s->list.push_back({"f-" + a + ".dll", i.target, true});
      s->list.push_back({"f-" + a + ".exe", i.target, true});
    }
    // An archive of two objects made earlier. It is not in the list either.
    ok = ok && sh(*s, "llvm-lib /machine:x64 /out:" + p("objs.lib") + " " + p("mingw64.o") +
                          " " + p("lf.o"));
    // llvm-rc reads any argument that starts with '/' as an option, so it
    // is given names relative to the fixture directory.
    ok = ok && sh(*s, "cd " + p("") + " && llvm-rc /FO r.res r.rc");
    ok = ok && sh(*s, "llvm-cvtres /machine:x64 /out:" + p("rsrc64.o") + " " + p("r.res"));
    s->list.push_back({"rsrc64.o", "pe-x86-64", false});
    ok = ok && sh(*s, "llvm-cvtres /machine:x86 /out:" + p("rsrc32.o") + " " + p("r.res"));
    s->list.push_back({"rsrc32.o", "pe-i386", false});
    // Printer fixtures: hand-written unwind shapes (pushes, large and
    // small allocations, a frame register, near and far saves, a handler
    // with handler data, chained information, a machine frame), imports by
    // name and by ordinal, a forwarder, base relocations and resources with
    // a named entry.  Built reproducibly (/Brepro, /timestamp:0) and from
    // names relative to the fixture directory.
    xt::write_file(d + "/u64.s", R"(  .text
  .globl f_frame
  .def f_frame; .scl 2; .type 32; .endef
  .seh_proc f_frame
f_frame:
  pushq %rbp
  .seh_pushreg %rbp
  pushq %rbx
  .seh_pushreg %rbx
  subq $0x1000, %rsp
  .seh_stackalloc 0x1000
  leaq 0x80(%rsp), %rbp
  .seh_setframe %rbp, 0x80
  movq %rsi, 0x10(%rsp)
  .seh_savereg %rsi, 0x10
  movaps %xmm6, 0x20(%rsp)
  .seh_savexmm %xmm6, 0x20
  .seh_endprologue
  callq *__imp_imported_fn(%rip)
  callq *__imp_by_ordinal(%rip)
  addq $0x1000, %rsp
  popq %rbx
  popq %rbp
  retq
  .seh_endproc
  .globl f_big
  .def f_big; .scl 2; .type 32; .endef
  .seh_proc f_big
f_big:
  subq $0x100000, %rsp
  .seh_stackalloc 0x100000
  movq %r12, 0x80000(%rsp)
  .seh_savereg %r12, 0x80000
  movaps %xmm7, 0x90000(%rsp)
  .seh_savexmm %xmm7, 0x90000
  .seh_endprologue
  addq $0x100000, %rsp
  retq
  .seh_endproc
  .globl f_handler
  .def f_handler; .scl 2; .type 32; .endef
  .seh_proc f_handler
  .seh_handler handler_fn, @unwind, @except
f_handler:
  pushq %rdi
  .seh_pushreg %rdi
  subq $0x20, %rsp
  .seh_stackalloc 0x20
  .seh_endprologue
  addq $0x20, %rsp
  popq %rdi
  retq
  .seh_handlerdata
  .long 0x11223344
  .long 5
  .text
  .seh_endproc
  .globl f_chained
  .def f_chained; .scl 2; .type 32; .endef
  .seh_proc f_chained
f_chained:
  pushq %r15
  .seh_pushreg %r15
  .seh_endprologue
  nop
  .seh_startchained
  pushq %r14
  .seh_pushreg %r14
  .seh_endprologue
  nop
  popq %r14
  .seh_endchained
  popq %r15
  retq
  .seh_endproc
  .globl f_interrupt
  .def f_interrupt; .scl 2; .type 32; .endef
  .seh_proc f_interrupt
f_interrupt:
  .seh_pushframe @code
  pushq %rax
  .seh_pushreg %rax
  .seh_endprologue
  popq %rax
  iretq
  .seh_endproc
  .globl handler_fn
handler_fn:
  xorl %eax, %eax
  retq
  .data
  .globl table
table:
  .quad f_frame
  .quad f_big
)");
    // Covers the kinds of export: by name, with a fixed ordinal 7, a forwarder and data. The
    // forwarder has no code here: its entry is the text "imp.imported_fn", which the loader
    // resolves in the other DLL.
    xt::write_file(d + "/u64.def", "LIBRARY u64.dll\nEXPORTS\nf_frame\nf_big @7\n"
                                   "fwd_fn = imp.imported_fn\ntable DATA\n");
    // On i386, C symbols carry a leading underscore, which the .def file leaves out. The absolute
    // addresses in the load from ref and in _ptrs give base relocations in both code and data.
    xt::write_file(d + "/u32.s", R"(  .text
  .globl _g_one
_g_one:
  calll *__imp__imported_fn
  calll *__imp__by_ordinal
  movl ref, %eax
  retl
  .globl _g_two
_g_two:
  retl
  .data
  .globl _ptrs
_ptrs:
  .long _g_one
  .long _g_two
ref:
  .long 0
)");
    xt::write_file(d + "/u32.def",
                   "LIBRARY u32.dll\nEXPORTS\ng_one\ng_two @3\nfwd32 = imp.imported_fn\n");
    xt::write_file(d + "/n.rc", "NAMED_RES RCDATA\nBEGIN\n  1, 2\nEND\n"
                                "STRINGTABLE\nBEGIN\n  1 \"hi\"\nEND\n");
    {
      const std::string cd = "cd " + p("") + " && ";
      ok = ok && sh(*s, cd + "llvm-rc /FO n.res n.rc");
      // The stack sizes in u64.s select three encodings. 0x20 fits the small form, which ends at
      // 128 bytes; 0x1000 is stored as 0x200 units of eight in 16 bits; 0x100000 would be 0x20000
      // units, so it needs the 32-bit form.
      ok = ok && sh(*s, cd + "clang -c --target=x86_64-w64-mingw32 u64.s -o u64.o");
      // Reuses the import library and r.res from the earlier steps, so this must stay after them.
      ok = ok && sh(*s, cd + "lld-link /dll /noentry /nodefaultlib /machine:x64 /Brepro "
                             "/def:u64.def u64.o imp-x86_64.lib r.res /out:u64.dll");
      ok = ok && sh(*s, cd + "clang -c --target=i686-w64-mingw32 u32.s -o u32.o");
      // /safeseh:no keeps the linker from demanding safe exception handler marks from the
      // hand-written object.
      ok = ok && sh(*s, cd + "lld-link /dll /noentry /nodefaultlib /machine:x86 /safeseh:no "
                             "/timestamp:0 /def:u32.def u32.o imp-i686.lib n.res /out:u32.dll");
      s->list.push_back({"u64.o", "pe-x86-64", false});
      s->list.push_back({"u64.dll", "pei-x86-64", true});
      s->list.push_back({"u32.dll", "pei-i386", true});
    }
    // The stamp is written last and holds "ok" or the error text. A failed run is stamped too, so
    // later processes report the same failure without trying again; removing the stamp forces a
    // new run.
    if (done)
      ok = xt::read_file(stamp) == "ok";
    else
      xt::write_file(stamp, ok ? "ok" : s->error);
    // A process that reused the files ran no tool and has no message of its own, so it takes the
    // one in the stamp.
    if (!ok && s->error.empty())
      s->error = "fixtures failed: " + xt::read_file(stamp);
    flock(lock, LOCK_UN);
    close(lock);
    s->ok = ok;
    return s;
  }();
  return *st;
}

}  // namespace

bool write_big_object(const std::string &in, const std::string &out) {
  return to_big_object(in, out);
}

const std::vector<Fixture> &fixtures() { return state().list; }
// Makes the fixtures if needed, then joins the name to the directory without checking that the
// file exists.
std::string path(const std::string &name) { return state().dir.file(name); }

::testing::AssertionResult made() {
  if (state().ok)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << state().error;
}

Opened::Opened(const std::string &file, const char *target) {
  // The i386 big-object target is not in the target list: it is named by
  // its vector.
  bool big32 = target && std::string(target) == "pe-bigobj-i386";
  d = xol_openr(file.c_str(), big32 ? nullptr : target);
  if (d && big32) {
    // The vector has to be in place before xol_check_format below, which tests the file against
    // the descriptor's target.
    d->target = &i386_pe_big_vec;
    d->target_from_default = 0;
  }
  // A file that opens but is not recognised leaves d null, the same as a failed open. Tests must
  // check d before calling read_symbols(), which dereferences it.
  if (d && !xol_check_format(d, xol_object)) {
    xol_close(d);
    d = nullptr;
  }
}

Opened::~Opened() {
  if (d)
    xol_close(d);
}

bool Opened::read_symbols() {
  long size = d->target->symtab_size(d);
  if (size < 0)
    return false;
  // The size is in bytes, so it is turned into a number of pointers plus one spare slot: 80 bytes
  // with 8-byte pointers gives 11. The resize below cuts the vector to the symbols really
  // returned.
  syms.assign(static_cast<size_t>(size) / sizeof(asymbol *) + 1, nullptr);
  long n = d->target->read_symtab(d, syms.data());
  if (n < 0)
    return false;
  syms.resize(static_cast<size_t>(n));
  return true;
}

std::vector<Block> readobj_blocks(const std::string &args, const std::string &file,
                                  const std::string &tag) {
  xt::RunResult r = xt::run("llvm-readobj " + args + " " + xt::quote(file));
  std::vector<Block> out;
  Block *cur = nullptr;
  size_t indent = 0;
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos)
      continue;
    std::string body = line.substr(first);
    if (body == tag + " {") {
      out.emplace_back();
      // Growing the vector can move its elements, so cur is taken again after each new block.
      cur = &out.back();
      indent = first;
      continue;
    }
    if (!cur)
      continue;
    // Nested braces are indented deeper, so just the brace in the tag's own column closes the
    // block.
    if (first == indent && body == "}") {
      cur = nullptr;
      continue;
    }
    // "Key: value", or "Key [ (value)" that opens a list.
    size_t colon = body.find(": ");
    size_t list = body.find(" [");
    std::string key, value;
    if (colon != std::string::npos) {
      key = body.substr(0, colon);
      value = body.substr(colon + 2);
    } else if (list != std::string::npos) {
      // For "Characteristics [ (0x20)" the key is "Characteristics" and the value " (0x20)", which
      // paren_number() can read.
      key = body.substr(0, list);
      value = body.substr(list + 2);
    } else {
      continue;
    }
    if (!cur->count(key))
      (*cur)[key] = value;
  }
  return out;
}

long long paren_number(const std::string &text) {
  size_t open = text.rfind('(');
  if (open == std::string::npos)
    return 0;
  // Base 0 accepts decimal, negative and 0x numbers, and parsing stops at the closing parenthesis.
  // Text without parentheses gives 0, the same as a real zero.
  return std::strtoll(text.c_str() + open + 1, nullptr, 0);
}

long long number(const std::string &text) { return std::strtoll(text.c_str(), nullptr, 0); }

std::string message_text(const char *fmt, ...) {
  // Sends out text already buffered, so that it reaches the real stderr and not the capture file.
  // Descriptor 2 belongs to the whole process, so other threads must not print meanwhile.
  fflush(stderr);
  FILE *tmp = tmpfile();
  int saved = dup(2);
  dup2(fileno(tmp), 2);
  va_list ap;
  va_start(ap, fmt);
  error_handler_internal(fmt, ap);
  va_end(ap);
  // The message must leave the stdio buffer while descriptor 2 still points at the temporary file.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  // The duplicated descriptor shares its file position, which is now at the end of the message.
  rewind(tmp);
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0)
    out.append(buf, n);
  fclose(tmp);
  return out;
}

namespace {

std::string wine_prefix() {
  static std::string prefix = [] {
    const char *bin = getenv("XOL_BINARY_DIR");
    std::string root = std::string(bin ? bin : XOL_BINARY_DIR) + "/tests";
    mkdir(root.c_str(), 0755);
    std::string p = root + "/wine-prefix";
    int lock = open((root + "/wine-prefix.lock").c_str(), O_CREAT | O_RDWR, 0644);
    flock(lock, LOCK_EX);
    struct stat st;
    // The check is made under the lock, so one process sets up the prefix while the others wait.
    // The mark is written after wineboot returns, so an interrupted setup is run again.
    if (stat((p + "/made").c_str(), &st) != 0) {
      mkdir(p.c_str(), 0755);
      xt::run("WINEPREFIX=" + xt::quote(p) + " WINEDEBUG=-all wineboot -i >/dev/null 2>&1");
      xt::write_file(p + "/made", "ok");
    }
    flock(lock, LOCK_UN);
    close(lock);
    return p;
  }();
  return prefix;
}

}  // namespace

// Declares the few kernel32 functions itself, so no Windows headers are needed. num() fills its
// buffer from the end: -42 stores '2', '4', then '-', and prints from there.
const char kPeRuntime[] = R"(typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned);
__declspec(dllimport) int __stdcall WriteFile(HANDLE, const void *, unsigned, unsigned *, void *);
__declspec(dllimport) void __stdcall ExitProcess(unsigned);
void put(const char *s) {
  unsigned n = 0, w;
  while (s[n]) n++;
  WriteFile(GetStdHandle((unsigned)-11), s, n, &w, 0);
}
void num(int v) {
  char b[32];
  int i = 31, neg = v < 0;
  b[i] = 0;
  if (neg) v = -v;
  if (!v) b[--i] = '0';
  while (v) { b[--i] = (char)('0' + v % 10); v /= 10; }
  if (neg) b[--i] = '-';
  put(b + i);
  put("\n");
}
)";


xt::RunResult run_image(const std::string &dir, const std::string &image) {
  // Building the command calls wine_prefix(), so the prefix is ready before wine starts. Standard
  // error is dropped, and a failed cd shows up as a non-zero status.
  return xt::run("cd " + xt::quote(dir) + " && WINEPREFIX=" + xt::quote(wine_prefix()) +
                 " WINEDEBUG=-all wine " + xt::quote(image) + " 2>/dev/null");
}

}  // namespace coff_test
