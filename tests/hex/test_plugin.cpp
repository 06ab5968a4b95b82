// The plugin target, driven with test plugins built from
// tests/fixtures/plugin/test-plugin.c: they claim files of a small text
// format ("#xplg ID" on the first line) and report the symbols listed in it.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "common/testutil.h"
#include "hex/hex-internal.h"
#include "hex/hex_util.h"
#include "xol.h"

#include <gtest/gtest.h>

namespace {

// Builds the test plugin in one variant, once per source text, into the
// build tree (built under a temporary name and renamed, so that parallel
// test processes never see half a file).
std::string plugin_variant(const std::string &id, const std::string &mode = "") {
  static const std::string src = xt::read_file(xt::source_path("tests/fixtures/plugin/test-plugin.c"));
  std::string flags = "-shared -fPIC -O0 -fuse-ld=lld -DPLUGIN_ID='\"" + id + "\"'";
  if (!mode.empty())
    flags += " -D" + mode;
  std::string key = std::to_string(std::hash<std::string>{}(src + flags));
  std::string dir = std::string(XOL_BINARY_DIR) + "/test-plugins";
  mkdir(dir.c_str(), 0755);
  std::string out = dir + "/" + id + (mode.empty() ? "" : "-" + mode) + "-" + key + ".so";
  struct stat st;
  if (stat(out.c_str(), &st) == 0)
    return out;
  std::string tmp = out + "." + std::to_string(getpid());
  std::string cmd = "clang " + flags + " " + xt::quote(xt::source_path("tests/fixtures/plugin/test-plugin.c")) +
                    " -o " + xt::quote(tmp);
  if (xt::run(cmd).status != 0 || rename(tmp.c_str(), out.c_str()) != 0)
    return "";
  return out;
}

uint64_t fnv1a(const std::string &s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s)
    h = (h ^ c) * 1099511628211ull;
  return h;
}

// A prefix with bin/tool and the two plugin directories, a log the plugins
// write to, and the library's plugin state reset around each test.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _xol_plugin_forget_state();
    log_path = tmp.file("plugin.log");
    setenv("XPLG_LOG", log_path.c_str(), 1);
    mkdir(tmp.file("bin").c_str(), 0755);
    mkdir(tmp.file("lib64").c_str(), 0755);
    mkdir(tmp.file("lib").c_str(), 0755);
    mkdir(dir64().c_str(), 0755);
    mkdir(dirlib().c_str(), 0755);
    tool = tmp.file("bin/tool");
    xt::write_file(tool, "");
    chmod(tool.c_str(), 0755);
  }
  void TearDown() override {
    _xol_plugin_forget_state();
    unsetenv("XPLG_LOG");
  }

  std::string dir64() const { return tmp.file("lib64/xol-plugins"); }
  std::string dirlib() const { return tmp.file("lib/xol-plugins"); }

  // Installs a plugin variant as DIR/NAME.
  void install(const std::string &dir, const std::string &name, const std::string &id,
               const std::string &mode = "") {
    std::string so = plugin_variant(id, mode);
    ASSERT_FALSE(so.empty()) << "clang could not build the test plugin";
    ASSERT_EQ(xt::run("cp " + xt::quote(so) + " " + xt::quote(dir + "/" + name)).status, 0);
  }

  std::string magic(const std::string &name, const std::string &text) {
    std::string p = tmp.file(name);
    xt::write_file(p, text);
    return p;
  }

  std::vector<std::string> log() const {
    struct stat st;
    if (stat(log_path.c_str(), &st) != 0)
      return {};
    return xt::split_lines(xt::read_file(log_path));
  }
  std::vector<std::string> log_with(const std::string &prefix) const {
    std::vector<std::string> v;
    for (auto &l : log())
      if (l.rfind(prefix, 0) == 0)
        v.push_back(l);
    return v;
  }
  void clear_log() { unlink(log_path.c_str()); }

  // Opens PATH with the target defaulted and recognises it as an object.
  xol *recognise(const std::string &path, const char *target = nullptr) {
    xol *d = xol_openr(path.c_str(), target);
    EXPECT_NE(d, nullptr);
    if (d && !xol_check_format(d, xol_object)) {
      xol_close(d);
      return nullptr;
    }
    return d;
  }

  xt::TempDir tmp;
  std::string log_path;
  std::string tool;
};

struct SymbolWant {
  const char *name;
  uint32_t flags;
  asection *section;
};

void expect_symbols(xol *d, const std::vector<SymbolWant> &want) {
  long bound = d->target->symtab_size(d);
  ASSERT_EQ(bound, static_cast<long>((want.size() + 1) * sizeof(asymbol *)));
  std::vector<asymbol *> syms(want.size() + 1, reinterpret_cast<asymbol *>(0x1));
  ASSERT_EQ(d->target->read_symtab(d, syms.data()), static_cast<long>(want.size()));
  EXPECT_EQ(syms[want.size()], nullptr) << "the symbol array ends in a null";
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(want[i].name);
    EXPECT_STREQ(syms[i]->name, want[i].name);
    EXPECT_EQ(syms[i]->flags, want[i].flags);
    EXPECT_EQ(syms[i]->section, want[i].section);
    EXPECT_EQ(syms[i]->value, 0u);
    EXPECT_EQ(syms[i]->owner, d);
  }
}

const std::string kAllKinds =
    "sym 0 0 0 text_fn\n"
    "sym 1 1 0 weak_fn\n"
    "sym 0 2 0 data_var\n"
    "sym 0 2 1 bss_var\n"
    "sym 1 2 0 weak_data\n"
    "sym 2 0 0 needed\n"
    "sym 3 0 0 maybe_needed\n"
    "sym 4 0 0 shared_common\n";

const std::vector<SymbolWant> kAllKindsV2 = {
    {"text_fn", SYF_GLOBAL, &plugin_text_section},
    {"weak_fn", SYF_GLOBAL | SYF_WEAK, &plugin_text_section},
    {"data_var", SYF_GLOBAL, &plugin_data_section},
    {"bss_var", SYF_GLOBAL, &plugin_bss_section},
    {"weak_data", SYF_GLOBAL | SYF_WEAK, &plugin_data_section},
    {"needed", SYF_GLOBAL, xol_und_section_ptr},
    {"maybe_needed", SYF_GLOBAL | SYF_WEAK, xol_und_section_ptr},
    {"shared_common", SYF_GLOBAL, &plugin_common_section},
};

// The plugin keeps its records in static data and its names on the heap,
// which it scribbles over and frees before the hook returns, and the
// library unloads it before recognition returns: the symbols read here
// come from the library's own copy.
TEST_F(PluginTest, ClaimedFileIsRecognisedAsPluginWithItsSymbols) {
  install(dir64(), "a.so", "A");
  xol_plugin_set_program_name(tool.c_str());
  std::string f = magic("one.xplg", "#xplg A\n" + kAllKinds);

  testing::internal::CaptureStdout();
  xol *d = recognise(f);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->target, &plugin_vec);
  EXPECT_STREQ(d->target->target_name, "plugin");
  EXPECT_TRUE(xol_plugin_target_p(d->target));
  EXPECT_FALSE(xol_plugin_target_p(&elf64_le_vec));
  EXPECT_EQ(d->plugin_state, 1u);
  EXPECT_TRUE(d->file_flags & XF_HAS_SYMBOLS);
  EXPECT_EQ(d->section_count, 0u);
  EXPECT_TRUE(xol_plugin_specified_p());
  EXPECT_EQ(out, "xol plugin: A claims " + f + "\n");
  expect_symbols(d, kAllKindsV2);

  // The placeholders: one per kind, each its own output section.
  for (asection *s : {&plugin_text_section, &plugin_data_section, &plugin_bss_section,
                      &plugin_common_section}) {
    EXPECT_STREQ(s->name, "plug");
    EXPECT_EQ(s->out_section, s);
    EXPECT_EQ(s->owner, nullptr);
    EXPECT_EQ(s->size, 0u);
  }
  EXPECT_EQ(plugin_text_section.flags, SF_ALLOC | SF_LOAD | SF_CODE | SF_HAS_CONTENTS);
  EXPECT_EQ(plugin_data_section.flags, SF_ALLOC | SF_LOAD | SF_DATA | SF_HAS_CONTENTS);
  EXPECT_EQ(plugin_bss_section.flags, SF_ALLOC);
  EXPECT_EQ(plugin_common_section.flags, SF_IS_COMMON);

  // The symbol summary is the core's.
  std::vector<asymbol *> syms(9);
  d->target->read_symtab(d, syms.data());
  xol_symbol_summary info{};
  d->target->symbol_summary(d, syms[5], &info);
  EXPECT_EQ(info.type, 'U');
  xol_close(d);
}

// With add-symbols version 1 every defined symbol is placed with the code.
TEST_F(PluginTest, VersionOneSymbolsAreAllText) {
  install(dir64(), "v1.so", "A", "MODE_V1");
  xol_plugin_set_program_name(tool.c_str());
  xol *d = recognise(magic("one.xplg", "#xplg A\nsym 0 2 1 bss_var\nsym 1 2 0 weak_data\n"));
  ASSERT_NE(d, nullptr);
  expect_symbols(d, {{"bss_var", SYF_GLOBAL, &plugin_text_section},
                     {"weak_data", SYF_GLOBAL | SYF_WEAK, &plugin_text_section}});
  xol_close(d);
}

// Whether the symbol types are known belongs to the file's symbols: a later
// load of any plugin (which forgets the plugin's own flag) changes nothing.
TEST_F(PluginTest, SymbolTypesStayKnownAfterOtherFilesAreOffered) {
  install(dir64(), "a.so", "A");
  xol_plugin_set_program_name(tool.c_str());
  xol *first = recognise(magic("one.xplg", "#xplg A\nsym 0 2 0 data_var\nsym 0 2 1 bss_var\n"));
  ASSERT_NE(first, nullptr);
  xol *second = recognise(magic("two.xplg", "#xplg A\nsym 0 0 0 f\n"));
  ASSERT_NE(second, nullptr);
  xol *refused = recognise(magic("three.txt", "not for a plugin\n"));
  EXPECT_EQ(refused, nullptr);
  expect_symbols(first, {{"data_var", SYF_GLOBAL, &plugin_data_section},
                         {"bss_var", SYF_GLOBAL, &plugin_bss_section}});
  xol_close(second);
  xol_close(first);
}

// A plugin may claim a file and report nothing: the file has no symbols.
TEST_F(PluginTest, ClaimWithoutSymbolsGivesAnEmptyTable) {
  install(dir64(), "a.so", "A");
  xol_plugin_set_program_name(tool.c_str());
  xol *d = recognise(magic("one.xplg", "#xplg A\nnosyms\nsym 0 0 0 unreported\n"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->target, &plugin_vec);
  EXPECT_FALSE(d->file_flags & XF_HAS_SYMBOLS);
  expect_symbols(d, {});
  xol_close(d);

  // Reported, but zero symbols.
  d = recognise(magic("two.xplg", "#xplg A\n"));
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->file_flags & XF_HAS_SYMBOLS);
  expect_symbols(d, {});
  xol_close(d);
}

// A record without a name reads as a symbol with the empty name.
TEST_F(PluginTest, RecordWithoutNameGetsTheEmptyName) {
  install(dir64(), "a.so", "A");
  xol_plugin_set_program_name(tool.c_str());
  xol *d = recognise(magic("one.xplg", "#xplg A\nsym 0 0 0 first\nnoname\n"));
  ASSERT_NE(d, nullptr);
  expect_symbols(d, {{"first", SYF_GLOBAL, &plugin_text_section},
                     {"", SYF_GLOBAL, &plugin_text_section}});
  xol_close(d);
}

// A file the plugin refuses goes on to the other targets, and is offered
// to plugins only once per descriptor.
TEST_F(PluginTest, RefusedFileFallsBackToOtherTargets) {
  install(dir64(), "a.so", "A");
  xol_plugin_set_program_name(tool.c_str());

  // Named "plugin": the plugin is asked first, then the other targets.
  std::string obj = tmp.file("x.o");
  ASSERT_TRUE(xt::compile("int f(void) { return 1; }\n", "x.c", "-c -O1", obj, tmp));
  xol *d = recognise(obj, "plugin");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->target, &x86_64_elf64_vec);
  EXPECT_EQ(d->plugin_state, 2u);
  ASSERT_EQ(log_with("claim ").size(), 1u);
  EXPECT_EQ(log_with("claimed").size(), 0u);
  xol_close(d);

  // A srec file is fully matched by its own target: no plugin is asked.
  clear_log();
  std::string srec = tmp.file("x.srec");
  ASSERT_TRUE(hext::write_file(srec, "srec", {{".data", 0x100, hext::seq(8)}}));
  d = recognise(srec);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->target, &srec_vec);
  EXPECT_TRUE(log().empty());
  xol_close(d);

  // Refused and known to nobody: not recognised; asked again on the same
  // descriptor, the answer is remembered.
  std::string txt = magic("plain.txt", "#xplg B\nsym 0 0 0 f\n");
  d = xol_openr(txt.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(xol_check_format(d, xol_object));
  EXPECT_EQ(xol_get_error(), xol_error_file_not_recognized);
  EXPECT_EQ(d->plugin_state, 2u);
  size_t offered = log_with("onload").size();
  EXPECT_EQ(offered, 1u);
  EXPECT_FALSE(xol_check_format(d, xol_object));
  EXPECT_EQ(log_with("onload").size(), offered);
  xol_close(d);

  // A claimed descriptor answers again without loading anything.
  clear_log();
  std::string mine = magic("mine.xplg", "#xplg A\nsym 0 0 0 f\n");
  d = xol_openr(mine.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(plugin_vec.recognise_object(d), _xol_void_xol);
  EXPECT_EQ(log_with("onload").size(), 1u);
  EXPECT_EQ(plugin_vec.recognise_object(d), _xol_void_xol);
  EXPECT_EQ(log_with("onload").size(), 1u);
  xol_close(d);
}

std::vector<std::string> readdir_order(const std::string &dir) {
  std::vector<std::string> names;
  DIR *dp = opendir(dir.c_str());
  while (dirent *e = dp ? readdir(dp) : nullptr)
    names.push_back(e->d_name);
  if (dp)
    closedir(dp);
  return names;
}

// Several plugins, some broken: the loadable ones are listed (the last
// found is offered a file first), the broken ones never claim, and the
// others claim what is theirs.
TEST_F(PluginTest, DirectoryWithBrokenPluginsLoadsTheOthers) {
  install(dir64(), "a.so", "A");
  install(dir64(), "no-onload.so", "N", "MODE_NO_ONLOAD");
  install(dir64(), "fails.so", "F", "MODE_FAIL_ONLOAD");
  install(dir64(), "no-hook.so", "H", "MODE_NO_HOOK");
  install(dirlib(), "d.so", "D");
  xt::write_file(dir64() + "/junk.so", "not a shared object\n");
  mkdir((dir64() + "/subdir.so").c_str(), 0755);
  xol_plugin_set_program_name(tool.c_str());

  xt::Messages messages;
  // Nobody claims this one: every loadable plugin with an onload is asked.
  xol *d = recognise(magic("nobody.xplg", "#xplg Z\n"));
  EXPECT_EQ(d, nullptr);
  EXPECT_FALSE(messages.saw("Failed to load plugin")) << "listing is silent";
  EXPECT_TRUE(xol_plugin_specified_p());

  // The expected order: lib64 first, then lib, each in readdir order; the
  // list is the reverse.
  std::map<std::string, std::string> id_of = {
      {"a.so", "A"}, {"fails.so", "F"}, {"no-hook.so", "H"}, {"d.so", "D"}};
  std::vector<std::string> found;
  for (auto &n : readdir_order(dir64()))
    if (id_of.count(n))
      found.push_back("onload " + id_of[n]);
  found.push_back("onload D");
  std::reverse(found.begin(), found.end());
  EXPECT_EQ(log_with("onload"), found);
  // Only plugins that registered a hook were offered the file.
  EXPECT_EQ(log_with("claim ").size(), 2u);

  // Each good plugin claims its own files.
  for (const char *id : {"A", "D"}) {
    clear_log();
    d = recognise(magic(std::string("mine-") + id, std::string("#xplg ") + id + "\nsym 0 0 0 f\n"));
    ASSERT_NE(d, nullptr) << id;
    EXPECT_EQ(d->target, &plugin_vec);
    EXPECT_EQ(log_with("claimed"), std::vector<std::string>{std::string("claimed ") + id});
    xol_close(d);
  }

  // A listed plugin that can no longer be loaded is reported when a file is
  // offered; the others still claim.
  xt::write_file(dirlib() + "/d.so", "gone\n");
  d = recognise(magic("again", "#xplg A\nsym 0 0 0 f\n"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->target, &plugin_vec);
  EXPECT_TRUE(messages.saw("Failed to load plugin '") && messages.saw("/d.so', reason: "))
      << messages.text();
  xol_close(d);
}

// The search runs once per process: plugins installed later are not seen,
// and an empty result is not searched again either.
TEST_F(PluginTest, DirectoriesAreSearchedOnce) {
  xol_plugin_set_program_name(tool.c_str());
  xt::write_file(dir64() + "/junk.so", "not a shared object\n");
  EXPECT_EQ(recognise(magic("one.xplg", "#xplg A\n")), nullptr);
  EXPECT_FALSE(xol_plugin_specified_p());
  install(dir64(), "a.so", "A");
  EXPECT_EQ(recognise(magic("two.xplg", "#xplg A\n")), nullptr);
  EXPECT_FALSE(xol_plugin_specified_p());
  EXPECT_TRUE(log().empty());
}

// Both configured directories resolving to one directory: scanned once, so
// a file is offered to its plugin once.
TEST_F(PluginTest, SameDirectoryTwiceIsScannedOnce) {
  ASSERT_EQ(xt::run("rm -rf " + xt::quote(tmp.file("lib64")) + " && ln -s lib " +
                    xt::quote(tmp.file("lib64")))
                .status,
            0);
  install(dirlib(), "a.so", "A");
  xol_plugin_set_program_name(tool.c_str());
  EXPECT_EQ(recognise(magic("z.xplg", "#xplg Z\n")), nullptr);
  EXPECT_EQ(log_with("onload"), std::vector<std::string>{"onload A"});
}

// Plugins come from the two directories next to the program, or from the
// caller: never from the input's directory, the current directory, other
// directories of the prefix, or a path the input names.
TEST_F(PluginTest, OnlyConfiguredDirectoriesAreLoaded) {
  mkdir(tmp.file("inputs").c_str(), 0755);
  mkdir(tmp.file("lib/xol-plugins-extra").c_str(), 0755);
  mkdir(tmp.file("lib64/xol-plugins/nested").c_str(), 0755);
  for (const std::string &dir : {tmp.file("inputs"), tmp.file("bin"), tmp.file("lib"),
                                 tmp.file("lib64"), tmp.file("lib/xol-plugins-extra"),
                                 tmp.file("lib64/xol-plugins/nested"), tmp.path()})
    install(dir, "decoy.so", "DECOY");
  std::string named = tmp.file("inputs/decoy.so");
  std::string f = tmp.file("inputs/claim-me.xplg");
  xt::write_file(f, "#xplg *\nload " + named + "\nsym 0 0 0 " + named + "\n");

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp.file("inputs").c_str()), 0);
  xol_plugin_set_program_name(tool.c_str());
  xol *d = recognise(f);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(d, nullptr);
  EXPECT_TRUE(log().empty());
  EXPECT_FALSE(xol_plugin_specified_p());

  // With the program given without a directory it is looked up on PATH.
  install(dir64(), "a.so", "A");
  _xol_plugin_forget_state();
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", tmp.file("bin").c_str(), 1);
  xol_plugin_set_program_name("tool");
  d = recognise(f);
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(log_with("onload"), std::vector<std::string>{"onload A"});
  xol_close(d);
}

// With no program name and no named plugin nothing is loaded; a named
// plugin replaces the search and reports when it cannot be loaded.
TEST_F(PluginTest, NamedPluginReplacesTheSearch) {
  install(dir64(), "a.so", "A");
  std::string f = magic("one.xplg", "#xplg *\nsym 0 0 0 f\n");
  EXPECT_EQ(recognise(f), nullptr);
  EXPECT_TRUE(log().empty());

  std::string elsewhere = tmp.file("own");
  mkdir(elsewhere.c_str(), 0755);
  install(elsewhere, "d.so", "D");
  std::string named = elsewhere + "/d.so";
  xol_plugin_set_program_name(tool.c_str());
  xol_plugin_set_plugin(named.c_str());
  xol *d = recognise(f);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(log_with("onload"), std::vector<std::string>{"onload D"});
  xol_close(d);

  xt::Messages messages;
  std::string missing = tmp.file("missing.so");
  xol_plugin_set_plugin(missing.c_str());
  _xol_plugin_forget_state();
  xol_plugin_set_plugin(missing.c_str());
  EXPECT_EQ(recognise(f), nullptr);
  EXPECT_TRUE(messages.saw("Failed to load plugin '" + missing + "', reason: "))
      << messages.text();
}

xol *recogniser_saw;
xol_cleanup_routine claim_all(xol *d) {
  recogniser_saw = d;
  return _xol_void_xol;
}
xol_cleanup_routine claim_none(xol *d) {
  recogniser_saw = d;
  return nullptr;
}

// A link editor's own recogniser replaces plugin loading entirely.
TEST_F(PluginTest, LinkEditorRecogniserIsAskedInstead) {
  install(dir64(), "a.so", "A");
  xol_plugin_set_program_name(tool.c_str());
  std::string f = magic("one.xplg", "#xplg A\n");
  xol *d = xol_openr(f.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(xol_link_plugin_object_p(d));

  register_ld_plugin_object_p(claim_none);
  EXPECT_EQ(plugin_vec.recognise_object(d), nullptr);
  EXPECT_EQ(recogniser_saw, d);
  EXPECT_FALSE(xol_link_plugin_object_p(d));
  register_ld_plugin_object_p(claim_all);
  EXPECT_EQ(plugin_vec.recognise_object(d), _xol_void_xol);
  EXPECT_TRUE(xol_link_plugin_object_p(d));
  EXPECT_TRUE(log().empty());
  EXPECT_FALSE(xol_plugin_specified_p());
  xol_close(d);
}

// Archive members are handed over as the archive's file at the member's
// offset; a thin archive's member as its own file.
TEST_F(PluginTest, ArchiveMembersAreReadFromTheirFile) {
  install(dir64(), "a.so", "A");
  xol_plugin_set_program_name(tool.c_str());
  std::string a = magic("a.xplg", "#xplg A\nsym 0 0 0 from_a\n");
  std::string b = magic("b.xplg", "#xplg A\nsym 2 0 0 from_b_needs\nsym 0 0 0 from_b\n");

  for (bool thin : {false, true}) {
    SCOPED_TRACE(thin ? "thin" : "ordinary");
    clear_log();
    std::string lib = tmp.file(thin ? "libt.a" : "lib.a");
    ASSERT_EQ(xt::run("cd " + xt::quote(tmp.path()) + " && llvm-ar rc" + (thin ? "T " : " ") +
                      xt::quote(lib) + " a.xplg b.xplg")
                  .status,
              0);
    xol *ar = xol_openr(lib.c_str(), nullptr);
    ASSERT_NE(ar, nullptr);
    ASSERT_TRUE(xol_check_format(ar, xol_archive));
    std::vector<std::string> names;
    for (xol *m = xol_openr_next_archived_file(ar, nullptr); m;
         m = xol_openr_next_archived_file(ar, m)) {
      ASSERT_TRUE(xol_check_format(m, xol_object));
      EXPECT_EQ(m->target, &plugin_vec);
      auto syms = hext::symbols(m);
      ASSERT_FALSE(syms.empty());
      names.push_back(syms.back()->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"from_a", "from_b"}));

    auto claims = log_with("claim A ");
    ASSERT_EQ(claims.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
      const std::string &member = i == 0 ? a : b;
      std::string bytes = xt::read_file(member);
      std::string expect_name = thin ? member : lib;
      char tail[64];
      snprintf(tail, sizeof tail, " %016llx", (unsigned long long)fnv1a(bytes));
      // Name, offset, size and the bytes the plugin read there.
      std::string line = claims[i];
      EXPECT_EQ(line.rfind("claim A " + expect_name + " ", 0), 0u) << line;
      EXPECT_TRUE(line.ends_with(" " + std::to_string(bytes.size()) + tail)) << line;
      if (thin)
        EXPECT_NE(line.find(" 0 " + std::to_string(bytes.size())), std::string::npos) << line;
    }
    // The ordinary archive's bytes agree with llvm-ar's reading.
    if (!thin) {
      auto r = xt::run("llvm-ar p " + xt::quote(lib) + " b.xplg");
      ASSERT_EQ(r.status, 0);
      char tail[64];
      snprintf(tail, sizeof tail, " %016llx", (unsigned long long)fnv1a(r.out));
      EXPECT_TRUE(claims[1].ends_with(tail));
    }
    xol_close(ar);
  }
}

// The plugin reads the file again by name: a descriptor whose name is only
// a label (memory, caller callbacks, a caller's file descriptor for another
// file) is not handed over, so a plugin never claims bytes other than the
// descriptor's.
TEST_F(PluginTest, DescriptorsNotReadByNameAreNotOffered) {
  install(dir64(), "a.so", "A");
  xol_plugin_set_program_name(tool.c_str());
  std::string label = magic("label.xplg", "#xplg A\nsym 0 0 0 from_the_label\n");
  std::string other = magic("other.txt", "plain text, not for a plugin\n");
  static std::string other_text;
  other_text = xt::read_file(other);

  struct Case {
    const char *what;
    std::function<xol *()> open;
  };
  std::vector<Case> cases = {
      {"caller's descriptor of another file",
       [&] { return xol_fdopenr(label.c_str(), nullptr, open(other.c_str(), O_RDONLY)); }},
      {"caller callbacks",
       [&] {
         return xol_openr_iovec(
             label.c_str(), nullptr, [](xol *, void *arg) { return arg; }, &other_text,
             [](xol *, void *stream, void *buf, int64_t count, int64_t offset) -> int64_t {
               auto *text = static_cast<std::string *>(stream);
               if (offset >= static_cast<int64_t>(text->size()))
                 return 0;
               int64_t n = std::min<int64_t>(count, text->size() - offset);
               memcpy(buf, text->data() + offset, n);
               return n;
             },
             [](xol *, void *) { return 0; },
             [](xol *, void *stream, struct stat *sb) {
               memset(sb, 0, sizeof *sb);
               sb->st_size = static_cast<std::string *>(stream)->size();
               sb->st_mode = S_IFREG | 0644;
               return 0;
             });
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    clear_log();
    xol *d = c.open();
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(xol_check_format(d, xol_object));
    EXPECT_TRUE(log_with("claim").empty());
    xol_close(d);
  }

  // The same name read as a file is claimed.
  xol *d = recognise(label);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->target, &plugin_vec);
  xol_close(d);
}

// The input record of a plain file: its name, a read-only descriptor that
// is closed on exec, offset 0 and the file size.
TEST_F(PluginTest, InputRecordOfAFile) {
  std::string f = magic("one.xplg", "#xplg A\n");
  xol *d = xol_openr(f.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  plugin_input_record rec{};
  ASSERT_EQ(xol_plugin_open_input(d, &rec), 1);
  EXPECT_STREQ(rec.name, f.c_str());
  EXPECT_EQ(rec.offset, 0);
  EXPECT_EQ(rec.filesize, 8);
  EXPECT_EQ(fcntl(rec.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fcntl(rec.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  close(rec.fd);

  // Removed behind the descriptor's back: no record.
  ASSERT_EQ(unlink(f.c_str()), 0);
  xt::write_file(f, "#xplg A\nsym 0 0 0 swapped\n");
  EXPECT_EQ(xol_plugin_open_input(d, &rec), 0);
  xol_close(d);
}

}  // namespace
