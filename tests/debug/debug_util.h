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

// The header of section NAME in the ELF64 little-endian file BYTES: its
// position in BYTES, or 0 when there is no such section.
inline size_t elf64_section_header(const std::vector<uint8_t> &bytes, const std::string &name) {
  auto u16 = [&](size_t o) { return static_cast<uint64_t>(bytes[o] | (bytes[o + 1] << 8)); };
  auto u64 = [&](size_t o) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
      v = (v << 8) | bytes[o + i];
    return v;
  };
  if (bytes.size() < 64)
    return 0;
  uint64_t shoff = u64(0x28), shnum = u16(0x3c), shstrndx = u16(0x3e);
  if (shoff + shnum * 64 > bytes.size() || shstrndx >= shnum)
    return 0;
  uint64_t strings = u64(shoff + shstrndx * 64 + 0x18);
  for (uint64_t i = 0; i < shnum; i++) {
    size_t h = static_cast<size_t>(shoff + i * 64);
    uint64_t at = strings + (bytes[h] | (bytes[h + 1] << 8) | (bytes[h + 2] << 16) |
                             (static_cast<uint64_t>(bytes[h + 3]) << 24));
    if (at < bytes.size() && name == reinterpret_cast<const char *>(&bytes[at]))
      return h;
  }
  return 0;
}

// Stores the little-endian VALUE of WIDTH bytes at POS of BYTES.
inline void put_le(std::vector<uint8_t> &bytes, size_t pos, uint64_t value, int width) {
  for (int i = 0; i < width; i++)
    bytes[pos + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Compiles the fixtures SOURCES (of tests/fixtures/debug) with FLAGS and
// links them with ld.lld into DIR/OUT; C++ when the first is a .cpp file.
inline bool build_program(const xt::TempDir &dir, const std::vector<std::string> &sources,
                          const std::string &flags, const std::string &out,
                          const std::string &link_flags = "") {
  std::string files;
  for (const std::string &source : sources) {
    std::string src = dir.file(source);
    xt::write_file(src, xt::read_file(xt::source_path("tests/fixtures/debug/" + source)));
    files += " " + xt::quote(src);
  }
  const std::string &first = sources.front();
  bool cxx = first.size() > 4 && first.substr(first.size() - 4) == ".cpp";
  std::string cmd = std::string(cxx ? "clang++" : "clang") + " -fuse-ld=lld " + flags + " " +
                    link_flags + files + " -o " + xt::quote(dir.file(out));
  return xt::run(cmd + " 2>&1").status == 0;
}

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
