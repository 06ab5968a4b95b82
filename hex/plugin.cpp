// The plugin target: shared-object plugins that claim input files the
// library does not know and describe their symbols.
//
// Plugins come from two places only: the directories found relative to the
// running program (set by the caller) and the one plugin the caller names.
// Nothing read from an input file ever names a plugin to load.
//
// A plugin is loaded afresh for every file offered to it and unloaded before
// recognition returns, so what it reports is copied onto the descriptor's
// arena at once: the symbols stay valid whatever the plugin frees or the
// unloading unmaps.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hex/hex-internal.h"

namespace {

/* --- Records exchanged with plugins --- */

enum plugin_tag : int32_t {
  PLUGIN_TAG_NULL = 0,
  PLUGIN_TAG_REGISTER_CLAIM_FILE_HOOK = 5,
  PLUGIN_TAG_ADD_SYMBOLS = 8,
  PLUGIN_TAG_MESSAGE = 11,
  PLUGIN_TAG_ADD_SYMBOLS_V2 = 33
};

struct plugin_transfer_entry {
  int32_t tag;
  void (*value)(void);
};
static_assert(sizeof(plugin_transfer_entry) == 16, "transfer entry layout");

// One symbol as a plugin describes it; only the name and the three kind
// bytes are read here.
struct plugin_symbol_record {
  const char *name;
  unsigned char unread0[8];
  uint8_t definition;
  uint8_t symbol_type;
  uint8_t section_kind;
  unsigned char unread1[29];
};
static_assert(sizeof(plugin_symbol_record) == 48, "symbol record layout");
static_assert(sizeof(plugin_input_record) == 40, "input record layout");

enum : uint8_t { DEF_DEFINED = 0, DEF_WEAK_DEFINED, DEF_UNDEFINED, DEF_WEAK_UNDEFINED, DEF_COMMON };

typedef int (*claim_file_hook)(const plugin_input_record *file, int *claimed);
typedef int (*onload_fn)(plugin_transfer_entry *tv);

struct plugin_entry {
  claim_file_hook claim_file;
  uint32_t symbol_types_known;
  plugin_entry *next;
  char *path;
};

// Hung on a claimed descriptor: the library's copy of the plugin's symbols.
struct plugin_private_data {
  int32_t count;
  plugin_symbol_record *symbols;
  // Whether the plugin reported them through add-symbols version 2.
  bool symbol_types_known;
};

enum : unsigned { STATE_UNKNOWN = 0, STATE_CLAIMED = 1, STATE_NOT_CLAIMED = 2 };

/* --- Library-wide state --- */

const char *program_name;
const char *named_plugin;
xol_plugin_recogniser editor_recogniser;
plugin_entry *plugin_list;
plugin_entry *current_plugin;
int search_state = -1;  // -1 not searched, 0 none found, 1 some found

/* --- Placeholder sections of plugin symbols --- */

constexpr asection placeholder(uint32_t flags, asection *self) {
  asection s{};
  s.name = "plug";
  s.flags = flags;
  s.gc_keep = 1;
  s.out_section = self;
  return s;
}

}  // namespace

asection plugin_text_section =
    placeholder(SF_ALLOC | SF_LOAD | SF_CODE | SF_HAS_CONTENTS, &plugin_text_section);
asection plugin_data_section =
    placeholder(SF_ALLOC | SF_LOAD | SF_DATA | SF_HAS_CONTENTS, &plugin_data_section);
asection plugin_bss_section = placeholder(SF_ALLOC, &plugin_bss_section);
asection plugin_common_section = placeholder(SF_IS_COMMON, &plugin_common_section);

namespace {

plugin_private_data *pdata(xol *d) { return static_cast<plugin_private_data *>(d->backend_data); }

/* --- Services handed to plugins --- */

int message(int level, const char *format, ...) {
  (void)level;
  va_list ap;
  va_start(ap, format);
  fputs("xol plugin: ", stdout);
  vfprintf(stdout, format, ap);
  putchar('\n');
  va_end(ap);
  return 0;
}

int register_claim_file(claim_file_hook hook) {
  if (current_plugin)
    current_plugin->claim_file = hook;
  return 0;
}

// Copies the records and their names onto D's arena.
int store_symbols(xol *d, int count, const plugin_symbol_record *syms, bool types_known) {
  constexpr int kNoMemory = 3;
  if (count < 0 || (count > 0 && syms == nullptr))
    return kNoMemory;
  auto *data = static_cast<plugin_private_data *>(xol_zalloc(d, sizeof(plugin_private_data)));
  if (!data)
    return kNoMemory;
  plugin_symbol_record *copy = nullptr;
  if (count > 0) {
    copy = static_cast<plugin_symbol_record *>(
        xol_alloc(d, static_cast<xol_size_type>(count) * sizeof(plugin_symbol_record)));
    if (!copy)
      return kNoMemory;
    memcpy(copy, syms, static_cast<size_t>(count) * sizeof(plugin_symbol_record));
    for (int i = 0; i < count; i++) {
      // A record without a name gets the empty name: readers never meet null.
      if (!syms[i].name) {
        copy[i].name = "";
        continue;
      }
      size_t len = strlen(syms[i].name) + 1;
      char *name = static_cast<char *>(xol_alloc(d, len));
      if (!name)
        return kNoMemory;
      memcpy(name, syms[i].name, len);
      copy[i].name = name;
    }
  }
  data->count = count;
  data->symbols = copy;
  data->symbol_types_known = types_known;
  d->backend_data = data;
  if (count != 0)
    d->file_flags |= XF_HAS_SYMBOLS;
  return 0;
}

int add_symbols(void *handle, int count, const plugin_symbol_record *syms) {
  return store_symbols(static_cast<xol *>(handle), count, syms, false);
}

int add_symbols_v2(void *handle, int count, const plugin_symbol_record *syms) {
  if (current_plugin)
    current_plugin->symbol_types_known = 1;
  return store_symbols(static_cast<xol *>(handle), count, syms, true);
}

template <typename F>
void (*as_value(F f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

/* --- Loading --- */

// Loads a plugin, lists it (LISTING_ONLY) or offers D to it; true when it
// claimed D.
bool try_load_plugin(const char *path, plugin_entry *entry, xol *d, bool listing_only) {
  if (current_plugin) {
    current_plugin->claim_file = nullptr;
    current_plugin->symbol_types_known = 0;
  }

  const char *file = entry ? entry->path : path;
  void *lib = dlopen(file, RTLD_NOW);
  if (!lib) {
    if (!listing_only)
      _xol_error_handler("Failed to load plugin '%s', reason: %s\n", file, dlerror());
    return false;
  }

  bool claimed = false;
  if (!entry) {
    entry = static_cast<plugin_entry *>(calloc(1, sizeof(plugin_entry)));
    char *copy = entry ? strdup(file) : nullptr;
    if (!copy) {
      free(entry);
      dlclose(lib);
      return false;
    }
    entry->path = copy;
    entry->next = plugin_list;
    plugin_list = entry;
  }
  current_plugin = entry;

  if (!listing_only) {
    auto onload = reinterpret_cast<onload_fn>(dlsym(lib, "onload"));
    if (onload) {
      plugin_transfer_entry tv[] = {
          {PLUGIN_TAG_MESSAGE, as_value(message)},
          {PLUGIN_TAG_REGISTER_CLAIM_FILE_HOOK, as_value(register_claim_file)},
          {PLUGIN_TAG_ADD_SYMBOLS, as_value(add_symbols)},
          {PLUGIN_TAG_ADD_SYMBOLS_V2, as_value(add_symbols_v2)},
          {PLUGIN_TAG_NULL, nullptr},
      };
      if (onload(tv) == 0) {
        d->plugin_state = STATE_NOT_CLAIMED;
        if (current_plugin->claim_file) {
          plugin_input_record file_rec{};
          if (xol_plugin_open_input(d, &file_rec)) {
            file_rec.handle = d;
            int claim = 0;
            current_plugin->claim_file(&file_rec, &claim);
            close(file_rec.fd);
            if (claim) {
              d->plugin_state = STATE_CLAIMED;
              claimed = true;
            }
          }
        }
      }
    }
  }
  dlclose(lib);
  return claimed;
}

// The configured directories, each stated relative to the bin directory and
// moved to where the running program is.
constexpr const char *kBinDir = "/usr/bin";
constexpr const char *kPluginDirs[] = {"/usr/lib64/xol-plugins", "/usr/bin/../lib/xol-plugins"};

void search_plugin_directories(xol *d) {
  dev_t last_dev = 0;
  ino_t last_ino = 0;
  for (const char *configured : kPluginDirs) {
    char *dir = make_relative_prefix(program_name, kBinDir, configured);
    if (!dir)
      continue;
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_dev == last_dev && st.st_ino == last_ino && st.st_ino != 0)) {
      free(dir);
      continue;
    }
    DIR *dp = opendir(dir);
    if (!dp) {
      free(dir);
      continue;
    }
    last_dev = st.st_dev;
    last_ino = st.st_ino;
    while (struct dirent *ent = readdir(dp)) {
      char *full = concat(dir, "/", ent->d_name, nullptr);
      struct stat fst;
      if (stat(full, &fst) == 0 && S_ISREG(fst.st_mode))
        try_load_plugin(full, nullptr, d, true);
      free(full);
    }
    closedir(dp);
    free(dir);
  }
}

/* --- Target-vector operations --- */

xol_cleanup_routine xol_plugin_object_p(xol *d) {
  if (editor_recogniser)
    return editor_recogniser(d);

  if (d->plugin_state != STATE_UNKNOWN)
    return d->plugin_state == STATE_CLAIMED ? _xol_void_xol : nullptr;

  if (named_plugin) {
    try_load_plugin(named_plugin, plugin_list, d, false);
  } else {
    if (!program_name)
      return nullptr;
    if (search_state == -1) {
      search_plugin_directories(d);
      search_state = plugin_list ? 1 : 0;
    }
    bool claimed = false;
    for (plugin_entry *e = plugin_list; e && !claimed; e = e->next)
      claimed = try_load_plugin(nullptr, e, d, false);
    if (!claimed)
      return nullptr;
  }
  return d->plugin_state == STATE_CLAIMED ? _xol_void_xol : nullptr;
}

long xol_plugin_get_symtab_upper_bound(xol *d) {
  plugin_private_data *data = pdata(d);
  long count = data ? data->count : 0;
  if (count < 0) {
    XOL_ASSERT(count >= 0);
    count = 0;
  }
  return (count + 1) * static_cast<long>(sizeof(asymbol *));
}

long xol_plugin_canonicalize_symtab(xol *d, asymbol **array) {
  plugin_private_data *data = pdata(d);
  int count = data && data->count > 0 ? data->count : 0;
  for (int i = 0; i < count; i++) {
    const plugin_symbol_record &rec = data->symbols[i];
    auto *s = static_cast<asymbol *>(xol_zalloc(d, sizeof(asymbol)));
    if (!s) {
      XOL_ASSERT(s != nullptr);
      array[i] = nullptr;
      return -1;
    }
    s->owner = d;
    s->name = rec.name;
    s->value = 0;
    s->backend_data = const_cast<plugin_symbol_record *>(&rec);
    switch (rec.definition) {
      case DEF_WEAK_DEFINED:
        s->flags = SYF_WEAK;
        [[fallthrough]];
      case DEF_DEFINED:
        s->flags |= SYF_GLOBAL;
        if (!data->symbol_types_known || rec.symbol_type == 0 || rec.symbol_type == 1)
          s->section = &plugin_text_section;
        else if (rec.symbol_type == 2)
          s->section = rec.section_kind == 1 ? &plugin_bss_section : &plugin_data_section;
        else
          // An unknown symbol type: placed with the data.
          s->section = &plugin_data_section;
        break;
      case DEF_UNDEFINED:
        s->flags = SYF_GLOBAL;
        s->section = xol_und_section_ptr;
        break;
      case DEF_WEAK_UNDEFINED:
        s->flags = SYF_GLOBAL | SYF_WEAK;
        s->section = xol_und_section_ptr;
        break;
      case DEF_COMMON:
        s->flags = SYF_GLOBAL;
        s->section = &plugin_common_section;
        break;
      default:
        // An unknown definition kind: undefined, so that no reader meets a
        // symbol without a section.
        xol_assert(__FILE__, __LINE__);
        xol_assert(__FILE__, __LINE__);
        s->flags = 0;
        s->section = xol_und_section_ptr;
        break;
    }
    array[i] = s;
  }
  array[count] = nullptr;
  return count;
}

asymbol *xol_plugin_make_empty_symbol(xol *d) {
  auto *s = static_cast<asymbol *>(xol_zalloc(d, sizeof(asymbol)));
  if (s)
    s->owner = d;
  return s;
}

void xol_plugin_print_symbol(xol *, void *, asymbol *, xol_print_symbol_type) {
  xol_assert(__FILE__, __LINE__);
}

void xol_plugin_get_symbol_info(xol *, asymbol *sym, xol_symbol_summary *info) {
  xol_symbol_info(sym, info);
}

int xol_plugin_sizeof_headers(xol *, xol_link_context *) {
  xol_assert(__FILE__, __LINE__);
  return 0;
}

bool plugin_copy_file_private(xol *, xol *) {
  xol_assert(__FILE__, __LINE__);
  return true;
}
bool plugin_copy_section_private(xol *, asection *, xol *, asection *) {
  xol_assert(__FILE__, __LINE__);
  return true;
}
bool plugin_copy_symbol_private(xol *, asymbol *, xol *, asymbol *) {
  xol_assert(__FILE__, __LINE__);
  return true;
}
bool plugin_print_file_private(xol *, void *) {
  xol_assert(__FILE__, __LINE__);
  return true;
}
char *plugin_core_command(xol *) {
  xol_assert(__FILE__, __LINE__);
  return nullptr;
}
int plugin_core_signal(xol *) {
  xol_assert(__FILE__, __LINE__);
  return 0;
}
int plugin_core_pid(xol *) {
  xol_assert(__FILE__, __LINE__);
  return 0;
}

}  // namespace

/* --- Exported settings and queries --- */

extern "C" {

void xol_plugin_set_program_name(const char *name) { program_name = name; }

void xol_plugin_set_plugin(const char *path) { named_plugin = path; }

void register_ld_plugin_object_p(xol_plugin_recogniser recogniser) { editor_recogniser = recogniser; }

bool xol_plugin_specified_p(void) { return plugin_list != nullptr; }

bool xol_link_plugin_object_p(xol *d) { return editor_recogniser && editor_recogniser(d) != nullptr; }

bool xol_plugin_target_p(const xol_target *target) { return target == &plugin_vec; }

void _xol_plugin_forget_state(void) {
  program_name = nullptr;
  named_plugin = nullptr;
  editor_recogniser = nullptr;
  while (plugin_entry *e = plugin_list) {
    plugin_list = e->next;
    free(e->path);
    free(e);
  }
  current_plugin = nullptr;
  search_state = -1;
}

int xol_plugin_open_input(xol *d, plugin_input_record *record) {
  // A member of an ordinary archive is read from the outermost file that
  // holds it; a thin archive's member is a file of its own.
  uint64_t origin = 0;
  xol *file = _xol_outermost(d, &origin);
  record->name = file->file_name;

  // The file is reopened by name, so the descriptor must be a file read by
  // name, and the name must still lead to the file the descriptor reads.
  if ((file->file_flags & XF_IN_MEMORY) || file->stream_ops != &_xol_cached_file_iovec ||
      !file->file_name)
    return 0;
  FILE *stream = _xol_cache_lookup(file, LOOKUP_NO_SEEK);
  if (!stream)
    return 0;
  struct stat held;
  if (fstat(fileno(stream), &held) != 0)
    return 0;

  int fd = open(file->file_name, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != held.st_dev || st.st_ino != held.st_ino) {
    close(fd);
    return 0;
  }
  record->fd = fd;
  if (file != d) {
    record->offset = static_cast<int64_t>(origin);
    record->filesize = static_cast<int64_t>(xol_arelt_size(d));
  } else {
    record->offset = 0;
    record->filesize = st.st_size;
  }
  return 1;
}

}  // extern "C"

extern "C" XOL_API constinit const xol_target plugin_vec = [] {
  xol_target t = xol_internal::stub_target("plugin", xol_target_unknown_flavour,
                                           XOL_ENDIAN_LITTLE, XOL_ENDIAN_LITTLE, 0x1ffu, 0x177u,
                                           0, '/', 15, 255);
  xol_internal::use_generic_section_ops(t);
  xol_internal::use_generic_link_ops(t);
  t.recognise_object = xol_plugin_object_p;
  t.recognise_archive = xol_generic_archive_p;
  t.start_archive = _xol_generic_mkarchive;
  t.write_archive = _xol_write_archive_contents;
  t.close_cleanup = _xol_archive_close_and_cleanup;

  t.copy_file_private = plugin_copy_file_private;
  t.copy_section_private = plugin_copy_section_private;
  t.copy_symbol_private = plugin_copy_symbol_private;
  t.print_file_private = plugin_print_file_private;

  t.core_command = plugin_core_command;
  t.core_signal = plugin_core_signal;
  t.core_matches_program = generic_core_file_matches_executable_p;
  t.core_pid = plugin_core_pid;

  t.read_armap = xol_slurp_armap;
  t.read_long_names = _xol_slurp_extended_name_table;
  t.build_long_names = _xol_archive_coff_construct_extended_name_table;
  t.shorten_member_name = xol_dont_truncate_arname;
  t.emit_armap = _xol_coff_write_armap;
  t.read_member_header = _xol_generic_read_ar_hdr;
  t.write_member_header = _xol_generic_write_ar_hdr;
  t.next_member = xol_generic_openr_next_archived_file;
  t.member_at_index = _xol_generic_get_elt_at_index;
  t.stat_member = xol_generic_stat_arch_elt;
  t.refresh_armap_time = _xol_bool_xol_true;

  t.symtab_size = xol_plugin_get_symtab_upper_bound;
  t.read_symtab = xol_plugin_canonicalize_symtab;
  t.new_symbol = xol_plugin_make_empty_symbol;
  t.print_one_symbol = xol_plugin_print_symbol;
  t.symbol_summary = xol_plugin_get_symbol_info;

  t.header_size = xol_plugin_sizeof_headers;
  return t;
}();
