// The PE private-data printer and the x86-64 unwind-table printer, on the
// fixtures of the reading tests: exact text for a few files, the meaning
// of every image's dump against llvm-objdump -p and llvm-readobj (headers,
// data directory, imports, exports, unwind codes, base relocations, the
// debug directory), and damaged files under the sanitizers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "coff/coff-internal.h"
#include "coff/coff_fixtures.h"

using namespace coff_test;

namespace {

using xt::Capture;

// The time stamp is printed in local time and the names through the
// message catalogue: fix both.
void fix_locale() {
  // The environment variables are overwritten (last argument 1), so a value set by the user does
  // not reach the dump. The tzset() call makes the C library take up the new TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  // Both steps are needed: setlocale() changes the running process now, while LC_ALL in the
  // environment also covers a later setlocale(LC_ALL, "") that reads its choice from there.
  setenv("LC_ALL", "C", 1);
  setlocale(LC_ALL, "C");
}

// The private dump of FILE through the print_file_private slot.
std::string dump(const std::string &file, const char *target = nullptr) {
  // Done on each call, so a test gets the same text whether it runs alone or after others. The
  // settings are process-wide and are not restored afterwards.
  fix_locale();
  Opened o(file, target);
  // A file that no target accepts yields a marker text instead of a test failure. The caller's
  // comparison then fails and shows the marker, which tells this case apart from a printer that
  // returned false.
  if (!o.d)
    return "<not recognised>";
  // The printer writes to the stream c.f, and the text is taken back from the same object once it
  // has finished.
  Capture c;
  if (!o.d->target->print_file_private(o.d, c.f))
    return "<print failed>";
  return c.text();
}

// The text from the line that starts with FROM up to (not including) the
// line that starts with TO (or the end).
std::string between(const std::string &text, const std::string &from, const std::string &to) {
  // The newline in front ties the match to the start of a line, so FROM inside a line is not
  // found. It also means that a match on the very first line needs a newline before it; the PE
  // dumps have one, as the golden text begins with an empty line. If FROM is not found the result
  // is empty, so two texts that both lack it compare equal.
  size_t a = text.find("\n" + from);
  if (a == std::string::npos)
    return "";
  // Step over the newline that was matched, so that the result begins with FROM itself.
  a++;
  // The search for TO starts inside the FROM line, so that line cannot end its own range. With
  // "\n" as TO the range ends at the next blank line, since two newlines in a row are looked for.
  size_t b = to.empty() ? std::string::npos : text.find("\n" + to, a);
  // The length b + 1 - a keeps the newline that ends the last line. For "\nA\nB\nC" with FROM "A"
  // and TO "C", a is 1 and b is 4, and the four characters "A\nB\n" are returned. A TO that is not
  // found gives the rest of the text.
  return text.substr(a, b == std::string::npos ? std::string::npos : b + 1 - a);
}

// compare() cuts the range at the end of S, so a string shorter than P is simply unequal and needs
// no length check.
bool starts(const std::string &s, const std::string &p) { return s.compare(0, p.size(), p) == 0; }

// A PE32 DLL linked with a fixed time stamp: every part of the dump.
const char kGoldenU32[] = R"golden(
Characteristics 0x2102
	executable
	32 bit words
	DLL

Time/Date		Thu Jan  1 00:00:00 1970
Magic			010b	(PE32)
MajorLinkerVersion	14
MinorLinkerVersion	0
SizeOfCode		00000200
SizeOfInitializedData	00000800
SizeOfUninitializedData	00000000
AddressOfEntryPoint	00000000
BaseOfCode		00001000
BaseOfData		00000000
ImageBase		10000000
SectionAlignment	00001000
FileAlignment		00000200
MajorOSystemVersion	6
MinorOSystemVersion	0
MajorImageVersion	0
MinorImageVersion	0
MajorSubsystemVersion	6
MinorSubsystemVersion	0
Win32Version		00000000
SizeOfImage		00006000
SizeOfHeaders		00000400
CheckSum		00000000
Subsystem		00000002	(Windows GUI)
DllCharacteristics	00000140
SizeOfStackReserve	00100000
SizeOfStackCommit	00001000
SizeOfHeapReserve	00100000
SizeOfHeapCommit	00001000
LoaderFlags		00000000
NumberOfRvaAndSizes	00000010

The Data Directory
Entry 0 00002000 0000007d Export Directory [.edata (or where ever we found it)]
Entry 1 0000207d 00000028 Import Directory [parts of .idata]
Entry 2 00004000 000000f0 Resource Directory [.rsrc]
Entry 3 00000000 00000000 Exception Directory [.pdata]
Entry 4 00000000 00000000 Security Directory
Entry 5 00005000 0000001c Base Relocation Directory [.reloc]
Entry 6 00000000 00000000 Debug Directory
Entry 7 00000000 00000000 Description Directory
Entry 8 00000000 00000000 Special Directory
Entry 9 00000000 00000000 Thread Storage Directory [.tls]
Entry a 00000000 00000000 Load Configuration Directory
Entry b 00000000 00000000 Bound Import Directory
Entry c 000020b4 0000000c Import Address Table Directory
Entry d 00000000 00000000 Delay Import Directory
Entry e 00000000 00000000 CLR Runtime Header
Entry f 00000000 00000000 Reserved

There is an import table in .rdata at 0x1000207d

The Import Tables (interpreted .rdata section contents)
 vma:            Hint    Time      Forward  DLL       First
                 Table   Stamp     Chain    Name      Thunk
 0000207d	000020a8 00000000 00000000 000020ce 000020b4

	DLL Name: imp.dll
	vma:  Hint/Ord Member-Name Bound-To
	80000005	    5  <none>
	20c0	    0  imported_fn

 00002091	00000000 00000000 00000000 00000000 00000000

There is an export table in .rdata at 0x10002000

The Export Tables (interpreted .rdata section contents)

Export Flags 			0
Time/Date stamp 		0
Major/Minor 			0/0
Name 				00002028 u32.dll
Ordinal Base 			0
Number in:
	Export Address Table 		00000006
	[Name Pointer/Ordinal] Table	00000003
Table Addresses
	Export Address Table 		00002030
	Name Pointer Table 		00002048
	Ordinal Table 			00002054

Export Address Table -- Ordinal Base 0
	[   3] +base[   3] 1012 Export RVA
	[   4] +base[   4] 206c Forwarder RVA -- _imp.imported_fn
	[   5] +base[   5] 1000 Export RVA

[Ordinal/Name Pointer] Table
	[   4] fwd32
	[   5] g_one
	[   3] g_two


PE File Base Relocations (interpreted .reloc section contents)

Virtual Address: 00001000 Chunk size 16 (0x10) Number of fixups 4
	reloc    0 offset    2 [1002] HIGHLOW
	reloc    1 offset    8 [1008] HIGHLOW
	reloc    2 offset    d [100d] HIGHLOW
	reloc    3 offset    0 [1000] ABSOLUTE

Virtual Address: 00003000 Chunk size 12 (0xc) Number of fixups 2
	reloc    0 offset    0 [3000] HIGHLOW
	reloc    1 offset    4 [3004] HIGHLOW

The .rsrc Resource Directory section:
000  Type Table: Char: 0, Time: 00000000, Ver: 0/0, Num Names: 0, IDs: 2
010   Entry: ID: 0x000006, Value: 0x80000020
020    Name Table: Char: 0, Time: 00000000, Ver: 0/0, Num Names: 0, IDs: 1
030     Entry: ID: 0x000001, Value: 0x80000050
050      Language Table: Char: 0, Time: 00000000, Ver: 0/0, Num Names: 0, IDs: 1
060       Entry: ID: 0x000409, Value: 0x000080
080        Leaf: Addr: 0x0040c8, Size: 0x000024, Codepage: 0
018   Entry: ID: 0x00000a, Value: 0x80000038
038    Name Table: Char: 0, Time: 00000000, Ver: 0/0, Num Names: 1, IDs: 0
048     Entry: name: [val: 800000a0 len 9]: NAMED_RES, Value: 0x80000068
068      Language Table: Char: 0, Time: 00000000, Ver: 0/0, Num Names: 0, IDs: 1
078       Entry: ID: 0x000409, Value: 0x000090
090        Leaf: Addr: 0x0040c0, Size: 0x000004, Codepage: 0
 String table starts at offset: 0xa0
 Resources start at offset: 0xc8
)golden";

// The function table and unwind dump of a PE32+ DLL.
const char kGoldenU64Unwind[] = R"golden(The Function Table (interpreted .pdata section contents)
vma:			BeginAddress	 EndAddress	  UnwindData
 0000000180004000:	0000000180001000 0000000180001031 0000000180002130
 000000018000400c:	0000000180001031 0000000180001050 0000000180002148
 0000000180004018:	0000000180001050 000000018000105b 0000000180002160
 0000000180004024:	000000018000105b 0000000180001066 0000000180002174
 0000000180004030:	000000018000105e 0000000180001063 000000018000217c
 000000018000403c:	0000000180001066 000000018000106a 0000000180002190

Dump of .rdata
 0000000180002130 (rva: 00002130): 0000000180001000 - 0000000180001031
	Version: 1, Flags: none
	Nbr codes: 9, Prologue size: 0x1b, Frame offset: 0x8, Frame reg: rbp
	  pc+0x1b: save xmm6 at rsp + 0x20
	  pc+0x16: save rsi at rsp + 0x10
	  pc+0x11: FPReg: rbp = rsp + 0x80 (info = 0x0)
	  pc+0x09: alloc large area: rsp = rsp - 0x1000
	  pc+0x02: push rbx
	  pc+0x01: push rbp
 0000000180002148 (rva: 00002148): 0000000180001031 - 0000000180001050
	Version: 1, Flags: none
	Nbr codes: 9, Prologue size: 0x17, Frame offset: 0x0, Frame reg: none
	  pc+0x17: save xmm7 at rsp + 0x90000
	  pc+0x0f: save r12 at rsp + 0x80000
	  pc+0x07: alloc large area: rsp = rsp - 0x100000
 0000000180002160 (rva: 00002160): 0000000180001050 - 000000018000105b
	Version: 1, Flags: UNW_FLAG_EHANDLER | UNW_FLAG_UHANDLER
	Nbr codes: 2, Prologue size: 0x05, Frame offset: 0x0, Frame reg: none
	  pc+0x05: alloc small area: rsp = rsp - 0x20
	  pc+0x01: push rdi
	Handler: 000000018000106a.
	User data:
	  000: 44 33 22 11 05 00 00 00
 0000000180002174 (rva: 00002174): 000000018000105b - 0000000180001066
	Version: 1, Flags: none
	Nbr codes: 1, Prologue size: 0x02, Frame offset: 0x0, Frame reg: none
	  pc+0x02: push r15
 000000018000217c (rva: 0000217c): 000000018000105e - 0000000180001063
	Version: 1, Flags: UNW_FLAG_CHAININFO
	Nbr codes: 1, Prologue size: 0x02, Frame offset: 0x0, Frame reg: none
	  pc+0x02: push r14
	Chain: start: 000000000000105b, end: 0000000000001066
	 unwind data: 0000000000002174.
 0000000180002190 (rva: 00002190): 0000000180001066 - 000000018000106a
	Version: 1, Flags: none
	Nbr codes: 2, Prologue size: 0x01, Frame offset: 0x0, Frame reg: none
	  pc+0x01: push rax
	  pc+0x00: interrupt entry (SS, old RSP, EFLAGS, CS, RIP,ErrorCode)


)golden";

// The same table in the object the DLL was linked from: no virtual size,
// addresses without the image base.
const char kGoldenU64Object[] = R"golden(The Function Table (interpreted .pdata section contents)
vma:			BeginAddress	 EndAddress	  UnwindData
 0000000000000000:	0000000000000000 0000000000000031 0000000000000000
 000000000000000c:	0000000000000031 0000000000000050 0000000000000018
 0000000000000018:	0000000000000050 000000000000005b 0000000000000030
 0000000000000024:	000000000000005b 0000000000000066 0000000000000044
 0000000000000030:	000000000000005e 0000000000000063 000000000000004c
 000000000000003c:	0000000000000066 000000000000006a 0000000000000060

Dump of .xdata
 0000000000000000 (rva: 00000000): 0000000000000000 - 0000000000000031
	Version: 1, Flags: none
	Nbr codes: 9, Prologue size: 0x1b, Frame offset: 0x8, Frame reg: rbp
	  pc+0x1b: save xmm6 at rsp + 0x20
	  pc+0x16: save rsi at rsp + 0x10
	  pc+0x11: FPReg: rbp = rsp + 0x80 (info = 0x0)
	  pc+0x09: alloc large area: rsp = rsp - 0x1000
	  pc+0x02: push rbx
	  pc+0x01: push rbp
 0000000000000018 (rva: 00000018): 0000000000000031 - 0000000000000050
	Version: 1, Flags: none
	Nbr codes: 9, Prologue size: 0x17, Frame offset: 0x0, Frame reg: none
	  pc+0x17: save xmm7 at rsp + 0x90000
	  pc+0x0f: save r12 at rsp + 0x80000
	  pc+0x07: alloc large area: rsp = rsp - 0x100000
 0000000000000030 (rva: 00000030): 0000000000000050 - 000000000000005b
	Version: 1, Flags: UNW_FLAG_EHANDLER | UNW_FLAG_UHANDLER
	Nbr codes: 2, Prologue size: 0x05, Frame offset: 0x0, Frame reg: none
	  pc+0x05: alloc small area: rsp = rsp - 0x20
	  pc+0x01: push rdi
	Handler: 0000000000000000.
	User data:
	  000: 44 33 22 11 05 00 00 00
 0000000000000044 (rva: 00000044): 000000000000005b - 0000000000000066
	Version: 1, Flags: none
	Nbr codes: 1, Prologue size: 0x02, Frame offset: 0x0, Frame reg: none
	  pc+0x02: push r15
 000000000000004c (rva: 0000004c): 000000000000005e - 0000000000000063
	Version: 1, Flags: UNW_FLAG_CHAININFO
	Nbr codes: 1, Prologue size: 0x02, Frame offset: 0x0, Frame reg: none
	  pc+0x02: push r14
	Chain: start: 000000000000005b, end: 0000000000000066
	 unwind data: 0000000000000044.
 0000000000000060 (rva: 00000060): 0000000000000066 - 000000000000006a
	Version: 1, Flags: none
	Nbr codes: 2, Prologue size: 0x01, Frame offset: 0x0, Frame reg: none
	  pc+0x01: push rax
	  pc+0x00: interrupt entry (SS, old RSP, EFLAGS, CS, RIP,ErrorCode)
)golden";

// The PE32 DLL is compared as a whole, the PE32+ files only in their function table and unwind
// part. Any change to the layout of the printer, blanks and tabs included, has to be made in the
// golden strings too.
TEST(PePrint, GoldenText) {
  ASSERT_TRUE(made());
  EXPECT_EQ(dump(path("u32.dll")), kGoldenU32);
  // One dump serves the three checks on this file. The first range ends at the "PE File" line that
  // heads the base relocations, which is why the golden text ends in blank lines.
  std::string u64 = dump(path("u64.dll"));
  EXPECT_EQ(between(u64, "The Function Table", "PE File"), kGoldenU64Unwind);
  // The reproducible-build entry turns the time stamp into a hash.
  EXPECT_NE(u64.find("\t(This is a reproducible build file hash, not a timestamp)\n"),
            std::string::npos);
  // The row of the debug directory that belongs to the hash: type 16 with size, address and file
  // offset all zero.
  EXPECT_NE(u64.find("\n 16           Repro 00000000 00000000 00000000\n"), std::string::npos);
  EXPECT_EQ(between(dump(path("u64.o")), "The Function Table", ""), kGoldenU64Object);
}

// Tightly packed unwind blocks (each ends where the next begins) decode in
// full: no block of the linked fixtures is reported damaged.
TEST(PePrint, PackedUnwindBlocksDecode) {
  ASSERT_TRUE(made());
  // The list mixes linked images with relocatable objects, because the two are printed by
  // different rules: an object has no image base and no virtual sizes.
  for (const char *f : {"u64.dll", "f-x86_64.exe", "f-x86_64.dll", "u64.o", "mingw64.o"}) {
    SCOPED_TRACE(f);
    std::string out = dump(path(f));
    // This has to hold for the two checks below to mean anything: a dump without an unwind part
    // would hold no "corrupt" either. The output is added to the message so that a failure can be
    // read without running the tool.
    EXPECT_NE(out.find("\nDump of "), std::string::npos) << out;
    EXPECT_EQ(out.find("corrupt"), std::string::npos) << out;
    EXPECT_EQ(out.find("Too many"), std::string::npos) << out;
  }
}

// The big-object format keeps no virtual size either: its tables are
// printed as an object's, section by section (.pdata$NAME with .xdata$NAME).
TEST(PePrint, BigObjectAndPerFunctionTables) {
  ASSERT_TRUE(made());
  // The same comparison is made between two containers: the big-object file and the ordinary
  // object must give the same tables, so the ordinary one acts as the reference.
  std::string big = dump(path("big64.o"));
  std::string small = dump(path("mingw64.o"));
  // The name is far longer than the eight bytes a COFF section header has for it, so this heading
  // appears only if the long name was resolved.
  const char *head =
      "\nThe Function Table (interpreted .pdata$a_function_with_a_very_long_name_indeed "
      "section contents)\n";
  EXPECT_NE(small.find(head), std::string::npos) << small;
  EXPECT_NE(small.find("\nDump of .xdata$a_function_with_a_very_long_name_indeed\n"),
            std::string::npos)
      << small;
  // between() gives an empty string when its start is missing, and two empty strings are equal.
  // The checks for the heading in both dumps, above and below, rule that out.
  EXPECT_EQ(between(big, "The Function Table", "There is"),
            between(small, "The Function Table", "There is"));
  EXPECT_NE(big.find(head), std::string::npos) << big;
}

// Names of the fixtures that are linked images, in the order of fixtures(). Relocatable objects
// are left out because they have none of the directories that the comparisons below read.
std::vector<std::string> image_fixtures() {
  std::vector<std::string> out;
  for (const Fixture &f : fixtures())
    if (f.image)
      out.push_back(f.name);
  return out;
}

// "Key<blanks>value" lines of a header dump: the first word of each value.
std::map<std::string, std::string> header_fields(const std::string &text) {
  // Only the second word of a line is kept: "Subsystem", "00000002", "(Windows GUI)" gives
  // 00000002. This makes the result independent of the blanks or tabs between the columns and of a
  // name in brackets.
  std::map<std::string, std::string> out;
  for (const std::string &line : xt::split_lines(text)) {
    std::vector<std::string> w = xt::split_words(line);
    // Indented lines belong to tables and are skipped, and the first line with a given key wins,
    // so a later line that begins with the same word cannot replace a header field. Having two
    // words proves that the line is not empty, which is what allows line[0].
    if (w.size() >= 2 && line[0] != '\t' && line[0] != ' ' && !out.count(w[0]))
      out[w[0]] = w[1];
  }
  return out;
}

// The file header, optional header and data directory of every image
// against llvm-objdump -p, which prints them in the same layout.
TEST(PePrint, HeadersMatchObjdump) {
  ASSERT_TRUE(made());
  for (const std::string &name : image_fixtures()) {
    SCOPED_TRACE(name);
    std::string ours = dump(path(name));
    xt::RunResult r = xt::run("llvm-objdump -p " + xt::quote(path(name)));
    // Stop at once if the tool failed: without its output each comparison below would fail and
    // hide the cause.
    ASSERT_EQ(r.status, 0) << r.out;
    auto a = header_fields(ours), b = header_fields(r.out);
    // Fields that both dumps print with a plain value. BaseOfData, the time stamp, the
    // characteristic names and the directory need rules of their own and are compared after the
    // loop.
    static const char *const keys[] = {
        "Characteristics", "Magic", "MajorLinkerVersion", "MinorLinkerVersion", "SizeOfCode",
        "SizeOfInitializedData", "SizeOfUninitializedData", "AddressOfEntryPoint",
        "BaseOfCode", "ImageBase", "SectionAlignment", "FileAlignment", "MajorOSystemVersion",
        "MinorOSystemVersion", "MajorImageVersion", "MinorImageVersion",
        "MajorSubsystemVersion", "MinorSubsystemVersion", "Win32Version", "SizeOfImage",
        "SizeOfHeaders", "CheckSum", "Subsystem", "DllCharacteristics", "SizeOfStackReserve",
        "SizeOfStackCommit", "SizeOfHeapReserve", "SizeOfHeapCommit", "LoaderFlags",
        "NumberOfRvaAndSizes"};
    for (const char *k : keys) {
      // operator[] creates an empty entry for a missing key. Without this check a field absent
      // from both dumps would compare as two empty strings and pass.
      ASSERT_TRUE(b.count(k)) << k << "\n" << r.out;
      EXPECT_EQ(a[k], b[k]) << k;
    }
    // BaseOfData exists only in the optional header of PE32, whose magic is 010b. For PE32+ the
    // test demands that our dump leaves the line out, not that it prints zero.
    bool pe32 = a["Magic"] == "010b";
    EXPECT_EQ(a.count("BaseOfData"), pe32 ? 1u : 0u);
    if (pe32)
      EXPECT_EQ(a["BaseOfData"], b["BaseOfData"]);
    // In a reproducible build the time stamp field holds a hash and our dump says so in words, so
    // the line is not compared there.
    if (ours.find("reproducible build") == std::string::npos) {
      // Split into words, because only the date and time have to agree and not the blanks between
      // label and value.
      std::string t = between(ours, "Time/Date", "Magic"), u = between(r.out, "Time/Date", "Magic");
      EXPECT_EQ(xt::split_words(t), xt::split_words(u));
    }
    // The characteristic names under the first line, and the directory.
    EXPECT_EQ(between(ours, "Characteristics", "\n"), between(r.out, "Characteristics", "\n"));
    // The directory lines are compared as whole strings, names and spacing included, and in order.
    std::vector<std::string> ours_dir, their_dir;
    for (const std::string &l : xt::split_lines(ours))
      if (starts(l, "Entry "))
        ours_dir.push_back(l);
    for (const std::string &l : xt::split_lines(r.out))
      if (starts(l, "Entry "))
        their_dir.push_back(l);
    // Two empty lists would be equal, so the count is checked as well. The fixtures have the full
    // directory of 16 entries, 0 to f.
    EXPECT_EQ(ours_dir.size(), 16u);
    EXPECT_EQ(ours_dir, their_dir);
  }
}

// The imports of every image, in order: "DLL:name(hint)" or "DLL:#ordinal".
std::vector<std::string> our_imports(const std::string &text) {
  // A small state machine over the lines: "DLL Name:" sets the DLL for the rows that follow, the
  // column heading switches the rows on, and a line without a leading tab switches them off. The
  // state keeps other tab-indented parts of the dump, such as the exports, from being taken for
  // imports.
  std::vector<std::string> out;
  std::string dll;
  bool members = false;
  for (const std::string &line : xt::split_lines(text)) {
    if (starts(line, "\tDLL Name: ")) {
      // The prefix is 11 characters long with its tab. Rows stay off until the column heading, so
      // a DLL whose lookup table is not printed adds nothing.
      dll = line.substr(11);
      members = false;
    } else if (starts(line, "\tvma:  Hint/Ord")) {
      members = true;
    } else if (line.empty() || line[0] != '\t') {
      members = false;
    } else if (members) {
      std::vector<std::string> w = xt::split_words(line);
      if (w.size() >= 3 && w[2] == "<none>")
        out.push_back(dll + ":#" + std::to_string(std::stoull(w[1], nullptr, w[0].size() > 8 ? 16 : 10)));
      else if (w.size() >= 3)
        out.push_back(dll + ":" + w[2] + "(" + w[1] + ")");
    }
  }
  return out;
}

// Builds the same strings as our_imports() from the other tool, in the order in which it prints
// them, so that the two vectors can be compared directly. Indentation is dropped first, as the
// nesting depth does not matter here.
std::vector<std::string> readobj_imports(const std::string &file) {
  xt::RunResult r = xt::run("llvm-readobj --coff-imports " + xt::quote(file));
  std::vector<std::string> out;
  std::string dll;
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos)
      continue;
    std::string body = line.substr(at);
    if (starts(body, "Name: ")) {
      dll = body.substr(6);
    } else if (starts(body, "Symbol: ")) {
      std::string rest = body.substr(8);
      // The last " (" is taken, so a symbol name that holds one itself stays whole. For
      // "imported_fn (0)" it is at 11 of 15 characters, and the number is the 15 - 11 - 3 = 1
      // character after it. An import by ordinal has nothing before the bracket: the name comes
      // out empty and "#5" is written.
      size_t open = rest.rfind(" (");
      std::string name = open == std::string::npos ? rest : rest.substr(0, open);
      std::string num = open == std::string::npos ? "" : rest.substr(open + 2, rest.size() - open - 3);
      out.push_back(name.empty() ? dll + ":#" + num : dll + ":" + name + "(" + num + ")");
    }
  }
  return out;
}

// The order counts as well as the content, because vectors are compared. The total at the end
// makes sure that the parsers found something: two parsers that both return nothing would agree on
// each file.
TEST(PePrint, ImportsMatchReadobj) {
  ASSERT_TRUE(made());
  size_t total = 0;
  for (const std::string &name : image_fixtures()) {
    SCOPED_TRACE(name);
    std::vector<std::string> ours = our_imports(dump(path(name)));
    EXPECT_EQ(ours, readobj_imports(path(name)));
    total += ours.size();
  }
  EXPECT_GE(total, 6u);
}

// One export as both tools describe it. The map that holds it is keyed by ordinal, so the ordinal
// is not repeated here. An empty name means an export by ordinal only, and an empty forward means
// that the address is not a forwarder.
struct Export {
  uint64_t rva = 0;
  std::string name, forward;
  bool operator==(const Export &o) const {
    return rva == o.rva && name == o.name && forward == o.forward;
  }
};
// gtest uses this to print the entries of a map comparison that fails; the address is shown in
// hexadecimal as in the dumps.
std::ostream &operator<<(std::ostream &os, const Export &e) {
  return os << "{" << std::hex << e.rva << " " << e.name << " " << e.forward << "}";
}

// Exports by ordinal (the ordinal base added).
std::map<uint64_t, Export> our_exports(const std::string &text) {
  // Our dump lists addresses and names in two tables, and both fill the same entry, found by
  // ordinal. The variable part tells which table the current line belongs to: 1 for addresses, 2
  // for names, 0 before either of them.
  std::map<uint64_t, Export> out;
  long base = 0;
  int part = 0;
  for (const std::string &line : xt::split_lines(text)) {
    // These headings are matched at the start of the line. The summary line "\tExport Address
    // Table" begins with a tab and therefore does not start part 1. The ordinal base is printed
    // before both tables, so it is known when the names are read.
    if (starts(line, "Ordinal Base "))
      base = std::stol(xt::split_words(line)[2]);
    else if (starts(line, "Export Address Table -- "))
      part = 1;
    else if (starts(line, "[Ordinal/Name Pointer] Table"))
      part = 2;
    else if (line.empty() || line[0] != '\t')
      continue;
    else if (part == 1 && line.find("+base[") != std::string::npos) {
      // In "\t[   4] +base[   4] 206c Forwarder RVA -- _imp.imported_fn" the second bracket
      // already has the base added, so it is the key as it stands. stoull() skips the blanks
      // before the digits and stops at the bracket. The first word after it is the address,
      // 0x206c.
      size_t b = line.find("+base[");
      uint64_t ord = std::stoull(line.substr(b + 6));
      std::vector<std::string> w = xt::split_words(line.substr(line.find(']', b) + 1));
      Export &e = out[ord];
      e.rva = std::stoull(w[0], nullptr, 16);
      // The heading is 17 characters long; what follows is the target, here "_imp.imported_fn".
      // Plain addresses say "Export RVA" and leave the field empty.
      size_t fw = line.find("Forwarder RVA -- ");
      if (fw != std::string::npos)
        e.forward = line.substr(fw + 17);
    } else if (part == 2 && line.size() > 8 && line[1] == '[') {
      // This table prints the index without the base, so the base is added here, unlike in the
      // address table. With base 0, "\t[   4] fwd32" names entry 4. The name begins two characters
      // after the position of the closing bracket.
      uint64_t ord = std::stoull(line.substr(2)) + base;
      out[ord].name = line.substr(line.find(']') + 2);
    }
  }
  return out;
}

// Needs two tools: llvm-readobj gives ordinal, name and address, and the forwarder targets are
// then added from llvm-objdump to the entries made before.
std::map<uint64_t, Export> readobj_exports(const std::string &file) {
  std::map<uint64_t, Export> out;
  for (Block &b : readobj_blocks("--coff-exports", file, "Export")) {
    Export e;
    e.rva = number(b["RVA"]);
    e.name = b["Name"];
    // Empty slots of the address table are left out, because our dump does not print them: u32.dll
    // has six slots, and only 3, 4 and 5 appear in the golden text.
    if (e.rva == 0)
      continue;
    out[number(b["Ordinal"])] = e;
  }
  // Forwarders as llvm-objdump -p names them.
  xt::RunResult r = xt::run("llvm-objdump -p " + xt::quote(file));
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t fw = line.find(" (forwarded to ");
    if (fw == std::string::npos)
      continue;
    std::vector<std::string> w = xt::split_words(line);
    // The ordinal is the first word of the line. The target lies between the 15 characters of "
    // (forwarded to " and the closing bracket, so 16 characters are taken off the rest of the
    // line.
    uint64_t ord = std::stoull(w[0]);
    out[ord].forward = line.substr(fw + 15, line.size() - fw - 16);
  }
  return out;
}

// Maps are compared, so an ordinal found by only one of the tools fails as well. The minimum at
// the end guards against parsers that find nothing, and the exact number of forwarders shows that
// the forwarder lines were really recognised on our side.
TEST(PePrint, ExportsMatchReadobj) {
  ASSERT_TRUE(made());
  size_t total = 0, forwarders = 0;
  for (const std::string &name : image_fixtures()) {
    SCOPED_TRACE(name);
    auto ours = our_exports(dump(path(name)));
    EXPECT_EQ(ours, readobj_exports(path(name)));
    total += ours.size();
    for (auto &e : ours)
      forwarders += !e.second.forward.empty();
  }
  EXPECT_GE(total, 300u);
  EXPECT_EQ(forwarders, 2u);
}

// One function's unwind information in a common form.
struct Unwind {
  // The range of the function and the address of its unwind block, all with the image base added.
  uint64_t begin = 0, end = 0, info = 0;
  std::string header;  // version flags prologue count frame-register frame-offset
  std::vector<std::string> codes;  // "offset OPERATION reg=R, offset=N"
  // Zero when the function has no handler or no chain. Unlike the other addresses chain_begin is
  // relative to the image base, since that is how our dump prints it.
  uint64_t handler = 0, chain_begin = 0;
  // Compares all the fields; a field added to the struct has to be added here too, or a difference
  // in it would go unnoticed.
  bool operator==(const Unwind &o) const {
    return begin == o.begin && end == o.end && info == o.info && header == o.header &&
           codes == o.codes && handler == o.handler && chain_begin == o.chain_begin;
  }
};
std::ostream &operator<<(std::ostream &os, const Unwind &u) {
  os << std::hex << u.begin << "-" << u.end << " @" << u.info << " [" << u.header << "]";
  for (auto &c : u.codes)
    os << " {" << c << "}";
  return os << " h=" << u.handler << " c=" << u.chain_begin;
}

// Our dump writes register names in small letters and llvm-readobj in capitals. The cast is needed
// because toupper() is undefined for a negative char.
std::string upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}
// Hexadecimal with 0x and without leading zeros, so that the same number from two differently
// padded dumps gives the same string.
std::string hex(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// Turns our text into the common form. A line with "(rva: " opens a new entry and the lines after
// it fill that entry, so the parser depends on the order in which the printer writes the parts of
// a block.
std::vector<Unwind> our_unwind(const std::string &text) {
  std::vector<Unwind> out;
  for (const std::string &line : xt::split_lines(between(text, "Dump of ", "PE File"))) {
    if (line.size() > 1 && line[0] == ' ' && line.find(" (rva: ") != std::string::npos) {
      // The words of such a line are the block address, "(rva:", the bracketed number, the begin
      // address, a dash and the end address, hence the indexes 0, 3 and 5. stoull() stops at the
      // end of the digits.
      std::vector<std::string> w = xt::split_words(line);
      Unwind u;
      u.info = std::stoull(w[0], nullptr, 16);
      u.begin = std::stoull(w[3], nullptr, 16);
      u.end = std::stoull(w[5], nullptr, 16);
      out.push_back(u);
      continue;
    }
    // Lines before the first block, such as the "Dump of" heading, have no entry to go to.
    if (out.empty())
      continue;
    Unwind &u = out.back();
    unsigned a, b, c, e;
    char reg[16];
    // sscanf() returns the number of values it stored, and comparing it with the expected count is
    // what recognises each kind of line.
    if (sscanf(line.c_str(), "\tVersion: %u, Flags:", &a) == 1) {
      const char *flags = strstr(line.c_str(), "Flags: ") + 7;
      // The names are turned back into the flag bits: 1 for the exception handler, 2 for the
      // termination handler, 4 for chained information. Any other text counts as 3, which is what
      // the line with both handler names has to give.
      unsigned fl = strcmp(flags, "none") == 0 ? 0
                    : strcmp(flags, "UNW_FLAG_EHANDLER") == 0 ? 1
                    : strcmp(flags, "UNW_FLAG_UHANDLER") == 0 ? 2
                    : strcmp(flags, "UNW_FLAG_CHAININFO") == 0 ? 4 : 3;
      // Starts the header string; the next line of the block appends the rest. The version line
      // therefore has to come first.
      u.header = std::to_string(a) + " " + std::to_string(fl);
    } else if (sscanf(line.c_str(),
                      "\tNbr codes: %u, Prologue size: 0x%x, Frame offset: 0x%x, Frame reg: %15s",
                      &a, &b, &c, reg) == 4) {
      // Prologue size comes before the count, and both are in decimal, as in the string built from
      // llvm-readobj. The first block of u64.dll gives "1 0 27 9 RBP 0x8". Without a frame
      // register both register and offset are "-", even though our dump prints an offset of 0x0.
      bool none = strcmp(reg, "none") == 0;
      u.header += " " + std::to_string(b) + " " + std::to_string(a) + " " +
                  (none ? "-" : upper(reg)) + " " + (none ? "-" : hex(c));
    } else if (sscanf(line.c_str(), "\t  pc+0x%x: ", &a) == 1) {
      // The operation is the text after the first ": ". It is rewritten into the wording of
      // llvm-readobj: "pc+0x09: alloc large area: rsp = rsp - 0x1000" ends up as "9 ALLOC_LARGE
      // size=4096".
      std::string op = line.substr(line.find(": ") + 2), r;
      char name[16];
      // The order of the tests matters for the two kinds of save: "save %15s" would also accept
      // "xmm6", so the xmm form is tried first. Text that fits no pattern is kept unchanged, so
      // that it shows up as a difference instead of being dropped.
      if (sscanf(op.c_str(), "push %15s", name) == 1)
        r = "PUSH_NONVOL reg=" + upper(name);
      else if (sscanf(op.c_str(), "alloc large area: rsp = rsp - 0x%x", &e) == 1)
        r = "ALLOC_LARGE size=" + std::to_string(e);
      else if (sscanf(op.c_str(), "alloc small area: rsp = rsp - 0x%x", &e) == 1)
        r = "ALLOC_SMALL size=" + std::to_string(e);
      else if (sscanf(op.c_str(), "FPReg: %15s = rsp + 0x%x", name, &e) == 2)
        r = "SET_FPREG reg=" + upper(name) + ", offset=" + hex(e);
      else if (sscanf(op.c_str(), "save xmm%u at rsp + 0x%x", &b, &e) == 2)
        r = "SAVE_XMM128 reg=XMM" + std::to_string(b) + ", offset=" + hex(e);
      else if (sscanf(op.c_str(), "save %15s at rsp + 0x%x", name, &e) == 2)
        r = "SAVE_NONVOL reg=" + upper(name) + ", offset=" + hex(e);
      else if (starts(op, "interrupt entry"))
        r = std::string("PUSH_MACHFRAME errcode=") +
            (op.find("ErrorCode") != std::string::npos ? "yes" : "no");
      else
        r = op;
      // Codes are kept in printed order, which the comparison of the vectors checks too.
      u.codes.push_back(std::to_string(a) + " " + r);
    } else if (starts(line, "\tHandler: ")) {
      // The number starts after 10 characters, and stoull() stops at the full stop that ends the
      // line. The chain line below works the same way with 15 characters and a comma.
      u.handler = std::stoull(line.substr(10), nullptr, 16);
    } else if (starts(line, "\tChain: start: ")) {
      u.chain_begin = std::stoull(line.substr(15), nullptr, 16);
    }
  }
  return out;
}

// Reads the number that llvm-readobj puts in brackets after a symbol or name, with or without 0x.
// Text without a bracket gives 0, the same value an absent handler has in Unwind.
uint64_t in_parens(const std::string &s) {
  size_t open = s.find('(');
  return open == std::string::npos ? 0 : std::stoull(s.substr(open + 1), nullptr, 16);
}

// Brings the output of llvm-readobj into the form of our_unwind(). Codes and addresses go straight
// into the current entry; the header fields are collected by name and joined when the function is
// complete. IMAGE_BASE is needed only for the chained address.
std::vector<Unwind> readobj_unwind(const std::string &file, uint64_t image_base) {
  xt::RunResult r = xt::run("llvm-readobj --unwind " + xt::quote(file));
  std::vector<Unwind> out;
  bool chained = false, in_codes = false;
  std::map<std::string, std::string> f;
  // Closes the entry that was opened last, because the header string needs all its fields. It runs
  // when the next function begins and once more after the loop; before the first function there is
  // nothing to close.
  auto finish = [&] {
    if (out.empty())
      return;
    Unwind &u = out.back();
    // A register is printed with its number in brackets, so the text is cut at the first blank. A
    // plain "-" has no blank and stays as it is.
    std::string freg = f["FrameRegister"];
    freg = freg.substr(0, freg.find(' '));
    u.header = f["Version"] + " " + std::to_string(in_parens(f["Flags"])) + " " +
               f["PrologSize"] + " " + f["UnwindCodeCount"] + " " + freg + " " +
               (f["FrameOffset"] == "-" ? "-" : hex(std::stoull(f["FrameOffset"], nullptr, 16)));
  };
  for (const std::string &line : xt::split_lines(r.out)) {
    size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos)
      continue;
    std::string body = line.substr(at);
    if (body == "RuntimeFunction {") {
      // The order matters: finish() still needs the fields of the previous function, so they are
      // cleared only after it has run and the new entry has been added.
      finish();
      out.emplace_back();
      f.clear();
      chained = in_codes = false;
      continue;
    }
    if (out.empty())
      continue;
    Unwind &u = out.back();
    if (body == "Chained {") {
      // Stays set until the next function begins. It keeps the end and unwind addresses of the
      // chained record from replacing those of the function itself.
      chained = true;
    } else if (starts(body, "UnwindCodes [")) {
      in_codes = true;
    } else if (in_codes && body == "]") {
      // Only a closing bracket met inside the code list ends it; other brackets do not matter.
      in_codes = false;
    } else if (in_codes) {
      // The line starts with the prologue offset as 0x and digits. It is written in decimal, as in
      // our_unwind().
      unsigned off = std::stoul(body.substr(2), nullptr, 16);
      std::string op = body.substr(body.find(": ") + 2);
      // llvm-readobj names the long form of a save separately, while our dump prints both forms in
      // the same words. Removing the four characters "_FAR" makes SAVE_XMM128_FAR equal to
      // SAVE_XMM128; the offset still has to agree.
      size_t far = op.find("_FAR ");
      if (far != std::string::npos)
        op.erase(far, 4);
      u.codes.push_back(std::to_string(off) + " " + op);
    } else if (starts(body, "StartAddress: ")) {
      (chained ? u.chain_begin : u.begin) = in_parens(body) - (chained ? image_base : 0);
    } else if (!chained && starts(body, "EndAddress: ")) {
      u.end = in_parens(body);
    } else if (!chained && starts(body, "UnwindInfoAddress: ")) {
      u.info = in_parens(body);
    } else if (starts(body, "Handler: ")) {
      u.handler = in_parens(body);
    } else {
      // Other lines are "name: value" or "name [ (value)", the second form being used for the
      // flags. The first value of a name is kept, so a field that is printed again further down in
      // the same function does not replace it.
      size_t colon = body.find(": ");
      size_t list = body.find(" [");
      if (colon != std::string::npos && !f.count(body.substr(0, colon)))
        f[body.substr(0, colon)] = body.substr(colon + 2);
      else if (list != std::string::npos && !f.count(body.substr(0, list)))
        f[body.substr(0, list)] = body.substr(list + 2);
    }
  }
  // No further function follows the last one, so its header has to be built here.
  finish();
  return out;
}

// Every function's unwind information of the x86-64 images against
// llvm-readobj --unwind: the same rows, prologues, frame registers, codes,
// handlers and chains.
TEST(PePrint, UnwindMatchesReadobj) {
  ASSERT_TRUE(made());
  size_t total = 0;
  for (const Fixture &fx : fixtures()) {
    // The unwind codes parsed here are those of x86-64, so only images of that target take part.
    if (!fx.image || fx.target != "pei-x86-64")
      continue;
    SCOPED_TRACE(fx.name);
    // The base is taken from llvm-readobj and not from our dump, so that an error in our header
    // printing cannot cancel out. It turns a chained start such as 0x18000105b into the 0x105b
    // that our dump shows.
    auto hdr = readobj_blocks("--file-headers", path(fx.name), "ImageOptionalHeader");
    ASSERT_EQ(hdr.size(), 1u);
    uint64_t base = number(hdr[0]["ImageBase"]);
    std::vector<Unwind> ours = our_unwind(dump(path(fx.name)));
    std::vector<Unwind> theirs = readobj_unwind(path(fx.name), base);
    // The loop indexes both vectors with the same i, so unequal lengths have to stop the test
    // before it.
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); i++)
      EXPECT_EQ(ours[i], theirs[i]) << i;
    total += ours.size();
  }
  // Guards against a run in which no image was selected or both parsers came back empty.
  EXPECT_GE(total, 10u);
}

// Base relocations, debug-directory entries with their CodeView records,
// and resource leaves against llvm-readobj.
TEST(PePrint, RelocationsDebugAndResourcesMatchReadobj) {
  ASSERT_TRUE(made());
  // Counts over all the images, checked at the end, so that the test cannot pass because none of
  // the fixtures held anything to compare.
  size_t relocs = 0, codeview = 0, leaves = 0;
  for (const std::string &name : image_fixtures()) {
    SCOPED_TRACE(name);
    std::string ours = dump(path(name));
    std::vector<std::string> a, b;
    for (const std::string &line : xt::split_lines(ours)) {
      unsigned j, off;
      unsigned long addr;
      char type[32];
      // A blank in the format matches any run of blanks, so the padded columns need no care.
      // "\treloc    0 offset    2 [1002] HIGHLOW" gives "HIGHLOW 0x1002". The full address in
      // brackets is used, not the offset within the page, and padding entries of type ABSOLUTE are
      // compared as well.
      if (sscanf(line.c_str(), "\treloc %u offset %x [%lx] %31s", &j, &off, &addr, type) == 4)
        a.push_back(std::string(type) + " " + hex(addr));
    }
    for (Block &blk : readobj_blocks("--coff-basereloc", path(name), "Entry"))
      b.push_back(blk["Type"] + " " + hex(number(blk["Address"])));
    EXPECT_EQ(a, b);
    relocs += a.size();

    std::vector<Block> dbg = readobj_blocks("--coff-debug-directory", path(name), "DebugEntry");
    std::vector<std::string> rows, cv;
    // The part of our dump from the column heading to the next blank line. Rows of the table begin
    // with a blank, and each CodeView row is followed by a "(format " line, so the two kinds are
    // sorted into separate lists.
    for (const std::string &line : xt::split_lines(between(ours, "Type                Size", "\n")))
      if (line.size() > 4 && line[0] == ' ')
        rows.push_back(line);
      else if (starts(line, "(format "))
        cv.push_back(line);
    // Rows and entries are paired by index below, so their numbers have to agree first. An image
    // without a debug directory gives two empty lists.
    ASSERT_EQ(rows.size(), dbg.size());
    // Index into the CodeView lines, which are fewer than the rows: it advances only for entries
    // of that type.
    size_t k = 0;
    for (size_t i = 0; i < dbg.size(); i++) {
      std::vector<std::string> w = xt::split_words(rows[i]);
      // The words of a row are type number, type name, size, address and file offset. The name in
      // word 1 is not compared.
      EXPECT_EQ(std::stoll(w[0]), paren_number(dbg[i]["Type"]));
      EXPECT_EQ(std::stoull(w[2], nullptr, 16), uint64_t(number(dbg[i]["SizeOfData"])));
      EXPECT_EQ(std::stoull(w[3], nullptr, 16), uint64_t(number(dbg[i]["AddressOfRawData"])));
      EXPECT_EQ(std::stoull(w[4], nullptr, 16), uint64_t(number(dbg[i]["PointerToRawData"])));
      // Type 2 is CodeView, the one entry type that has a signature line to check.
      if (paren_number(dbg[i]["Type"]) != 2)
        continue;
      ASSERT_LT(k, cv.size());
      // The GUID as the record holds it: its first three fields in
      // big-endian order.
      std::vector<std::string> g = xt::split_words(dbg[i]["PDBGUID"].substr(1));
      // The order below indexes up to 15, so all 16 bytes have to be there. The opening bracket
      // was cut off before splitting.
      ASSERT_EQ(g.size(), 16u);
      std::string guid;
      // The first three fields of a GUID are stored in little-endian order, so the bytes of each
      // are reversed: stored bytes 00 11 22 33 44 55 66 77 are written as 33221100 5544 7766. The
      // last eight keep their order. Taking two characters of each word drops the bracket after
      // the last one.
      for (int idx : {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15})
        guid += g[idx].substr(0, 2);
      // Our dump prints the signature in small letters.
      for (char &c : guid)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(cv[k], "(format RSDS signature " + guid + " age " + dbg[i]["PDBAge"] + ")");
      k++;
      codeview++;
    }

    // Multisets, because the order in which the two tools walk the tree is not part of the
    // comparison; two leaves with the same address and size still count twice.
    std::multiset<std::string> ours_leaves, their_leaves;
    for (const std::string &line : xt::split_lines(ours)) {
      // A leaf line starts with its offset and an indentation that depends on the depth, so the
      // text is searched for and parsed from there. hex() removes the padding: 0x0040c8 becomes
      // 0x40c8.
      size_t at = line.find("Leaf: Addr: ");
      unsigned long addr, size;
      if (at != std::string::npos &&
          sscanf(line.c_str() + at, "Leaf: Addr: %lx, Size: %lx", &addr, &size) == 2)
        ours_leaves.insert(hex(addr) + " " + hex(size));
    }
    xt::RunResult rs = xt::run("llvm-readobj --coff-resources " + xt::quote(path(name)));
    // Address and size come on separate lines, the address first, so it is held here until the
    // size completes the leaf.
    std::string rva;
    for (const std::string &line : xt::split_lines(rs.out)) {
      std::vector<std::string> w = xt::split_words(line);
      if (w.size() == 2 && w[0] == "DataRVA:")
        rva = hex(number(w[1]));
      else if (w.size() == 2 && w[0] == "DataSize:")
        their_leaves.insert(rva + " " + hex(number(w[1])));
    }
    EXPECT_EQ(ours_leaves, their_leaves);
    leaves += ours_leaves.size();
  }
  EXPECT_GT(relocs, 4u);
  EXPECT_GE(codeview, 5u);
  EXPECT_EQ(leaves, 3u);
}

/* ---------------------------------------------------------------- */
/* Damaged images: one field of a real image each.                    */

// An image's bytes with its headers located, patched by RVA.
struct ImageBytes {
  // A private copy of the file. Patches change it in memory, and the tests write the result to a
  // temporary file, so the fixture itself is not touched.
  std::vector<uint8_t> b;
  uint32_t opt = 0, nsec = 0, sections = 0;
  bool plus = false;
  // Expects a well-formed image, since nothing is checked for bounds. Offset 0x3c holds the
  // position of the PE signature; the file header follows after 4 bytes and is 20 bytes long, so
  // the optional header is at pe + 24. Its size, at pe + 20, leads to the section headers behind
  // it. Magic 0x20b marks PE32+.
  explicit ImageBytes(const std::string &file) : b(xt::read_bytes(file)) {
    uint32_t pe = get32(0x3c);
    nsec = get16(pe + 6);
    opt = pe + 24;
    plus = get16(opt) == 0x20b;
    sections = opt + get16(pe + 20);
  }
  uint32_t get32(size_t at) const {
    // The top byte is widened to uint32_t before the shift, because a value of 0x80 or more
    // shifted by 24 does not fit into an int. The other operands are then converted to unsigned
    // with it.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
  }
  uint32_t get16(size_t at) const { return b[at] | b[at + 1] << 8; }
  void put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
      b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void put16(size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  // The data directory starts 112 bytes into the optional header of PE32+ and 96 bytes into that
  // of PE32. Each entry is 8 bytes, the address and then the size, so entry 1 of a PE32 file is at
  // opt + 104 and its size at opt + 108.
  size_t dir(unsigned i) const { return opt + (plus ? 112 : 96) + 8 * i; }
  uint32_t dir_rva(unsigned i) const { return get32(dir(i)); }
  // The header of the section named NAME.
  size_t section_header(const char *name) const {
    // strncmp() is limited to the eight bytes of the name field, which has no terminating zero
    // when the name fills it. Section headers are 40 bytes apart.
    for (uint32_t i = 0; i < nsec; i++)
      if (strncmp(reinterpret_cast<const char *>(&b[sections + 40 * i]), name, 8) == 0)
        return sections + 40 * i;
    // ADD_FAILURE() marks the test as failed but does not leave it, so a value still has to be
    // returned. No section header can be at offset 0, which lets callers test for it.
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  // The file offset of RVA.
  size_t at(uint32_t rva) const {
    for (uint32_t i = 0; i < nsec; i++) {
      size_t h = sections + 40 * i;
      // Address, stored size and file position of the section. The stored size is used and not the
      // virtual one, because only stored bytes can be patched in the file. With address 0x2000,
      // size 0x200 and position 0x600, the RVA 0x2028 is at 0x628.
      uint32_t va = get32(h + 12), raw = get32(h + 16), ptr = get32(h + 20);
      // The first test has to come first: the numbers are unsigned, and rva - va would wrap for an
      // address below the section.
      if (rva >= va && rva - va < raw)
        return ptr + (rva - va);
    }
    ADD_FAILURE() << "rva " << std::hex << rva << " is in no section";
    return 0;
  }
};

// One case of the table below: a title for the trace, the fixture to start from, the change to its
// bytes, and what the dump has to show. An empty list of texts demands nothing.
struct Damage {
  const char *what;
  const char *file;
  std::function<void(ImageBytes &)> patch;
  std::vector<std::string> expect;   // texts the dump holds
  std::vector<std::string> absent;   // texts it must not hold
};

// Offsets of the fixtures' tables (checked against the undamaged dumps by
// the golden tests): the import descriptor, its lookup table, the export
// directory, the function table and the resource tree.
size_t import_desc(ImageBytes &m) { return m.at(m.dir_rva(1)); }
// The first field of the import descriptor is the address of the lookup table. It is read from the
// current bytes, so a case that changes this field has to look the table up before it does so.
size_t lookup_table(ImageBytes &m) { return m.at(m.get32(import_desc(m))); }
// The cases reach the fields of this directory by offset: 12 is the name, 20 the number of
// addresses, and 28, 32 and 36 the tables of addresses, name pointers and ordinals.
size_t export_dir(ImageBytes &m) { return m.at(m.dir_rva(0)); }
// A row is 12 bytes: begin address, end address and the address of the unwind block, which
// unwind_block() reads at offset 8.
size_t pdata_row(ImageBytes &m, unsigned row) { return m.at(m.dir_rva(3)) + 12 * row; }
size_t unwind_block(ImageBytes &m, unsigned row) { return m.at(m.get32(pdata_row(m, row) + 8)); }
// OFF is an offset into the resource tree, as printed at the start of the lines in the golden
// text: 0x80 is the first leaf. It is added after the address has been resolved and is not checked
// against the section.
size_t rsrc(ImageBytes &m, uint32_t off) { return m.at(m.dir_rva(2)) + off; }

// Overwrites the start of the block in place. Nothing moves, so the bytes behind the new ones are
// still those of the old block, and BYTES has to fit into the file from there on.
void set_block(ImageBytes &m, unsigned row, std::vector<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), m.b.begin() + unwind_block(m, row));
}

// The highest resident size the process has reached so far, which Linux reports in KiB. It does
// not go down again, so a difference of two calls shows only growth beyond the earlier peak.
long peak_rss_kib() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The offset of the header of the first section of object B whose name
// (long names resolved through the string table) begins with PREFIX.
size_t object_section_header(const std::vector<unsigned char> &b, const std::string &prefix) {
  auto get32 = [&](size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
  };
  // An object file begins directly with the 20-byte file header. The number of sections is at
  // offset 2 and the size of the optional header at 16, and the section headers follow behind
  // both.
  size_t count = b[2] | b[3] << 8, table = 20 + (b[16] | b[17] << 8);
  // The string table comes directly after the symbols: the header gives their position at offset 8
  // and their number at 12, and each of them takes 18 bytes.
  size_t strings = get32(8) + 18 * size_t(get32(12));
  for (size_t i = 0; i < count; i++) {
    size_t h = table + 40 * i;
    // strnlen() stops at eight bytes, as a name that fills the field has no terminating zero.
    std::string name(reinterpret_cast<const char *>(&b[h]), strnlen(reinterpret_cast<const char *>(&b[h]), 8));
    // A long name is stored as a slash and a decimal number, the offset of the real name in the
    // string table. That offset counts from the start of the table, its length field included.
    if (name[0] == '/')
      name = reinterpret_cast<const char *>(&b[strings + std::stoul(name.substr(1))]);
    if (name.compare(0, prefix.size(), prefix) == 0)
      return h;
  }
  ADD_FAILURE() << "no section " << prefix;
  return 0;
}

TEST(PePrintDamaged, TablesWithNothingStoredAreNotRead) {
  // An object's function table, then its unwind section, whose header
  // claims 512 MiB but stores nothing: the heading is printed and nothing
  // is read, so no buffer of that size is made.
  ASSERT_TRUE(made());
  xt::TempDir dir;
  for (const char *name : {".pdata$", ".xdata$"}) {
    SCOPED_TRACE(name);
    // Read again on each pass, so that only one of the two sections is changed at a time.
    std::vector<unsigned char> b = xt::read_bytes(path("mingw64.o"));
    size_t h = object_section_header(b, name);
    ASSERT_NE(h, 0u);
    // Writes both fields byte by byte, the low byte first. The size becomes 0x20000000, which is
    // 512 MiB, and the file position becomes 0, which says that nothing is stored.
    for (size_t at : {h + 16, h + 20})   // SizeOfRawData, PointerToRawData
      for (int i = 0; i < 4; i++)
        b[at + i] = at == h + 16 ? (0x20000000u >> (8 * i)) & 0xff : 0;
    std::string file = dir.file("empty-table.o");
    xt::write_bytes(file, b);
    long before = peak_rss_kib();
    std::string out = dump(file);
    // The limit is 128 MiB in KiB. It lies well below the claimed 512 MiB, so a buffer of that
    // size that is filled would exceed it, while ordinary growth of the process stays under it.
    EXPECT_LT(peak_rss_kib() - before, 128 * 1024);
    EXPECT_NE(out.find("\nThe Function Table (interpreted .pdata$"), std::string::npos) << out;
  }
}

// A PE32 import whose first thunk lies in an uninitialised section that
// claims 2 GiB: the file stores none of it, so none of it is read.
TEST(PePrintDamaged, FirstThunkInASectionStoringNothing) {
  ASSERT_TRUE(made());
  ImageBytes m(path("u32.dll"));
  // .data is chosen because the import table itself lies in .rdata: the descriptor stays readable
  // and only the thunk address leads to the changed section.
  size_t h = m.section_header(".data");
  ASSERT_NE(h, 0u);
  m.put32(h + 8, 0x80000000u);   // VirtualSize
  m.put32(h + 16, 0);            // SizeOfRawData
  m.put32(h + 20, 0);            // PointerToRawData
  m.put32(h + 36, 0xc0000080u);  // uninitialised data, read and write
  // Offset 16 of the descriptor is the address of the first thunk, which is moved to the start of
  // .data. The descriptor can still be found after the header was changed, since at() passes over
  // a section with a stored size of 0.
  m.put32(import_desc(m) + 16, m.get32(h + 12));
  xt::TempDir dir;
  std::string file = dir.file("thunk.dll");
  xt::write_bytes(file, m.b);
  long before = peak_rss_kib();
  std::string out = dump(file);
  EXPECT_LT(peak_rss_kib() - before, 128 * 1024);
  EXPECT_NE(out.find("\nThere is a first thunk, but the section containing it could not be "
                     "found\n"),
            std::string::npos)
      << out;
}

// Each case starts from an intact fixture and changes one thing in it. The expected texts show
// that the printer refuses just the damaged table or entry, and the damaged file has to be printed
// to its end without a crash.
TEST(PePrintDamaged, EveryTableRefusesWhatDoesNotFit) {
  ASSERT_TRUE(made());
  // The numbers follow the layout in the golden dumps. Address 0x10 is below each section,
  // 0x7ffff000 in none of them, and 0x21ff leaves a single byte for an import entry that starts
  // with a two-byte hint. An odd unwind address refers to another row of the function table:
  // 0x4001 means the row at 0x4000, whose unwind address is 0x2130, while 0x5001 is past the
  // table.
  const Damage cases[] = {
      // Addresses below the section that holds the table give offsets that
      // wrap: each is refused like one past the end.
      {"import DLL name below its section", "u64.dll",
       [](ImageBytes &m) { m.put32(import_desc(m) + 12, 0x10); }, {" 000020bb\t000020e8"},
       {"DLL Name:"}},
      {"import name below its section (PE32+)", "u64.dll",
       [](ImageBytes &m) { m.put32(lookup_table(m) + 8, 0x10); }, {"\t<corrupt: 0x0010>"}, {}},
      {"import name below its section (PE32)", "u32.dll",
       [](ImageBytes &m) { m.put32(lookup_table(m) + 4, 0x10); }, {"\t<corrupt: 0x0010>"}, {}},
      {"import name at the last byte", "u32.dll",
       [](ImageBytes &m) { m.put32(lookup_table(m) + 4, 0x21ff); }, {"\t<corrupt: 0x21ff>"}, {}},
      {"hint table below its section", "u32.dll",
       [](ImageBytes &m) { m.put32(import_desc(m), 0x10); }, {"\tDLL Name: imp.dll\n\n"},
       {"Hint/Ord"}},
      {"import table in no section", "u64.dll",
       [](ImageBytes &m) { m.put32(m.dir(1), 0x7ffff000); },
       {"\nThere is an import table, but the section containing it could not be found\n"}, {}},
      {"first thunk in no section", "u64.dll",
       [](ImageBytes &m) { m.put32(import_desc(m) + 16, 0x7ffff000); },
       {"\nThere is a first thunk, but the section containing it could not be found\n"}, {}},
      {"export name below its section", "u64.dll",
       [](ImageBytes &m) { m.put32(export_dir(m) + 12, 0x10); }, {"(outside .edata section)\n"},
       {}},
      {"export address table below its section", "u64.dll",
       [](ImageBytes &m) { m.put32(export_dir(m) + 28, 0x10); },
       {"\tInvalid Export Address Table rva (0x10) or entry count (0xb)\n"}, {"Export RVA"}},
      {"export address table count that wraps", "u32.dll",
       [](ImageBytes &m) { m.put32(export_dir(m) + 20, 0xffffffff); },
       {"\tInvalid Export Address Table rva (0x2030) or entry count (0xffffffff)\n"}, {}},
      {"export address below the export data", "u64.dll",
       [](ImageBytes &m) { m.put32(m.at(m.get32(export_dir(m) + 28)) + 4 * 9, 0x10); },
       {"\t[   9] +base[   9] 0010 Export RVA\n"}, {"Forwarder"}},
      {"name pointer below its section", "u64.dll",
       [](ImageBytes &m) { m.put32(m.at(m.get32(export_dir(m) + 32)), 0x10); },
       {"\t[   7] <corrupt offset: 10>\n", "\t[   8] f_frame\n"}, {}},
      {"name pointer table below its section", "u64.dll",
       [](ImageBytes &m) { m.put32(export_dir(m) + 32, 0x10); },
       {"\tInvalid Name Pointer Table rva (0x10) or entry count (0x4)\n"}, {}},
      {"ordinal table below its section", "u32.dll",
       [](ImageBytes &m) { m.put32(export_dir(m) + 36, 0x10); },
       {"\tInvalid Ordinal Table rva (0x10) or entry count (0x3)\n"}, {}},
      {"export directory past its section", "u64.dll",
       [](ImageBytes &m) { m.put32(m.dir(0) + 4, 0x10000); },
       {"\nThere is an export table in .rdata, but it does not fit into that section\n"}, {}},
      {"export directory past the end of the file", "u64.dll",
       [](ImageBytes &m) {
         // The section header has to claim the size too. The directory of 0x10000000 bytes then
         // fits into the section as declared, and only the real length of the file shows that it
         // cannot be read. In the case before this one the section is left alone.
         size_t h = m.section_header(".rdata");
         m.put32(h + 8, 0x7f000000);   // VirtualSize
         m.put32(h + 16, 0x7f000000);  // SizeOfRawData
         m.put32(m.dir(0) + 4, 0x10000000);
       },
       {"\nThere is an export table in .rdata, but it does not fit into that section\n"}, {}},
      {"export directory too small", "u64.dll", [](ImageBytes &m) { m.put32(m.dir(0) + 4, 20); },
       {"\nThere is an export table in .rdata, but it is too small (20)\n"}, {}},
      // Function table rows and unwind blocks.
      {"unwind data in no section", "u64.dll",
       [](ImageBytes &m) { m.put32(pdata_row(m, 5) + 8, 0x7ffff000); },
       {" 00000001fffff000 (rva: 7ffff000): 0000000180001066 - 000000018000106a\n"
        "warning: xdata section corrupt\n"},
       {}},
      {"unwind codes past the next block", "u64.dll",
       [](ImageBytes &m) { m.b[unwind_block(m, 0) + 2] = 0xff; },
       {"0000000180001031\nwarning: xdata section corrupt\n"}, {}},
      {"last unwind block past its section", "u64.dll",
       [](ImageBytes &m) { m.b[unwind_block(m, 5) + 2] = 0x80; },
       {"000000018000106a\nwarning: xdata section corrupt\n"}, {"pc+0x01: push rax"}},
      {"handler past the next block", "u64.dll",
       [](ImageBytes &m) { m.b[unwind_block(m, 3)] = 0x09; },
       {"0000000180001066\nwarning: xdata section corrupt\n"}, {}},
      {"same begin address twice", "u64.dll",
       [](ImageBytes &m) { m.put32(pdata_row(m, 1), 0x1000); },
       {"  has same begin address as predecessor\n"}, {"Dump of"}},
      {"smaller begin address", "u64.dll",
       [](ImageBytes &m) { m.put32(pdata_row(m, 2), 0x1001); },
       {"  has smaller begin address as predecessor\n"}, {"Dump of"}},
      {"negative addresses", "u64.dll",
       [](ImageBytes &m) {
         // The three values of the row keep their low digits and get the top bit set, so 0x1066
         // becomes 0x80001066. Being the last row, it still has a larger begin address than its
         // predecessor, and only the sign is reported.
         m.put32(pdata_row(m, 5), 0x80001066);
         m.put32(pdata_row(m, 5) + 4, 0x8000106a);
         m.put32(pdata_row(m, 5) + 8, 0x80002190);
       },
       {"  has negative begin address\n  has negative end address\n"
        "  has negative unwind address\n"},
       {"Dump of"}},
      {"unwind data shared with the previous row", "u64.dll",
       [](ImageBytes &m) { m.put32(pdata_row(m, 1) + 8, 0x2130); },
       {" 0000000180002130 also used for function at 0000000180001031\n"}, {"rva: 00002148"}},
      {"unwind data of another row", "u64.dll",
       [](ImageBytes &m) { m.put32(pdata_row(m, 2) + 8, 0x4001); },
       {"\t shares information with pdata element at 0x0000000000002130.\n"}, {}},
      {"unwind data of a row past the table", "u64.dll",
       [](ImageBytes &m) { m.put32(pdata_row(m, 2) + 8, 0x5001); },
       {"\t shares information with unknown pdata element.\n"}, {}},
      {"unknown unwind version", "u64.dll", [](ImageBytes &m) { m.b[unwind_block(m, 3)] = 3; },
       {"\tVersion 3 (unknown).\n\t  000: 03 02 01 00 02 f0 00 00\n"}, {}},
      {"version 2 epilogue list", "u64.dll",
       [](ImageBytes &m) { set_block(m, 0, {0x02, 0, 2, 0, 0x05, 0x16, 0x00, 0x06}); },
       {"\tv2 epilog (length: 05) at pc+: 0x2c [pad]\n\tUser data:\n"}, {}},
      {"large allocation in one slot", "u64.dll",
       [](ImageBytes &m) { set_block(m, 0, {0x01, 0x04, 0x02, 0x00, 0x04, 0x01, 0x10, 0x00}); },
       {"\t  pc+0x04: alloc large area: rsp = rsp - 0x80\n"}, {}},
      {"save after the frame register", "u64.dll",
       [](ImageBytes &m) {
         // The frame register operation is at prologue offset 8 and the save at 6, so the save is
         // listed second and is flagged. Its offset takes a slot of its own and is stored in units
         // of eight bytes: 2 gives 0x10.
         set_block(m, 0, {0x01, 0x08, 0x03, 0x15, 0x08, 0x03, 0x06, 0x54, 0x02, 0x00, 0, 0});
       },
       {"\tNbr codes: 3, Prologue size: 0x08, Frame offset: 0x1, Frame reg: rbp\n"
        "\t  pc+0x08: FPReg: rbp = rsp + 0x10 (info = 0x0)\n"
        "\t  pc+0x06: save rbp at rsp + 0x10 [Unexpected!]\n"},
       {}},
      {"unknown unwind operation", "u64.dll",
       [](ImageBytes &m) { set_block(m, 0, {0x01, 0x04, 0x01, 0x00, 0x04, 0x0b, 0, 0}); },
       {"\t  pc+0x04: Unknown: b\n"}, {}},
      {"frame register operation without a register", "u64.dll",
       [](ImageBytes &m) { set_block(m, 0, {0x01, 0x04, 0x01, 0x00, 0x04, 0x03, 0, 0}); },
       {"\t  pc+0x04: FPReg: rax = rsp + 0x0 (info = 0x0) [Unexpected!]\n"}, {}},
      // Resource trees.
      {"resource directory that holds itself", "u32.dll",
       [](ImageBytes &m) { m.put32(rsrc(m, 0x34), 0x80000020); },
       {"<unknown directory type: 6>\nCorrupt .rsrc section detected!\n"}, {}},
      {"resource subdirectory at the start", "u32.dll",
       [](ImageBytes &m) { m.put32(rsrc(m, 0x14), 0x80000000); },
       {"010   Entry: ID: 0x000006, Value: 0x80000000\nCorrupt .rsrc section detected!\n"}, {}},
      {"resource data below its section", "u32.dll",
       [](ImageBytes &m) { m.put32(rsrc(m, 0x80), 0x10); },
       {"080        Leaf: Addr: 0x000010, Size: 0x000024, Codepage: 0\n"
        "Corrupt .rsrc section detected!\n"},
       {}},
      {"resource name past its section", "u32.dll",
       [](ImageBytes &m) { m.put32(rsrc(m, 0x48), 0x8007fff0); },
       {"<corrupt string offset: 0x8007fff0>\nCorrupt .rsrc section detected!\n"}, {}},
      {"resource name longer than its section", "u32.dll",
       [](ImageBytes &m) { m.put16(rsrc(m, 0xa0), 0xffff); },
       {"<corrupt string length: 0xffff>\n"}, {}},
      {"control character in a resource name", "u32.dll",
       [](ImageBytes &m) { m.put16(rsrc(m, 0xa2), 0x0009); },
       {"name: [val: 800000a0 len 9]: ^IAMED_RES, Value: 0x80000068\n"}, {}},
      {"data after the resource tree", "u32.dll",
       [](ImageBytes &m) {
         // The resource data ends at 0xf0 according to the data directory. The virtual size is
         // raised to 0x200 so that the byte set at 0x1f0 belongs to the section; it has to be
         // nonzero to count as data and not as padding.
         m.put32(m.section_header(".rsrc") + 8, 0x200);
         m.b[rsrc(m, 0x1f0)] = 1;
       },
       {"\nWARNING: Extra data in .rsrc section - it will be ignored by Windows:\n"
        "Corrupt .rsrc section detected!\n"},
       {}},
      // Debug directory and base relocations.
      {"debug directory larger than its section", "u64.dll",
       [](ImageBytes &m) { m.put32(m.dir(6) + 4, 0x10000); },
       {"\nError: section .rdata contains the debug data starting address but it is too "
        "small\n"},
       {}},
      {"debug directory past the end of its section", "u64.dll",
       [](ImageBytes &m) { m.put32(m.dir(6), 0x2100); m.put32(m.dir(6) + 4, 0x100); },
       {"The debug data size field in the data directory is too big for the section"}, {}},
      {"debug directory of a partial entry", "u64.dll",
       [](ImageBytes &m) { m.put32(m.dir(6) + 4, 30); },
       {"The debug directory size is not a multiple of the debug directory entry size\n"}, {}},
      {"base relocation block shorter than its header", "u64.dll",
       [](ImageBytes &m) { m.put32(m.at(m.dir_rva(5)) + 4, 4); },
       {"\nVirtual Address: 00003000 Chunk size 4 (0x4) Number of fixups -2\n"}, {"DIR64"}},
      {"base relocation block past its section", "u32.dll",
       [](ImageBytes &m) { m.put32(m.at(m.dir_rva(5)) + 4, 0xfffffff0); },
       {"Chunk size 4294967280 (0xfffffff0)"}, {}},
  };
  // One directory for all the cases. The file in it is written anew each time under the same name,
  // and the trace tells which case a failure belongs to.
  xt::TempDir dir;
  for (const Damage &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so the changes do not add up.
    ImageBytes m(path(c.file));
    c.patch(m);
    std::string file = dir.file("damaged");
    xt::write_bytes(file, m.b);
    std::string out = dump(file);
    // The expected texts are looked for independently of each other; their order in the dump is
    // not checked. The whole dump goes into the message, because the cause is often visible next
    // to the place.
    for (const std::string &e : c.expect)
      EXPECT_NE(out.find(e), std::string::npos) << e << "\n---\n" << out;
    // These texts show that the printer stopped where it should: for example, no relocation of
    // type DIR64 may follow a block that is shorter than its own header.
    for (const std::string &a : c.absent)
      EXPECT_EQ(out.find(a), std::string::npos) << a << "\n---\n" << out;
  }
}

}  // namespace
