// Helpers of the line-lookup tests: opening files, symbols and lookups in the
// format of llvm-addr2line -f -i.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "common/xol_util.h"
#include "xol.h"

namespace dt {

// A recognised object with its symbol table, debugging sections
// decompressed on reading.
struct Opened : xt::File {
  asymbol **syms = nullptr;
  explicit Opened(const std::string &path)
      : xt::File((xol_init(), xt::open_object(path, nullptr, XF_DECOMPRESS_DEBUG))) {
    if (!d)
      return;
    long size = d->target->symtab_size(d);
    if (size > 0) {
      syms = static_cast<asymbol **>(malloc(static_cast<size_t>(size)));
      if (d->target->read_symtab(d, syms) < 0) {
        free(syms);
        syms = nullptr;
      }
    }
  }
  ~Opened() { free(syms); }

  asection *section_of(uint64_t vma) const {
    for (asection *s = d->first_section; s; s = s->next)
      if ((s->flags & SF_ALLOC) && vma >= s->vma && vma - s->vma < s->size)
        return s;
    return nullptr;
  }

  // The answer for VMA as llvm-addr2line -f -i prints it.
  std::vector<std::string> lookup(uint64_t vma) const {
    std::vector<std::string> out;
    asection *sec = section_of(vma);
    const char *file = nullptr, *func = nullptr;
    unsigned int line = 0, disc = 0;
    if (!sec || !d->target->nearest_line(d, syms, sec, vma - sec->vma, &file, &func, &line, &disc)) {
      out.push_back("??");
      out.push_back("??:0");
      return out;
    }
    auto loc = [](const char *f, unsigned l, unsigned dsc) {
      std::string s = std::string(f && *f ? f : "??") + ":" + std::to_string(l);
      if (dsc)
        s += " (discriminator " + std::to_string(dsc) + ")";
      return s;
    };
    out.push_back(func && *func ? func : "??");
    out.push_back(loc(file, line, disc));
    while (d->target->inliner_info(d, &file, &func, &line)) {
      out.push_back(func && *func ? func : "??");
      out.push_back(loc(file, line, 0));
    }
    return out;
  }
};

// Defined function symbols of a linked file: address and size.
inline std::vector<std::pair<uint64_t, uint64_t>> function_symbols(const std::string &path) {
  std::vector<std::pair<uint64_t, uint64_t>> r;
  auto res = xt::run("llvm-nm --defined-only -S " + xt::quote(path));
  for (const auto &l : xt::split_lines(res.out)) {
    char addr[64], size[64], type[8];
    if (sscanf(l.c_str(), "%63s %63s %7s", addr, size, type) == 3 &&
        (type[0] == 't' || type[0] == 'T' || type[0] == 'W' || type[0] == 'w'))
      r.push_back({strtoull(addr, nullptr, 16), strtoull(size, nullptr, 16)});
  }
  return r;
}

// llvm-addr2line -f -i -a over ADDRS: address -> lines.
inline std::map<uint64_t, std::vector<std::string>> reference_answers(
    const std::string &path, const std::vector<uint64_t> &addrs, const xt::TempDir &dir) {
  std::string in;
  char buf[32];
  for (uint64_t a : addrs) {
    snprintf(buf, sizeof buf, "0x%llx\n", static_cast<unsigned long long>(a));
    in += buf;
  }
  xt::write_file(dir.file("addrs.txt"), in);
  auto res = xt::run("llvm-addr2line -f -i -a -e " + xt::quote(path) + " < " +
                     xt::quote(dir.file("addrs.txt")));
  std::map<uint64_t, std::vector<std::string>> out;
  uint64_t cur = 0;
  for (const auto &l : xt::split_lines(res.out)) {
    if (l.rfind("0x", 0) == 0) {
      cur = strtoull(l.c_str(), nullptr, 16);
      out[cur];
    } else {
      out[cur].push_back(l);
    }
  }
  return out;
}

}  // namespace dt
