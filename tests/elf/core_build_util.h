// A small builder of ELF core files for the note and core tests: a file
// header, program headers, one PT_NOTE area and optional loaded segments,
// with every field open to corruption.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace coret {

using Bytes = std::vector<uint8_t>;

inline void put(Bytes &b, size_t at, uint64_t v, unsigned n, bool big = false) {
  if (b.size() < at + n)
    b.resize(at + n);
  for (unsigned i = 0; i < n; i++)
    b[at + i] = static_cast<uint8_t>(v >> (8 * (big ? n - 1 - i : i)));
}

// One note: NAMESZ defaults to the name's length plus its NUL (0 without a
// name), DESCSZ to the descriptor's length; the bytes written are the
// name and descriptor given, whatever the sizes claim.
struct NoteSpec {
  std::string name;
  uint32_t type = 0;
  Bytes desc;
  int64_t namesz = -1;
  int64_t descsz = -1;
};

inline Bytes note_area(const std::vector<NoteSpec> &notes, unsigned align = 4,
                       bool big = false) {
  Bytes b;
  for (const NoteSpec &n : notes) {
    size_t start = b.size();
    uint64_t namesz = n.namesz >= 0 ? uint64_t(n.namesz) : (n.name.empty() ? 0 : n.name.size() + 1);
    uint64_t descsz = n.descsz >= 0 ? uint64_t(n.descsz) : n.desc.size();
    put(b, start, namesz, 4, big);
    put(b, start + 4, descsz, 4, big);
    put(b, start + 8, n.type, 4, big);
    // The name with its NUL, cut to NAMESZ; a larger NAMESZ only claims more.
    Bytes name(n.name.begin(), n.name.end());
    if (!n.name.empty())
      name.push_back(0);
    if (namesz < name.size())
      name.resize(namesz);
    b.insert(b.end(), name.begin(), name.end());
    while ((b.size() - start) % align)
      b.push_back(0);
    b.insert(b.end(), n.desc.begin(), n.desc.end());
    while ((b.size() - start) % align)
      b.push_back(0);
  }
  return b;
}

struct LoadSpec {
  Bytes bytes;            // the segment's contents in the file
  uint64_t vaddr = 0x400000;
  int64_t filesz = -1;    // default: the contents' size
};

struct CoreLayout {
  unsigned bits = 64;
  bool big = false;
  uint16_t machine = 62;
  uint16_t type = 4;  // ET_CORE
  Bytes notes;
  uint64_t note_align = 4;
  int64_t note_filesz = -1;  // default: the area's size
  int64_t note_offset = -1;  // default: where the area is put
  std::vector<LoadSpec> loads;
  int64_t phnum = -1;        // default: the headers written
  int64_t phoff = -1;
};

inline Bytes build_core(const CoreLayout &s) {
  const bool b64 = s.bits == 64;
  const unsigned ehsize = b64 ? 64 : 52, phsize = b64 ? 56 : 32;
  const unsigned w = b64 ? 8 : 4;
  unsigned count = 1 + static_cast<unsigned>(s.loads.size());
  Bytes f(ehsize, 0);
  f[0] = 0x7f, f[1] = 'E', f[2] = 'L', f[3] = 'F';
  f[4] = b64 ? 2 : 1;
  f[5] = s.big ? 2 : 1;
  f[6] = 1;
  put(f, 16, s.type, 2, s.big);
  put(f, 18, s.machine, 2, s.big);
  put(f, 20, 1, 4, s.big);
  uint64_t phoff = s.phoff >= 0 ? uint64_t(s.phoff) : ehsize;
  put(f, b64 ? 32 : 28, phoff, w, s.big);
  put(f, b64 ? 52 : 40, ehsize, 2, s.big);
  put(f, b64 ? 54 : 42, phsize, 2, s.big);
  put(f, b64 ? 56 : 44, s.phnum >= 0 ? uint64_t(s.phnum) : count, 2, s.big);

  uint64_t data = ehsize + uint64_t(count) * phsize;
  f.resize(data, 0);
  auto phdr = [&](unsigned i, uint32_t type, uint32_t flags, uint64_t off, uint64_t vaddr,
                  uint64_t filesz, uint64_t memsz, uint64_t align) {
    size_t at = ehsize + size_t(i) * phsize;
    put(f, at, type, 4, s.big);
    if (b64) {
      put(f, at + 4, flags, 4, s.big);
      put(f, at + 8, off, 8, s.big);
      put(f, at + 16, vaddr, 8, s.big);
      put(f, at + 24, vaddr, 8, s.big);
      put(f, at + 32, filesz, 8, s.big);
      put(f, at + 40, memsz, 8, s.big);
      put(f, at + 48, align, 8, s.big);
    } else {
      put(f, at + 4, off, 4, s.big);
      put(f, at + 8, vaddr, 4, s.big);
      put(f, at + 12, vaddr, 4, s.big);
      put(f, at + 16, filesz, 4, s.big);
      put(f, at + 20, memsz, 4, s.big);
      put(f, at + 24, flags, 4, s.big);
      put(f, at + 28, align, 4, s.big);
    }
  };
  uint64_t note_off = f.size();
  f.insert(f.end(), s.notes.begin(), s.notes.end());
  phdr(0, 4, 4, s.note_offset >= 0 ? uint64_t(s.note_offset) : note_off, 0,
       s.note_filesz >= 0 ? uint64_t(s.note_filesz) : s.notes.size(), 0, s.note_align);
  for (unsigned i = 0; i < s.loads.size(); i++) {
    const LoadSpec &l = s.loads[i];
    while (f.size() % 16)
      f.push_back(0);
    uint64_t off = f.size();
    f.insert(f.end(), l.bytes.begin(), l.bytes.end());
    uint64_t filesz = l.filesz >= 0 ? uint64_t(l.filesz) : l.bytes.size();
    phdr(1 + i, 1, 5, off, l.vaddr, filesz, filesz, 1);
  }
  return f;
}

// Offset of the note area in a core built from S (the area comes right
// after the program headers).
inline uint64_t note_area_offset(const CoreLayout &s) {
  return (s.bits == 64 ? 64 : 52) + (1 + s.loads.size()) * (s.bits == 64 ? 56 : 32);
}

inline Bytes zeros(size_t n) { return Bytes(n, 0); }

}  // namespace coret
