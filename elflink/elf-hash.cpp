// Numbering of .dynsym and the .hash, .gnu.hash and .dynstr sections.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "elflink/elf-link-private.h"

using namespace elflink;

namespace {

const uint32_t kBucketSizes[] = {1,    3,    17,   37,   67,    97,    131,   197, 263,
                                 521,  1031, 2053, 4099, 8209,  16411, 32771, 0};

// The bucket count for N hashed values.
uint32_t compute_bucket_count(uint64_t n, bool gnu) {
  uint32_t best = 1;
  for (unsigned i = 0; kBucketSizes[i] != 0; i++) {
    best = kBucketSizes[i];
    if (kBucketSizes[i + 1] == 0 || n < kBucketSizes[i + 1])
      break;
  }
  if (gnu && best < 2)
    best = 2;
  return best;
}

// With optimize_hash_size: the bucket count that costs least for the hash
// VALUES, weighing the table's size (ENTRY bytes per word, DYNSYMS
// symbols) against the squared chain lengths, with a penalty per page of
// buckets; the search stops after 100 candidates without improvement.  No
// values give the table's count (never 0 buckets).
uint32_t optimized_bucket_count(const std::vector<uint32_t> &values, bool gnu,
                                uint64_t dynsyms, uint64_t entry) {
  uint64_t n = values.size();
  if (n == 0 || n > (uint64_t(1) << 30) || entry == 0)
    return compute_bucket_count(n, gnu);
  uint64_t minsize = std::max<uint64_t>(n / 4, gnu ? 2 : 1);
  uint64_t maxsize = 2 * n;
  uint64_t best = 2 * n + (gnu && (2 * n) % 32 == 0 ? 1 : 0);
  std::vector<uint64_t> counts;
  uint64_t best_cost = ~uint64_t(0);
  unsigned since_best = 0;
  for (uint64_t i = minsize; i < maxsize; i++) {
    if (gnu && i % 32 == 0)
      continue;
    counts.assign(i, 0);
    for (uint32_t v : values)
      counts[v % i]++;
    uint64_t cost = (2 + dynsyms) * entry;
    for (uint64_t c : counts)
      cost += c * c;
    uint64_t pages = i / (4096 / entry) + 1;
    cost *= pages * pages;
    if (cost < best_cost) {
      best_cost = cost;
      best = i;
      since_best = 0;
    } else if (++since_best == 100) {
      break;
    }
  }
  return best > 0xffffffffu ? compute_bucket_count(n, gnu) : static_cast<uint32_t>(best);
}

// The name hashed for an entry: cut at a version suffix.
std::string hashed_name(const elf_link_entry *h) {
  const char *n = elf_entry_name(h);
  if (h->version_state == VERSION_DEFAULT || h->version_state == VERSION_HIDDEN) {
    const char *at = strchr(n, '@');
    if (at)
      return std::string(n, at);
  }
  return n;
}

void put32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// An undefined symbol that only has a PLT entry is never looked up here.
bool x86_like_plt_only(const elf_link_entry *h) { return !elf_entry_is_defined(h); }

}  // namespace

namespace elflink {

// The hash sections' contents, built when .dynsym is numbered.
struct hash_contents {
  std::vector<unsigned char> sysv;
  std::vector<unsigned char> gnu;
};

}  // namespace elflink

extern "C" {

uint64_t _xol_elf_link_renumber_dynsyms(xol *out, xol_link_context *info,
                                        unsigned *section_sym_count) {
  elf_link_hash_table *t = elf_hash_table(info);
  elf_link_private *p = private_of(t);
  if (section_sym_count)
    *section_sym_count = 0;
  std::vector<elf_link_entry *> locals, globals;
  std::pair<std::vector<elf_link_entry *> *, std::vector<elf_link_entry *> *> lists(&locals,
                                                                                    &globals);
  xol_link_hash_traverse(
      &t->root,
      [](xol_link_entry *e, void *data) {
        auto *v = static_cast<std::pair<std::vector<elf_link_entry *> *,
                                        std::vector<elf_link_entry *> *> *>(data);
        elf_link_entry *h = reinterpret_cast<elf_link_entry *>(e);
        if (h->dynamic_symbol_index == -1 || h->root.kind == link_hash_indirect)
          return true;
        (h->made_local ? v->first : v->second)->push_back(h);
        return true;
      },
      &lists);
  p->dynsyms.clear();
  for (elf_link_entry *h : locals)
    p->dynsyms.push_back(h);
  t->local_dynsym_count = locals.size();
  for (elf_link_entry *h : globals)
    p->dynsyms.push_back(h);
  for (size_t i = 0; i < p->dynsyms.size(); i++)
    p->dynsyms[i]->dynamic_symbol_index = static_cast<int64_t>(i + 1);
  t->dynsym_count = p->dynsyms.size() + 1;
  return t->dynsym_count;
}

bool xol_elf_size_dynsym_hash_dynstr(xol *out, xol_link_context *info) {
  if (!is_elf_hash_table(info->link_table))
    return true;
  elf_link_hash_table *t = elf_hash_table(info);
  elf_link_private *p = private_of(t);
  const elf_backend_table *be = get_elf_backend_data(out);
  if (be->init_index_section)
    be->init_index_section(out, info);
  if (!t->dynamic_sections_made)
    return true;
  uint64_t n = _xol_elf_link_renumber_dynsyms(out, info, nullptr);
  const elf_class_size_info *si = elf_size_info(out);
  bool is64 = si->arch_bits == 64;

  // .gnu.hash wants the hashed symbols last, grouped by bucket.
  // Placement has not run yet: a defined, exported symbol is hashed.
  auto hashable = [&](elf_link_entry *h) {
    // A canonical PLT entry gives a library function its address here.
    bool canonical_plt = h->plt_slot != -1 && h->address_equality_needed &&
                         !h->defined_regular && !xol_link_pic(info);
    return (h->defined_regular || h->needs_copy_reloc || canonical_plt) &&
           elf_entry_is_defined(h) && !h->made_local && !x86_like_plt_only(h);
  };
  std::vector<elf_link_entry *> unhashed, hashed;
  for (elf_link_entry *h : p->dynsyms) {
    if (h->made_local)
      unhashed.push_back(h);
    else if (hashable(h))
      hashed.push_back(h);
    else
      unhashed.push_back(h);
  }
  std::vector<uint32_t> ghash(hashed.size());
  for (size_t i = 0; i < hashed.size(); i++)
    ghash[i] = xol_elf_gnu_hash(hashed_name(hashed[i]).c_str());
  uint64_t hash_entry = si->hash_entry_size ? si->hash_entry_size : 4;
  uint32_t nbuckets_gnu =
      info->optimize_hash_size
          ? optimized_bucket_count(ghash, true, p->dynsyms.size() + 1, hash_entry)
          : compute_bucket_count(hashed.size(), true);
  if (p->gnu_hash) {
    std::vector<size_t> order(hashed.size());
    for (size_t i = 0; i < order.size(); i++)
      order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return ghash[a] % nbuckets_gnu < ghash[b] % nbuckets_gnu;
    });
    std::vector<elf_link_entry *> h2;
    std::vector<uint32_t> g2;
    for (size_t i : order) {
      h2.push_back(hashed[i]);
      g2.push_back(ghash[i]);
    }
    hashed.swap(h2);
    ghash.swap(g2);
  }
  p->dynsyms.clear();
  for (elf_link_entry *h : unhashed)
    p->dynsyms.push_back(h);
  for (elf_link_entry *h : hashed)
    p->dynsyms.push_back(h);
  for (size_t i = 0; i < p->dynsyms.size(); i++)
    p->dynsyms[i]->dynamic_symbol_index = static_cast<int64_t>(i + 1);
  uint32_t symindx = static_cast<uint32_t>(n - hashed.size());
  p->gnu_hash_symbias = symindx;

  // .dynstr: names of the dynamic symbols.
  for (elf_link_entry *h : p->dynsyms)
    h->dynstr_offset = dynstr_add(p, hashed_name(h).c_str());
  if (!size_version_sections(out, info))
    return false;

  t->dynsym_section->size = n * si->sym_entry_size;
  if (p->hash) {
    uint32_t nb;
    if (info->optimize_hash_size) {
      std::vector<uint32_t> values(p->dynsyms.size());
      for (size_t i = 0; i < p->dynsyms.size(); i++)
        values[i] = xol_elf_hash(hashed_name(p->dynsyms[i]).c_str());
      nb = optimized_bucket_count(values, false, n, hash_entry);
    } else {
      nb = compute_bucket_count(n - 1, false);
    }
    t->hash_bucket_count = nb;
    uint64_t e = 4;
    std::vector<unsigned char> &c = p->hash_bytes;
    c.assign((2 + nb + n) * e, 0);
    put32(&c[0], nb);
    put32(&c[4], static_cast<uint32_t>(n));
    std::vector<uint32_t> buckets(nb, 0), chains(n, 0);
    for (size_t i = 0; i < p->dynsyms.size(); i++) {
      uint32_t hv = xol_elf_hash(hashed_name(p->dynsyms[i]).c_str());
      uint32_t idx = static_cast<uint32_t>(i + 1);
      uint32_t b = hv % nb;
      chains[idx] = buckets[b];
      buckets[b] = idx;
    }
    for (uint32_t i = 0; i < nb; i++)
      put32(&c[8 + 4 * i], buckets[i]);
    for (uint64_t i = 0; i < n; i++)
      put32(&c[8 + 4 * nb + 4 * i], chains[i]);
    p->hash->size = c.size();
  }
  if (p->gnu_hash) {
    std::vector<unsigned char> &c = p->gnu_hash_bytes;
    uint64_t nsyms = hashed.size();
    unsigned word = is64 ? 8 : 4;
    if (nsyms == 0) {
      c.assign(16 + word + 4, 0);
      put32(&c[0], 1);
      put32(&c[4], static_cast<uint32_t>(n));
      put32(&c[8], 1);
      put32(&c[12], 0);
    } else {
      unsigned bits = 0;
      while ((uint64_t(1) << bits) <= nsyms)
        bits++;
      unsigned maskbitslog2 = bits;
      if (maskbitslog2 < 3)
        maskbitslog2 = 5;
      else if ((nsyms >> (maskbitslog2 - 2)) & 1)
        maskbitslog2 += 3;
      else
        maskbitslog2 += 2;
      unsigned shift1;
      if (is64) {
        if (maskbitslog2 == 5)
          maskbitslog2 = 6;
        shift1 = 6;
      } else {
        shift1 = 5;
      }
      uint32_t shift2 = maskbitslog2;
      uint64_t maskbits = uint64_t(1) << maskbitslog2;
      uint64_t maskwords = uint64_t(1) << (maskbitslog2 - shift1);
      uint64_t mask = (uint64_t(1) << shift1) - 1;
      c.assign(16 + maskbits / 8 + 4 * nbuckets_gnu + 4 * nsyms, 0);
      put32(&c[0], nbuckets_gnu);
      put32(&c[4], symindx);
      put32(&c[8], static_cast<uint32_t>(maskwords));
      put32(&c[12], shift2);
      std::vector<uint64_t> bloom(maskwords, 0);
      std::vector<uint32_t> first(nbuckets_gnu, 0);
      size_t bucket_base = 16 + maskbits / 8;
      size_t chain_base = bucket_base + 4 * nbuckets_gnu;
      for (size_t i = 0; i < nsyms; i++) {
        uint32_t hv = ghash[i];
        uint32_t b = hv % nbuckets_gnu;
        if (first[b] == 0)
          first[b] = static_cast<uint32_t>(symindx + i);
        uint64_t wi = (hv >> shift1) & ((maskbits >> shift1) - 1);
        bloom[wi] |= uint64_t(1) << (hv & mask);
        bloom[wi] |= uint64_t(1) << ((hv >> shift2) & mask);
        bool last = i + 1 == nsyms || ghash[i + 1] % nbuckets_gnu != b;
        put32(&c[chain_base + 4 * i], last ? (hv | 1) : (hv & ~1u));
      }
      for (uint32_t b = 0; b < nbuckets_gnu; b++)
        put32(&c[bucket_base + 4 * b], first[b]);
      for (uint64_t w = 0; w < maskwords; w++)
        for (unsigned k = 0; k < word; k++)
          c[16 + w * word + k] = static_cast<unsigned char>(bloom[w] >> (8 * k));
    }
    p->gnu_hash->size = c.size();
  }
  for (uint32_t i = 0; i <= info->spare_dt_null_count; i++)
    _xol_elf_add_dynamic_entry(info, DT_NULL, 0);
  if (p->dynstr_bytes.empty())
    p->dynstr_bytes.push_back(0);
  p->dynstr->size = p->dynstr_bytes.size();
  return true;
}

}  // extern "C"
