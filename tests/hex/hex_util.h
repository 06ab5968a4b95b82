// Helpers of the hex-format tests: open, write and read descriptors of the
// raw binary, Verilog, Intel Hex, S-record and Tektronix hex targets.
#pragma once

#include "common/testutil.h"
#include "common/xol_util.h"
#include "xol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace hext {

struct Section {
  std::string name;
  uint64_t vma;
  std::vector<uint8_t> bytes;
  uint32_t flags = SF_ALLOC | SF_LOAD | SF_HAS_CONTENTS;
  uint64_t lma = ~uint64_t(0);  // defaults to vma
};

// Writes SECTIONS (and START) as a file of TARGET; true on success.
inline bool write_file(const std::string &path, const char *target,
                       const std::vector<Section> &sections, uint64_t start = 0) {
  xol *d = xol_openw(path.c_str(), target);
  if (!d)
    return false;
  if (!xol_set_format(d, xol_object)) {
    xol_close(d);
    return false;
  }
  std::vector<asection *> made;
  for (const auto &s : sections) {
    asection *sec = xol_make_section_with_flags(d, s.name.c_str(), s.flags);
    if (!sec || !xol_set_section_size(sec, s.bytes.size())) {
      xol_close(d);
      return false;
    }
    sec->vma = s.vma;
    sec->lma = s.lma == ~uint64_t(0) ? s.vma : s.lma;
    made.push_back(sec);
  }
  for (size_t i = 0; i < sections.size(); i++) {
    if (!(sections[i].flags & SF_HAS_CONTENTS) || sections[i].bytes.empty())
      continue;
    if (!xol_set_section_contents(d, made[i], sections[i].bytes.data(), 0,
                                  sections[i].bytes.size())) {
      xol_close(d);
      return false;
    }
  }
  if (start)
    xol_set_start_address(d, start);
  return xol_close(d);
}

// Opens PATH as TARGET and recognises it as an object; null on failure.
inline xol *open_read(const std::string &path, const char *target) {
  xol *d = xol_openr(path.c_str(), target);
  if (!d)
    return nullptr;
  if (!xol_check_format(d, xol_object)) {
    xol_close(d);
    return nullptr;
  }
  return d;
}

inline std::vector<uint8_t> contents(xol *d, asection *sec) {
  std::vector<uint8_t> out(sec->size);
  if (!xol_get_section_contents(d, sec, out.data(), 0, sec->size))
    out.clear();
  return out;
}

// The loaded image of all sections, from the lowest address to the highest
// end, gaps zero-filled (as a raw binary output lays it out).
inline std::vector<uint8_t> image_of(xol *d, uint64_t *base_out = nullptr) {
  uint64_t lo = ~uint64_t(0), hi = 0;
  for (asection *s = d->first_section; s; s = s->next) {
    if (!s->size)
      continue;
    lo = std::min<uint64_t>(lo, s->lma);
    hi = std::max<uint64_t>(hi, s->lma + s->size);
  }
  std::vector<uint8_t> img;
  if (lo > hi)
    return img;
  img.assign(hi - lo, 0);
  for (asection *s = d->first_section; s; s = s->next) {
    if (!s->size)
      continue;
    auto c = contents(d, s);
    std::copy(c.begin(), c.end(), img.begin() + (s->lma - lo));
  }
  if (base_out)
    *base_out = lo;
  return img;
}

inline std::vector<asymbol *> symbols(xol *d) {
  long n = d->target->symtab_size(d);
  std::vector<asymbol *> v(n > 0 ? n / sizeof(asymbol *) : 1);
  long got = d->target->read_symtab(d, v.data());
  v.resize(got > 0 ? got : 0);
  return v;
}

// Runs TARGET's object recogniser on PATH directly, so that its own error
// code is seen (recognition would try the other targets after it).
inline bool recognise_as(const std::string &path, const char *target, int *error) {
  xol *d = xol_openr(path.c_str(), target);
  if (!d) {
    *error = xol_get_error();
    return false;
  }
  xol_set_error(xol_error_no_error);
  bool ok = d->target->recognise_object(d) != nullptr;
  *error = xol_get_error();
  xol_close(d);
  return ok;
}

inline std::vector<uint8_t> seq(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = static_cast<uint8_t>(first + i);
  return v;
}

}  // namespace hext
