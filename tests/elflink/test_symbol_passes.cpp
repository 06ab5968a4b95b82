// The passes around adding symbols, in process on x86-64 links: the lists
// of needed libraries and run paths against llvm-readelf, withdrawing an
// as-needed library, weak aliases of a library's data, the archive pass,
// the versioned archive-map lookup, DT_NEEDED entries, and damaged symbol
// tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "common/xol_util.h"
#include "elflink/elf-link-private.h"
#include "link_test_util.h"

namespace {

std::vector<unsigned long> notices;

bool record_notice(xol_link_context *, xol_link_entry *h, xol_link_entry *, xol *, asection *,
                   xol_vma value, uint32_t) {
  if (!h)
    notices.push_back(static_cast<unsigned long>(value));
  return true;
}

bool include_member(xol_link_context *info, xol *member, const char *, xol **repl) {
  *repl = member;
  member->link_next = nullptr;
  *info->input_tail = member;
  info->input_tail = reinterpret_cast<xol **>(&member->link_next);
  return true;
}

// An in-process x86-64 link that adds its inputs' symbols.
struct symbol_link {
  xt::TempDir dir;
  xol *out = nullptr;
  xol_link_context info{};
  xol_linker_callbacks callbacks{};
  std::vector<xol *> inputs;
  bool ok = false;

  explicit symbol_link(unsigned output_kind = XOL_OUTPUT_PDE,
                       const char *target = "elf64-x86-64") {
    notices.clear();
    callbacks.symbol_notice = record_notice;
    callbacks.include_archive_member = include_member;
    info.callback_table = &callbacks;
    info.input_tail = &info.first_input;
    info.output_kind = output_kind;
    out = xol_openw(dir.file("out").c_str(), target);
    ok = out && xol_set_format(out, xol_object);
    info.output_file = out;
    if (ok)
      info.link_table = out->target->new_link_table(out);
    ok = ok && info.link_table;
  }
  ~symbol_link() {
    xol_close(out);
    for (xol *d : inputs)
      xol_close(d);
  }
  // Opens PATH, chains it (an object or library) and adds its symbols with
  // CLASS given first to a shared library.
  // FILE_FLAGS are set on the input before its symbols are added.
  xol *add_file(const std::string &path, unsigned lib_class = 0, bool *added = nullptr,
                uint32_t file_flags = 0) {
    xol *d = xol_openr(path.c_str(), nullptr);
    if (!d || !(xol_check_format(d, xol_object) || xol_check_format(d, xol_archive)))
      return nullptr;
    d->file_flags |= file_flags;
    inputs.push_back(d);
    if (d->format == xol_object) {
      d->link_next = nullptr;
      *info.input_tail = d;
      info.input_tail = reinterpret_cast<xol **>(&d->link_next);
      if (d->file_flags & XF_DYNAMIC)
        xol_elf_set_dyn_lib_class(d, lib_class);
    }
    bool r = out->target->add_link_symbols(d, &info);
    if (added)
      *added = r;
    return r || added ? d : nullptr;
  }
  xol *add_source(const std::string &name, const std::string &text, const std::string &flags = "") {
    std::string obj = dir.file(name + ".o");
    if (!xt::compile(text, name, "-c " + flags, obj, dir))
      return nullptr;
    return add_file(obj);
  }
  elf_link_hash_table *table() { return elf_link_table(&info); }
  elf_link_entry *entry(const char *name) {
    return reinterpret_cast<elf_link_entry *>(
        xol_link_hash_lookup(info.link_table, name, false, false, false));
  }
};

void expect_entries_where_their_names_hash(xol_link_hash_table *table);

// The start of an x86-64 ELF64 file's YAML, of TYPE (ET_REL or ET_DYN).
std::string yaml_header(const char *type) {
  return std::string("--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data:  ELFDATA2LSB\n"
                     "  Type:  ") +
         type + "\n  Machine: EM_X86_64\n";
}

// Little-endian fields of a file's bytes, and the file offset of its first
// section of header type TYPE (0 when there is none).
uint64_t get_le(const std::vector<uint8_t> &b, uint64_t at, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; i++)
    v |= uint64_t(b.at(at + i)) << (8 * i);
  return v;
}
void put_le(std::vector<uint8_t> &b, uint64_t at, unsigned n, uint64_t v) {
  for (unsigned i = 0; i < n; i++)
    b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t section_of_type(const std::vector<uint8_t> &b, uint32_t type) {
  uint64_t shoff = get_le(b, 0x28, 8), shnum = get_le(b, 0x3c, 2);
  for (uint64_t i = 0; i < shnum; i++)
    if (get_le(b, shoff + 64 * i + 4, 4) == type)
      return get_le(b, shoff + 64 * i + 0x18, 8);
  return 0;
}

// The libraries llvm-readelf names in FILE's DT_NEEDED entries, or, with
// TAG, its run paths.
std::vector<std::string> readelf_names(const std::string &file, const char *tag = "Shared library: [") {
  std::vector<std::string> v;
  size_t n = strlen(tag);
  for (const std::string &line : xt::split_lines(xt::run("llvm-readelf -d " + xt::quote(file)).out)) {
    size_t at = line.find(tag);
    if (at != std::string::npos)
      v.push_back(line.substr(at + n, line.find(']', at) - at - n));
  }
  return v;
}

std::vector<std::string> names_of(needed_list *l) {
  std::vector<std::string> v;
  for (; l; l = l->next)
    v.push_back(l->name ? l->name : "(null)");
  return v;
}

// Some shared libraries of this machine: the C library, the maths library
// and the C++ library that clang++ links.
std::vector<std::string> system_libraries() {
  const lt::runtime &r = lt::find_runtime();
  std::vector<std::string> v = {r.crt + "/libc.so.6", r.crt + "/libm.so.6"};
  xt::RunResult cxx = xt::run("clang++ -print-file-name=libstdc++.so.6");
  std::string p = cxx.out.substr(0, cxx.out.find('\n'));
  if (cxx.status == 0 && p.find('/') != std::string::npos)
    v.push_back(p);
  return v;
}

// One library's DT_NEEDED names come back last first; the link's list
// holds every added library's names in the order read; the class a
// library is given is the class read back.
TEST(NeededLists, AnswerWhatLlvmReadelfReads) {
  ASSERT_TRUE(lt::find_runtime().ok);
  std::vector<std::string> libs = system_libraries();
  ASSERT_EQ(libs.size(), 3u);
  symbol_link l;
  ASSERT_TRUE(l.ok);
  std::vector<std::string> all;
  for (const std::string &lib : libs) {
    SCOPED_TRACE(lib);
    std::vector<std::string> want = readelf_names(lib);
    ASSERT_FALSE(want.empty());
    xt::File f(lib);
    ASSERT_TRUE(f);
    needed_list *nl = nullptr;
    ASSERT_TRUE(xol_elf_get_xol_needed_list(f.get(), &nl));
    std::vector<std::string> got = names_of(nl);
    std::reverse(got.begin(), got.end());
    EXPECT_EQ(got, want);
    // As needed and not needed: its symbols go again, its needs stay read.
    xol *d = l.add_file(lib, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(xol_elf_get_dyn_lib_class(d), 1);
    all.insert(all.end(), want.begin(), want.end());
  }
  EXPECT_EQ(names_of(xol_elf_get_needed_list(l.out, &l.info)), all);
  EXPECT_EQ(notices, (std::vector<unsigned long>{0, 1, 0, 1, 0, 1}));
  // Descriptors that are no ELF objects have no class.
  xt::File archive(lt::find_runtime().crt + "/libc.a", nullptr, xol_archive);
  ASSERT_TRUE(archive);
  EXPECT_EQ(xol_elf_get_dyn_lib_class(archive.get()), 0);
}

// A library's DT_RUNPATH, or its DT_RPATH without one, joins the link's
// run paths, as llvm-readelf reads them.
TEST(NeededLists, RunPathsOfTheLibraries) {
  symbol_link l;
  ASSERT_TRUE(l.ok);
  std::string obj = l.dir.file("r.o");
  ASSERT_TRUE(xt::compile("int r(void) { return 0; }\n", "r.c", "-c -fPIC", obj, l.dir));
  std::string a = l.dir.file("libra.so"), b = l.dir.file("librb.so");
  ASSERT_EQ(xt::run("ld.lld -shared -rpath /opt/one:/opt/two -o " + a + " " + obj).status, 0);
  ASSERT_EQ(xt::run("ld.lld -shared --disable-new-dtags -rpath /opt/three -o " + b + " " + obj)
                .status,
            0);
  std::vector<std::string> want = readelf_names(a, "Library runpath: [");
  std::vector<std::string> rpath = readelf_names(b, "Library rpath: [");
  ASSERT_EQ(want.size(), 1u);
  ASSERT_EQ(rpath.size(), 1u);
  want.insert(want.end(), rpath.begin(), rpath.end());
  ASSERT_TRUE(l.add_file(a));
  ASSERT_TRUE(l.add_file(b));
  EXPECT_EQ(names_of(xol_elf_get_runpath_list(l.out, &l.info)), want);
}

// An as-needed library that only satisfies a weak reference is withdrawn:
// the entry is as before, the library's names are gone from the table, its
// symbol-hash array with them, and the link editor hears "as needed" then
// "not needed"; a strong reference makes the next one needed.
TEST(AsNeeded, UnneededLibraryIsWithdrawnCompletely) {
  symbol_link l;
  ASSERT_TRUE(l.ok);
  std::string lib_o = l.dir.file("lib.o");
  ASSERT_TRUE(xt::compile("int weakly(void) { return 1; }\nint strongly(void) { return 2; }\n"
                          "int lib_only_data = 3;\n",
                          "lib.c", "-c -fPIC", lib_o, l.dir));
  std::string lib = l.dir.file("libn.so");
  ASSERT_EQ(xt::run("ld.lld -shared -soname libn.so -o " + lib + " " + lib_o).status, 0);
  ASSERT_TRUE(l.add_source("w.c", "int weakly(void) __attribute__((weak));\n"
                                  "int f(void) { return weakly ? weakly() : 0; }\n"));
  elf_link_entry *h = l.entry("weakly");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->root.kind, link_hash_weak_undefined);
  uint64_t dynsyms = l.table()->dynsym_count;
  uint32_t entries = l.info.link_table->table.entry_count;
  xol *d = l.add_file(lib, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(notices, (std::vector<unsigned long>{0, 1}));
  EXPECT_EQ(xol_elf_get_dyn_lib_class(d), 1);
  EXPECT_EQ(l.entry("weakly"), h);
  EXPECT_EQ(h->root.kind, link_hash_weak_undefined);
  EXPECT_FALSE(h->defined_dynamic);
  EXPECT_EQ(l.entry("lib_only_data"), nullptr);
  EXPECT_EQ(l.info.link_table->table.entry_count, entries);
  EXPECT_EQ(l.table()->dynsym_count, dynsyms);
  EXPECT_EQ(elf_private(d)->global_symbol_entries, nullptr);
  EXPECT_EQ(l.table()->loaded_libraries, nullptr);

  // A strong reference: the same library is needed.
  notices.clear();
  ASSERT_TRUE(l.add_source("s.c", "int strongly(void);\nint g(void) { return strongly(); }\n"));
  xol *e = l.add_file(lib, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(notices, (std::vector<unsigned long>{0, 2}));
  EXPECT_EQ(xol_elf_get_dyn_lib_class(e), 0);
  ASSERT_TRUE(l.entry("strongly"));
  EXPECT_TRUE(l.entry("strongly")->defined_dynamic);
  ASSERT_TRUE(l.table()->loaded_libraries);
  EXPECT_EQ(l.table()->loaded_libraries->d, e);
  // Its DT_NEEDED entry is added once.
  EXPECT_EQ(xol_elf_add_dt_needed_tag(e, &l.info), 0);
  EXPECT_EQ(xol_elf_add_dt_needed_tag(e, &l.info), 1);
}

// Every entry of the table in chain order, with its bytes; the non-IR
// reference marks, which a withdrawn library leaves as it set them, read 0.
struct table_dump {
  std::vector<const xol_hash_node *> order;
  std::vector<std::vector<unsigned char>> bytes;
  bool operator==(const table_dump &) const = default;
};

table_dump dump_table(xol_link_hash_table *t) {
  table_dump d;
  for (uint32_t i = 0; i < t->table.bucket_count; i++)
    for (xol_hash_node *n = t->table.buckets[i]; n; n = n->next) {
      elf_link_entry copy;
      memcpy(&copy, n, sizeof copy);
      copy.root.non_ir_ref_regular = 0;
      copy.root.non_ir_ref_dynamic = 0;
      const unsigned char *p = reinterpret_cast<const unsigned char *>(&copy);
      d.order.push_back(n);
      d.bytes.emplace_back(p, p + sizeof copy);
    }
  return d;
}

// A withdrawn library leaves every entry byte for byte and the chains in
// their order, although its names made the table rehash meanwhile, and
// also the entries it changed through an earlier library's indirect
// (versioned) entry and weak-alias ring.
TEST(AsNeeded, WithdrawnLibraryLeavesEveryEntryAsItWas) {
  symbol_link l;
  ASSERT_TRUE(l.ok);
  std::string a_o = l.dir.file("a.o"), a = l.dir.file("liba.so"), map = l.dir.file("a.map");
  ASSERT_TRUE(xt::compile("int s_data = 1;\n"
                          "extern int w_data __attribute__((weak, alias(\"s_data\")));\n"
                          "int vfun(void) { return 4; }\n",
                          "a.c", "-c -fPIC", a_o, l.dir));
  xt::write_file(map, "VER_1 { global: vfun; s_data; w_data; };\n");
  ASSERT_EQ(xt::run("ld.lld -shared -soname liba.so --version-script " + map + " -o " + a + " " +
                    a_o)
                .status,
            0);
  // More new names than the table's buckets take without growing.
  std::string b_src = "extern int w_data;\nint vfun(void);\n"
                      "int use(void) { return w_data + vfun(); }\n";
  for (int i = 0; i < 3200; i++)
    b_src += "int many_" + std::to_string(i) + "(void) { return " + std::to_string(i) + "; }\n";
  std::string b_o = l.dir.file("b.o"), b = l.dir.file("libb.so");
  ASSERT_TRUE(xt::compile(b_src, "b.c", "-c -fPIC", b_o, l.dir));
  ASSERT_EQ(xt::run("ld.lld -shared -soname libb.so -o " + b + " " + b_o).status, 0);

  // Old entries, so that rehashing relinks some of them.
  std::string m_src = "int weak_ref(void) __attribute__((weak));\n"
                      "int main(void) { return weak_ref ? weak_ref() : 0; }\n";
  for (int i = 0; i < 200; i++)
    m_src += "int old_" + std::to_string(i) + "(void) { return " + std::to_string(i) + "; }\n";
  ASSERT_TRUE(l.add_source("m.c", m_src));
  ASSERT_TRUE(l.add_file(a));
  elf_link_entry *w = l.entry("w_data"), *v = l.entry("vfun");
  ASSERT_TRUE(w && v);
  ASSERT_EQ(w->root.kind, link_hash_indirect);
  ASSERT_EQ(v->root.kind, link_hash_indirect);
  w = elf_follow_link(w);
  ASSERT_TRUE(w->weak_alias_flag);
  uint32_t buckets = l.info.link_table->table.bucket_count;
  table_dump before = dump_table(l.info.link_table);
  std::vector<std::string> walk_before;
  auto walk = [&] {
    std::vector<std::string> names;
    xol_link_hash_traverse(
        l.info.link_table,
        [](xol_link_entry *h, void *data) {
          static_cast<std::vector<std::string> *>(data)->push_back(h->root.key);
          return true;
        },
        &names);
    return names;
  };
  walk_before = walk();

  xol *d = l.add_file(b, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(xol_elf_get_dyn_lib_class(d), 1);
  EXPECT_EQ(notices, (std::vector<unsigned long>{0, 1}));
  EXPECT_EQ(l.info.link_table->table.bucket_count, buckets);
  EXPECT_EQ(l.entry("many_7"), nullptr);
  EXPECT_TRUE(dump_table(l.info.link_table) == before);
  EXPECT_EQ(walk(), walk_before);

  // The same library added plainly does grow the table and change both.
  ASSERT_TRUE(l.add_file(b, 0));
  EXPECT_GT(l.info.link_table->table.bucket_count, buckets);
  EXPECT_TRUE(l.entry("many_7"));
  EXPECT_TRUE(w->referenced_dynamic);
  EXPECT_TRUE(elf_follow_link(v)->referenced_dynamic);
}

// A withdrawn library whose few new names fit the table as it is leaves
// the chains and every entry as they were.
TEST(AsNeeded, WithdrawnLibraryWithoutRehashLeavesTheChains) {
  symbol_link l;
  ASSERT_TRUE(l.ok);
  std::string c_src = "int lonely(void) { return 1; }\n";
  for (int i = 0; i < 40; i++)
    c_src += "int few_" + std::to_string(i) + "(void) { return " + std::to_string(i) + "; }\n";
  std::string c_o = l.dir.file("c.o"), c = l.dir.file("libc_few.so");
  ASSERT_TRUE(xt::compile(c_src, "c.c", "-c -fPIC", c_o, l.dir));
  ASSERT_EQ(xt::run("ld.lld -shared -soname libc_few.so -o " + c + " " + c_o).status, 0);
  ASSERT_TRUE(l.add_source("m.c", "int main(void) { return 0; }\n"));
  uint32_t buckets = l.info.link_table->table.bucket_count;
  uint32_t entries = l.info.link_table->table.entry_count;
  table_dump before = dump_table(l.info.link_table);
  xol *d = l.add_file(c, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(xol_elf_get_dyn_lib_class(d), 1);
  EXPECT_EQ(l.info.link_table->table.bucket_count, buckets);
  EXPECT_EQ(l.info.link_table->table.entry_count, entries);
  EXPECT_EQ(l.entry("few_3"), nullptr);
  EXPECT_TRUE(dump_table(l.info.link_table) == before);
  // The names can be added again afterwards.
  ASSERT_TRUE(l.add_source("u.c", "int lonely(void);\nint g(void) { return lonely(); }\n"));
  ASSERT_TRUE(l.add_file(c, 1));
  ASSERT_TRUE(l.entry("lonely"));
  EXPECT_TRUE(l.entry("lonely")->defined_dynamic);
  EXPECT_TRUE(l.entry("few_3"));
}

// A library's weak data and its strong data at the same place become
// aliases, also when the library names the weak symbol twice; the link
// ends (the list of weak symbols cannot run in a circle).
TEST(WeakAliases, WeakDataFindsItsStrongDefinition) {
  symbol_link l;
  ASSERT_TRUE(l.ok);
  std::string yaml = yaml_header("ET_DYN") + R"(Sections:
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Address: 0x2000
    Size: 16
DynamicSymbols:
  - Name: environ_w
    Type: STT_OBJECT
    Section: .data
    Binding: STB_WEAK
    Value: 0x2000
    Size: 8
  - Name: environ_x
    Type: STT_OBJECT
    Section: .data
    Binding: STB_WEAK
    Value: 0x2000
    Size: 8
  - Name: __environ_s
    Type: STT_OBJECT
    Section: .data
    Binding: STB_GLOBAL
    Value: 0x2000
    Size: 8
  - Name: other_s
    Type: STT_OBJECT
    Section: .data
    Binding: STB_GLOBAL
    Value: 0x2008
    Size: 8
)";
  std::string lib = l.dir.file("libweak.so");
  ASSERT_TRUE(xt::yaml2obj(yaml, lib));
  // The second weak symbol takes the first one's name.
  std::vector<uint8_t> b = xt::read_bytes(lib);
  uint64_t dynsym = section_of_type(b, 11);   // SHT_DYNSYM
  ASSERT_NE(dynsym, 0u);
  put_le(b, dynsym + 48, 4, get_le(b, dynsym + 24, 4));
  xt::write_bytes(lib, b);
  ASSERT_NE(xt::run("llvm-readelf --dyn-syms " + lib + " | grep -c 'environ_w$'").out, "1\n");
  ASSERT_TRUE(l.add_source("u.c", "extern long environ_w; long f(void) { return environ_w; }\n"));
  ASSERT_TRUE(l.add_file(lib));
  elf_link_entry *w = l.entry("environ_w"), *s = l.entry("__environ_s");
  ASSERT_TRUE(w && s);
  EXPECT_TRUE(w->weak_alias_flag);
  EXPECT_EQ(w->alias_or_hash.alias, s);
  EXPECT_FALSE(s->weak_alias_flag);
  // The reference made the weak name dynamic, and so its alias.
  EXPECT_NE(w->dynamic_symbol_index, -1);
  EXPECT_NE(s->dynamic_symbol_index, -1);
  EXPECT_FALSE(l.entry("other_s")->weak_alias_flag);
}

// Two weak names of a library's data at one place are linked to their
// strong definition in the order the library lists them: a weak name made
// dynamic by a reference makes the definition dynamic, and so every weak
// name linked after it, whatever the entries' addresses.
TEST(WeakAliases, WeakNamesAreLinkedInTheLibrarysOrder) {
  struct row {
    const char *referred;
    bool first_dynamic, second_dynamic;
  };
  const row rows[] = {
      {"w_first", true, true},
      {"w_second", false, true},
  };
  for (const row &r : rows) {
    symbol_link l;
    ASSERT_TRUE(l.ok);
    std::string yaml = yaml_header("ET_DYN") + R"(Sections:
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Address: 0x2000
    Size: 16
DynamicSymbols:
  - Name: w_first
    Type: STT_OBJECT
    Section: .data
    Binding: STB_WEAK
    Value: 0x2000
    Size: 8
  - Name: w_second
    Type: STT_OBJECT
    Section: .data
    Binding: STB_WEAK
    Value: 0x2000
    Size: 8
  - Name: s_strong
    Type: STT_OBJECT
    Section: .data
    Binding: STB_GLOBAL
    Value: 0x2000
    Size: 8
)";
    std::string lib = l.dir.file("libtwo.so");
    ASSERT_TRUE(xt::yaml2obj(yaml, lib));
    ASSERT_TRUE(l.add_source("u.c", std::string("extern long ") + r.referred +
                                        "; long f(void) { return " + r.referred + "; }\n"));
    ASSERT_TRUE(l.add_file(lib));
    elf_link_entry *a = l.entry("w_first"), *b = l.entry("w_second"), *s = l.entry("s_strong");
    ASSERT_TRUE(a && b && s) << r.referred;
    EXPECT_TRUE(a->weak_alias_flag) << r.referred;
    EXPECT_TRUE(b->weak_alias_flag) << r.referred;
    EXPECT_NE(s->dynamic_symbol_index, -1) << r.referred;
    EXPECT_EQ(a->dynamic_symbol_index != -1, r.first_dynamic) << r.referred;
    EXPECT_EQ(b->dynamic_symbol_index != -1, r.second_dynamic) << r.referred;
    // One circle: the strong definition and both weak names.
    std::set<elf_link_entry *> circle;
    elf_link_entry *e = s;
    for (int i = 0; i < 4 && e && circle.insert(e).second; i++)
      e = e->alias_or_hash.alias;
    EXPECT_EQ(circle.size(), 3u) << r.referred;
    EXPECT_EQ(e, s) << r.referred;
  }
}

// The archive map: an archive without an index fails when it has members
// and adds nothing when it has none; a member is loaded for a common
// symbol only when it defines the name as data.
// Members that only later passes over the map need: each member needs the
// one before it in the archive, the object the last, so every pass loads
// one more (each name looked up again in the pass after), a long name
// among them.
TEST(ArchivePass, EveryPassFindsTheMembersThePassBeforeLeftNeeded) {
  symbol_link l;
  ASSERT_TRUE(l.ok);
  const std::vector<std::string> names = {
      "first_of_the_chain", "second_of_the_chain",
      "third_of_the_chain_with_a_name_long_enough_to_take_many_rounds_of_the_hash",
      "fourth_of_the_chain"};
  std::string members;
  for (size_t i = 0; i < names.size(); i++) {
    std::string text = i == 0 ? "" : "int " + names[i - 1] + "(void);\n";
    text += "int " + names[i] + "(void) { return " +
            (i == 0 ? std::string("1") : names[i - 1] + "() + 1") + "; }\n";
    std::string obj = l.dir.file("m" + std::to_string(i) + ".o");
    ASSERT_TRUE(xt::compile(text, "m" + std::to_string(i) + ".c", "-c", obj, l.dir));
    members += " " + obj;
  }
  std::string lib = l.dir.file("libchain.a");
  ASSERT_EQ(xt::run("llvm-ar rcs " + lib + members).status, 0);
  ASSERT_TRUE(l.add_source("use.c", "int " + names.back() + "(void);\n"
                                    "int use(void) { return " + names.back() + "(); }\n"));
  ASSERT_TRUE(l.add_file(lib));
  for (const std::string &n : names) {
    elf_link_entry *h = l.entry(n.c_str());
    ASSERT_TRUE(h) << n;
    EXPECT_EQ(h->root.kind, link_hash_defined) << n;
  }
  expect_entries_where_their_names_hash(l.info.link_table);
}

TEST(ArchivePass, IndexesAndCommons) {
  symbol_link l;
  ASSERT_TRUE(l.ok);
  std::string data = l.dir.file("data.o"), code = l.dir.file("code.o");
  ASSERT_TRUE(xt::compile("int common_data = 5;\n", "data.c", "-c", data, l.dir));
  ASSERT_TRUE(xt::compile("int common_code(void) { return 6; }\n", "code.c", "-c", code, l.dir));
  std::string indexed = l.dir.file("libi.a"), plain = l.dir.file("libp.a");
  std::string empty = l.dir.file("libe.a");
  ASSERT_EQ(xt::run("llvm-ar rcs " + indexed + " " + data + " " + code).status, 0);
  ASSERT_EQ(xt::run("llvm-ar rcS " + plain + " " + data).status, 0);
  xt::write_file(empty, "!<arch>\n");
  ASSERT_TRUE(l.add_source("c.c", "int common_data; int common_code;\n"
                                  "int use(void) { return common_data + common_code; }\n",
                           "-fcommon"));
  bool added = true;
  l.add_file(plain, 0, &added);
  EXPECT_FALSE(added);
  EXPECT_EQ(xol_get_error(), xol_error_no_armap);
  l.add_file(empty, 0, &added);
  EXPECT_TRUE(added);
  ASSERT_TRUE(l.add_file(indexed));
  ASSERT_TRUE(l.entry("common_data") && l.entry("common_code"));
  EXPECT_EQ(l.entry("common_data")->root.kind, link_hash_defined);
  EXPECT_EQ(l.entry("common_code")->root.kind, link_hash_common);
}

// A map name@@ver is found through name@ver, or through name, when the
// link has no entry of the map's name.
TEST(ArchivePass, VersionedMapNames) {
  symbol_link l;
  ASSERT_TRUE(l.ok);
  ASSERT_TRUE(l.add_source("v.s", "  .text\n  .globl f\nf:\n  call hidden_v@PLT\n  call plain@PLT\n"
                                  "  .symver hidden_v, hv@V1\n"));
  xol *in = l.inputs[0];
  EXPECT_EQ(_xol_elf_archive_symbol_lookup(in, &l.info, "hv@@V1"), l.entry("hv@V1"));
  EXPECT_EQ(_xol_elf_archive_symbol_lookup(in, &l.info, "plain@@V9"), l.entry("plain"));
  EXPECT_EQ(_xol_elf_archive_symbol_lookup(in, &l.info, "plain@V9"), nullptr);
  EXPECT_EQ(_xol_elf_archive_symbol_lookup(in, &l.info, "absent@@V1"), nullptr);
}

version_pattern *match_exact(version_pattern_set *set, version_pattern *prev, const char *name) {
  for (version_pattern *p = prev ? prev->next : set->list; p; p = p->next)
    if (strcmp(p->text, name) == 0)
      return p;
  return nullptr;
}

// The script's exact names are looked up with the target's leading
// character and both version separators (BPF names take '_'): a name that
// a definition gives with its version (_sym@@VERSION) is no undefined
// version, one that nothing defines is.
TEST(LinkVersions, ExactNamesOfATargetWithALeadingCharacter) {
  symbol_link l(XOL_OUTPUT_PDE, "elf64-bpfle");
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(l.out->target->leading_char, '_');
  std::string obj = l.dir.file("bp.o");
  ASSERT_TRUE(xt::yaml2obj(R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_BPF
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 8
Symbols:
  - Name: '_sym@@VERSION_WITH_A_LONG_NAME'
    Section: .text
    Binding: STB_GLOBAL
)",
                           obj));
  ASSERT_TRUE(l.add_file(obj));
  version_pattern absent{nullptr, "absent", 1, 0, 0};
  version_pattern sym{&absent, "sym", 1, 0, 0};
  version_node node{};
  node.name = "VERSION_WITH_A_LONG_NAME";
  node.version_number = 1;
  node.globals.list = &sym;
  node.name_offset = ~0u;
  node.match = match_exact;
  l.info.version_script = &node;
  xt::Messages m;
  EXPECT_FALSE(elflink::assign_symbol_versions(l.out, &l.info));
  EXPECT_TRUE(sym.versioned_name);
  EXPECT_FALSE(absent.versioned_name);
  EXPECT_TRUE(m.saw("absent: undefined version: VERSION_WITH_A_LONG_NAME")) << m.text();
  EXPECT_FALSE(m.saw("sym: undefined version")) << m.text();
}

// Every entry of TABLE lies in the bucket of its name's hash, and that
// hash is its name's: the names whose hashes the adding carried over from
// others (versioned names) are found again by a fresh lookup.
void expect_entries_where_their_names_hash(xol_link_hash_table *table) {
  xol_hash_table *t = &table->table;
  size_t seen = 0;
  for (uint32_t i = 0; i < t->bucket_count; i++)
    for (xol_hash_node *e = t->buckets[i]; e; e = e->next, seen++) {
      ASSERT_EQ(e->hash, xol_hash_hash(e->key, nullptr)) << e->key;
      ASSERT_EQ(e->hash % t->bucket_count, i) << e->key;
      ASSERT_EQ(xol_hash_lookup(t, e->key, false, false), e) << e->key;
    }
  EXPECT_EQ(seen, t->entry_count);
}

// A library's versioned definitions (name@@ver, name@ver) and an object's
// name@@ver make the names with and without their versions; the system's
// libraries bring thousands of them, with names long and short.
TEST(LinkVersions, VersionedNamesLieWhereTheirHashesSay) {
  ASSERT_TRUE(lt::find_runtime().ok);
  symbol_link l(XOL_OUTPUT_PIE);
  ASSERT_TRUE(l.ok);
  std::string lib_o = l.dir.file("vl.o"), lib = l.dir.file("libvl.so");
  ASSERT_TRUE(xt::compile("int foo_v1(void) { return 1; }\n"
                          "int foo_v2(void) { return 2; }\n"
                          "int a_rather_long_function_name_with_a_version_v3(void) { return 3; }\n"
                          "__asm__(\".symver foo_v1, foo@V1\");\n"
                          "__asm__(\".symver foo_v2, foo@@V2\");\n"
                          "__asm__(\".symver a_rather_long_function_name_with_a_version_v3, "
                          "a_rather_long_function_name_with_a_version@@V2\");\n",
                          "vl.c", "-c -fPIC", lib_o, l.dir));
  xt::write_file(l.dir.file("vl.map"), "V1 { global: foo; local: *; }; V2 { global: foo; "
                                       "a_rather_long_function_name_with_a_version; } V1;\n");
  ASSERT_EQ(xt::run("ld.lld -shared -soname libvl.so --version-script " + l.dir.file("vl.map") +
                    " -o " + lib + " " + lib_o)
                .status,
            0);
  ASSERT_TRUE(l.add_source("obj.c", "int bar_impl(void) { return 4; }\n"
                                  "__asm__(\".symver bar_impl, bar@@VB\");\n"
                                  "int foo(void);\nint use(void) { return foo(); }\n"));
  ASSERT_TRUE(l.add_file(lib));
  for (const std::string &sys : system_libraries())
    ASSERT_TRUE(l.add_file(sys)) << sys;
  for (const char *name : {"foo", "foo@@V2", "foo@V2", "foo@V1", "bar", "bar@@VB", "bar@VB",
                           "a_rather_long_function_name_with_a_version",
                           "a_rather_long_function_name_with_a_version@@V2",
                           "a_rather_long_function_name_with_a_version@V2"})
    EXPECT_TRUE(l.entry(name)) << name;
  EXPECT_GT(l.info.link_table->table.entry_count, 5000u);
  expect_entries_where_their_names_hash(l.info.link_table);
}

// A .dynsym entry cannot name a section from 0xff00 on (it has no
// extended-index table): the entry is refused as nonrepresentable.
TEST(OutputSymbols, DynamicSymbolsOfTooManySections) {
  symbol_link l;
  ASSERT_TRUE(l.ok);
  xt::Messages m;
  for (uint32_t shndx : {1u, 0xfeffu, SHN_HOST_ABS, SHN_HOST_COMMON}) {
    elf_host_sym sym{};
    sym.shndx = shndx;
    EXPECT_TRUE(check_dynsym(l.out, &sym)) << shndx;
  }
  for (uint32_t shndx : {0xff00u, 0xfff1u, 0x10000u, SHN_HOST_BAD}) {
    elf_host_sym sym{};
    sym.shndx = shndx;
    xol_set_error(xol_error_no_error);
    EXPECT_FALSE(check_dynsym(l.out, &sym)) << shndx;
    EXPECT_EQ(xol_get_error(), xol_error_nonrepresentable_section);
  }
  EXPECT_TRUE(m.saw(": too many sections: ")) << m.text();
  EXPECT_TRUE(m.saw(" (>= 65280)")) << m.text();
}

// An object that a plugin stands for adds its symbols otherwise than an
// ordinary object: it neither defines nor refers to them as a regular
// input does, its common symbols go to a section that the output leaves
// out, and its type for the name of a thread-local definition is not
// checked.
TEST(SymbolMerges, PluginInputsAreNotOrdinaryObjects) {
  struct input_case {
    uint32_t file_flags;
    bool regular;
  };
  for (input_case c : {input_case{0, true}, input_case{XF_PLUGIN, false}}) {
    SCOPED_TRACE(c.regular ? "ordinary input" : "plugin input");
    symbol_link l;
    ASSERT_TRUE(l.ok);
    ASSERT_TRUE(l.add_source("tls.s", ".section .tbss,\"awT\",@nobits\n"
                                      ".globl tvar\n.type tvar,@tls_object\n"
                                      ".size tvar,4\ntvar:\n.zero 4\n"));
    std::string uses = l.dir.file("uses.o"), typed = l.dir.file("typed.o");
    ASSERT_TRUE(xt::compile(".text\n.globl def\n.type def,@function\ndef:\n  call use\n"
                            "  ret\n.weak wuse\n  call wuse\n.comm com,8,8\n",
                            "uses.s", "-c", uses, l.dir));
    ASSERT_TRUE(xt::compile(".text\n  movq tvar(%rip), %rax\n.type tvar,@object\n", "typed.s",
                            "-c", typed, l.dir));
    xt::Messages m;
    bool added = false;
    xol *in = l.add_file(uses, 0, &added, c.file_flags);
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(added) << m.text();
    elf_link_entry *def = l.entry("def"), *use = l.entry("use"), *wuse = l.entry("wuse");
    ASSERT_TRUE(def && use && wuse);
    EXPECT_EQ(def->root.kind, link_hash_defined);
    EXPECT_EQ(def->defined_regular, c.regular);
    EXPECT_EQ(use->root.kind, link_hash_undefined);
    EXPECT_EQ(use->referenced_regular, c.regular);
    EXPECT_EQ(use->referenced_regular_strong, c.regular);
    EXPECT_EQ(wuse->root.kind, link_hash_weak_undefined);
    EXPECT_EQ(wuse->referenced_regular, c.regular);
    EXPECT_FALSE(wuse->referenced_regular_strong);
    elf_link_entry *com = l.entry("com");
    ASSERT_NE(com, nullptr);
    ASSERT_EQ(com->root.kind, link_hash_common);
    asection *own = xol_get_section_by_name(in, "COMMON");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(com->root.u.c.p->section, own);
    EXPECT_EQ((own->flags & SF_EXCLUDE) != 0, !c.regular);

    ASSERT_NE(l.add_file(typed, 0, &added, c.file_flags), nullptr);
    EXPECT_EQ(added, !c.regular);
    EXPECT_EQ(m.saw("tvar: TLS definition in "), c.regular) << m.text();
  }
}

// A link that exports its data makes the data and common symbols of its
// inputs dynamic-list members (so they are preemptible), not functions;
// a link that does not marks none.
TEST(SymbolMerges, DataExportMarksDataSymbols) {
  for (bool export_data : {false, true}) {
    SCOPED_TRACE(export_data ? "data exported" : "no data exported");
    symbol_link l(XOL_OUTPUT_PIE);
    ASSERT_TRUE(l.ok);
    l.info.dynamic_data_export = export_data;
    ASSERT_TRUE(l.add_source("d.s", ".data\n.globl var\n.type var,@object\n.size var,8\n"
                                    "var:\n.quad 0\n.text\n.globl fun\n.type fun,@function\n"
                                    "fun:\n  ret\n.comm com,8,8\n"));
    for (const char *name : {"var", "com", "fun"}) {
      elf_link_entry *h = l.entry(name);
      ASSERT_NE(h, nullptr) << name;
      EXPECT_EQ(h->dynamic_list_member, export_data && strcmp(name, "fun") != 0) << name;
    }
  }
}

// The symbol writer leaves out a global defined by an input that a plugin
// stands for, and writes the same global of an ordinary input, whether
// or not that input's flag is set only after its symbols were added.
TEST(OutputSymbols, GlobalsOfPluginInputsAreLeftOut) {
  struct input_case {
    bool plugin;
    bool expect_written;
  };
  for (input_case c : {input_case{false, true}, input_case{true, false}}) {
    SCOPED_TRACE(c.plugin ? "plugin input" : "ordinary input");
    symbol_link l;
    ASSERT_TRUE(l.ok);
    xol *in = l.add_source("p.s", ".text\n.globl plugin_def\nplugin_def:\n  ret\n");
    ASSERT_NE(in, nullptr);
    if (c.plugin)
      in->file_flags |= XF_PLUGIN;
    // One output .text, numbered 1, that the input's .text goes to.
    asection *osec = xol_make_section_with_flags(l.out, ".text", SF_ALLOC | SF_CODE | SF_HAS_CONTENTS);
    ASSERT_NE(osec, nullptr);
    elf_section_private(osec)->elf_index = 1;
    elf_private(l.out)->symtab_index = 2;
    asection *isec = xol_get_section_by_name(in, ".text");
    ASSERT_NE(isec, nullptr);
    isec->out_section = osec;
    isec->out_offset = 0;
    elf_link_entry *h = l.entry("plugin_def");
    ASSERT_NE(h, nullptr);

    elf_final_link_state fl{};
    fl.info = &l.info;
    fl.output = l.out;
    fl.strtab = _xol_elf_strtab_init();
    ASSERT_NE(fl.strtab, nullptr);
    elf_link_note_plugin_inputs(&fl);
    EXPECT_EQ(fl.plugin_inputs, c.plugin);
    extsym_pass pass{false, false, false, &fl};
    unsigned before = l.out->symbol_count;
    EXPECT_TRUE(elf_link_output_extsym(h, &pass));
    EXPECT_FALSE(pass.failed);
    EXPECT_EQ(l.out->symbol_count - before, c.expect_written ? 1u : 0u);
    EXPECT_EQ(h->output_symbol_index >= 0, c.expect_written) << h->output_symbol_index;
    elf_final_link_free(l.out, &fl);
    // The output is closed without the symbols of a final link.
    l.out->symbol_count = 0;
    elf_private(l.out)->symtab_index = 0;
  }
}

// A damaged symbol table of an object: a local symbol among the globals
// fails adding with its message.
TEST(DamagedSymbols, LocalSymbolAmongTheGlobals) {
  symbol_link l;
  ASSERT_TRUE(l.ok);
  std::string obj = l.dir.file("bad.o");
  ASSERT_TRUE(xt::yaml2obj(yaml_header("ET_REL") + R"(Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 4
  - Name: .symtab
    Type: SHT_SYMTAB
    Link: .strtab
    Info: 2
  - Name: .strtab
    Type: SHT_STRTAB
Symbols:
  - Name: a
    Section: .text
  - Name: b
    Section: .text
    Binding: STB_LOCAL
)",
                           obj));
  xt::Messages m;
  bool added = true;
  l.add_file(obj, 0, &added);
  EXPECT_FALSE(added);
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_TRUE(m.saw(".symtab local symbol at index 2 (>= sh_info of 2)")) << m.text();
}

// A shared library with an undefined needs_v and a defined defined_here,
// version entries ENTRIES and the version needs of NEEDS libraries (libx.so
// needs V1 as version 2, liby.so V9 as version 3).
std::string versioned_library_yaml(const char *entries, unsigned needs) {
  std::string y = yaml_header("ET_DYN") + R"(Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Address: 0x1000
    Size: 16
  - Name: .gnu.version
    Type: SHT_GNU_versym
    Flags: [ SHF_ALLOC ]
    Link: .dynsym
    Entries: )" + std::string(entries) + R"(
  - Name: .gnu.version_r
    Type: SHT_GNU_verneed
    AddressAlign: 4
    Flags: [ SHF_ALLOC ]
    Link: .dynstr
    Info: )" + std::to_string(needs) + R"(
    Dependencies:
      - Version: 1
        File: libx.so
        Entries:
          - { Name: V1, Hash: 0, Flags: 0, Other: 2 }
)";
  if (needs > 1)
    y += R"(      - Version: 1
        File: liby.so
        Entries:
          - { Name: V9, Hash: 0, Flags: 0, Other: 3 }
)";
  return y + R"(DynamicSymbols:
  - Name: needs_v
    Binding: STB_GLOBAL
  - Name: defined_here
    Type: STT_FUNC
    Section: .text
    Binding: STB_GLOBAL
    Value: 0x1000
)";
}

// Version tables of a shared library that its symbols do not fit: a
// version index no needed version has, one past the definitions, and a
// table shorter than the symbols; each fails adding with its message.
TEST(DamagedSymbols, LibraryVersionsThatDoNotFit) {
  struct row {
    const char *title;
    const char *entries;   // of .gnu.version
    const char *message;
  };
  const row rows[] = {
      {"needed version not in .gnu.version_r", "[ 0, 5, 1 ]",
       "needs_v: invalid needed version 5"},
      {"definition past the definitions", "[ 0, 2, 7 ]", "defined_here: invalid version 7 (max 0)"},
      {"table shorter than .dynsym", "[ 0, 2 ]", "not enough version information"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.title);
    symbol_link l;
    ASSERT_TRUE(l.ok);
    std::string yaml = versioned_library_yaml(r.entries, 1);
    std::string lib = l.dir.file("libbad.so");
    ASSERT_TRUE(xt::yaml2obj(yaml, lib));
    xt::Messages m;
    bool added = true;
    l.add_file(lib, 0, &added);
    EXPECT_FALSE(added);
    EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    EXPECT_NE(m.text().find(r.message), std::string::npos) << m.text();
  }
}

// A chain of version needs that runs back to its start, or past its
// section, fails adding the library with the reader's message.
TEST(DamagedSymbols, VersionNeedChainsThatDoNotEnd) {
  std::string yaml = versioned_library_yaml("[ 0, 2, 1 ]", 2);
  for (bool loops : {true, false}) {
    SCOPED_TRACE(loops ? "back to its start" : "past its section");
    symbol_link l;
    ASSERT_TRUE(l.ok);
    std::string lib = l.dir.file("libvn.so");
    ASSERT_TRUE(xt::yaml2obj(yaml, lib));
    std::vector<uint8_t> b = xt::read_bytes(lib);
    uint64_t verneed = section_of_type(b, 0x6ffffffe);   // SHT_GNU_verneed
    ASSERT_NE(verneed, 0u);
    uint64_t next = get_le(b, verneed + 12, 4);
    if (loops)
      put_le(b, verneed + next + 12, 4, static_cast<uint32_t>(-static_cast<int64_t>(next)));
    else
      put_le(b, verneed + 12, 4, 0x7ffffff0u);
    xt::write_bytes(lib, b);
    xt::Messages m;
    bool added = true;
    l.add_file(lib, 0, &added);
    EXPECT_FALSE(added);
    EXPECT_NE(m.text().find(".gnu.version_r invalid entry"), std::string::npos) << m.text();
  }
}

}  // namespace
