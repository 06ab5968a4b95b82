// Format recognition: decide which target vector and which format describe
// a file opened for reading, and prepare descriptors opened for writing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libxol.h"

namespace {

/* What a recogniser changes in a descriptor, so that it can be put back. */
struct xol_saved_state {
  void *backend_data;
  const xol_arch_info *arch;
  uint32_t file_flags;
  asection *first_section;
  asection *last_section;
  uint32_t section_count;
  xol_hash_table section_table;
  unsigned int next_section_id;
  xol_build_id_record *build_id;
  void *marker;
  xol_cleanup_routine cleanup;
  const xol_target *target;
};

/* Records D's state in ST (with a fresh arena marker) and gives D an empty
   section table of the same kind, at the small size a new descriptor's
   table starts with (it grows with its sections; a default-size bucket
   array would cost every file checked 32 KiB of cleared memory).  */
bool save_state(xol *d, xol_saved_state *st, xol_cleanup_routine cleanup) {
  st->marker = xol_alloc(d, 1);
  if (st->marker == nullptr)
    return false;
  st->backend_data = d->backend_data;
  st->arch = d->arch;
  st->file_flags = d->file_flags;
  st->first_section = d->first_section;
  st->last_section = d->last_section;
  st->section_count = d->section_count;
  st->section_table = d->section_table;
  st->next_section_id = xol_next_section_id;
  st->build_id = d->build_id;
  st->cleanup = cleanup;
  st->target = d->target;
  if (!xol_hash_table_init_n(&d->section_table, st->section_table.entry_constructor,
                             st->section_table.entry_size, 13)) {
    d->section_table = st->section_table;
    xol_release(d, st->marker);
    st->marker = nullptr;
    return false;
  }
  return true;
}

/* Puts ST back into D: D's current section table is freed and the arena is
   released to ST's marker.  */
void restore_state(xol *d, xol_saved_state *st) {
  xol_hash_table_free(&d->section_table);
  d->section_table = st->section_table;
  d->backend_data = st->backend_data;
  d->arch = st->arch;
  d->file_flags = st->file_flags;
  d->first_section = st->first_section;
  d->last_section = st->last_section;
  d->section_count = st->section_count;
  xol_next_section_id = st->next_section_id;
  d->build_id = st->build_id;
  if (st->marker != nullptr)
    xol_release(d, st->marker);
  st->marker = nullptr;
}

/* Drops a kept state without restoring it: its cleanup routine runs on its
   own back-end data, and its section table is freed.  */
void finish_state(xol *d, xol_saved_state *st) {
  if (st->cleanup != nullptr) {
    void *current = d->backend_data;
    d->backend_data = st->backend_data;
    xol_cleanup_routine cleanup = st->cleanup;
    st->cleanup = nullptr;
    cleanup(d);
    d->backend_data = current;
  }
  xol_hash_table_free(&st->section_table);
}

/* Runs a pending cleanup routine once.  */
void run_cleanup(xol *d, xol_cleanup_routine *cleanup) {
  if (*cleanup != nullptr) {
    xol_cleanup_routine c = *cleanup;
    *cleanup = nullptr;
    c(d);
  }
}

/* Forgets what the previous try made: back-end data, architecture, flags
   and sections, and runs its pending cleanup once.  */
void reset_descriptor(xol *d, unsigned int entry_section_id, xol_cleanup_routine *cleanup) {
  xol_next_section_id = entry_section_id;
  run_cleanup(d, cleanup);
  d->backend_data = nullptr;
  d->arch = &xol_default_arch_struct;
  d->file_flags &= XF_FLAGS_SAVED;
  xol_section_list_clear(d);
}

xol_cleanup_routine recognise(xol *d, const xol_target *t, xol_format format) {
  /* Each try starts from a neutral error code, so that what one recogniser
     left cannot make the next one's success look like a partial match.  */
  xol_set_error(xol_error_wrong_format);
  switch (format) {
    case xol_unknown:
      return t->recognise_unknown(d);
    case xol_object:
      return t->recognise_object(d);
    case xol_archive:
      return t->recognise_archive(d);
    case xol_core:
      return t->recognise_core(d);
    default:
      return nullptr;
  }
}

bool start_format(xol *d, const xol_target *t, xol_format format) {
  switch (format) {
    case xol_unknown:
      return t->start_unknown(d);
    case xol_object:
      return t->start_object(d);
    case xol_archive:
      return t->start_archive(d);
    case xol_core:
      return t->start_core(d);
    default:
      return false;
  }
}

/* Partial matches (archives without a map, or whose first member is of
   another format) are recorded from this index of the candidate list on.  */
constexpr size_t kPartialBase = 25;

/* One format check in progress: the descriptor's state on entry, the first
   successful try (kept, so that its data can be put back), and the tally of
   full and partial matches.  */
struct format_check {
  xol *d;
  xol_format format;
  char ***matching;
  const xol_target *named;  // the descriptor's target on entry
  size_t entries;
  const xol_target **candidates = nullptr;  // 2 x entries, or null
  xol_saved_state entry{};
  xol_saved_state kept{};
  bool have_kept = false;
  xol_cleanup_routine cleanup = nullptr;  // of the try in place

  unsigned int best_rank = 256;
  size_t best_count = 0;
  size_t match_count = 0;
  size_t partial_index = kPartialBase;
  const xol_target *right_targ = nullptr;
  const xol_target *partial_choice = nullptr;
};

/* What a step leaves to do.  */
enum class step { go_on, matched, failed };

/* Recognition with the descriptor's own target, when one was named.  */
step try_named_target(format_check &fc) {
  xol *d = fc.d;
  if (d->target_from_default)
    return step::go_on;
  if (xol_seek(d, 0, SEEK_SET) != 0)
    return step::failed;
  fc.cleanup = recognise(d, d->target, fc.format);
  if (fc.cleanup != nullptr)
    return step::matched;
  if (fc.named == &binary_vec && fc.format == xol_archive) {
    xol_set_error(xol_error_file_not_recognized);
    return step::failed;
  }
  return step::go_on;
}

/* Counts a successful try of T: a partial match, or a full one ranked
   against the best so far.  Matched when T is the default target.  */
step tally_match(format_check &fc, const xol_target *t) {
  xol *d = fc.d;
  unsigned int rank = t == &plugin_vec ? plugin_vec.match_rank : d->target->match_rank;
  if (fc.format == xol_archive &&
      (!d->has_symbol_map || xol_get_error() == xol_error_wrong_object_format)) {
    if (fc.partial_choice != xol_default_target)
      fc.partial_choice = t;
    if (fc.candidates != nullptr && fc.partial_index < 2 * fc.entries)
      fc.candidates[fc.partial_index] = t;
    fc.partial_index++;
    return step::go_on;
  }
  if (d->target == xol_default_target)
    return step::matched;
  if (fc.candidates != nullptr && fc.match_count < fc.entries)
    fc.candidates[fc.match_count] = d->target;
  fc.match_count++;
  if (rank < fc.best_rank) {
    fc.best_rank = rank;
    fc.best_count = 1;
    fc.right_targ = d->target;
  } else if (rank == fc.best_rank) {
    fc.best_count++;
    fc.right_targ = d->target;
  }
  return step::go_on;
}

/* Keeps the first successful try's state, so that later tries start from
   a clean descriptor and the first can be put back.  */
bool keep_first_match(format_check &fc) {
  if (fc.have_kept)
    return true;
  if (!save_state(fc.d, &fc.kept, fc.cleanup)) {
    run_cleanup(fc.d, &fc.cleanup);
    return false;
  }
  fc.kept.target = fc.d->target;
  fc.have_kept = true;
  fc.cleanup = nullptr;
  return true;
}

/* Tries every recognition target but the named one, each from a clean
   descriptor.  */
step try_every_target(format_check &fc) {
  xol *d = fc.d;
  for (const xol_target *const *tp = _xol_recognition_targets; *tp != nullptr; tp++) {
    const xol_target *t = *tp;
    if (t == &binary_vec || (t == &plugin_vec && fc.match_count != 0) ||
        (!d->target_from_default && t == fc.named))
      continue;

    reset_descriptor(d, fc.entry.next_section_id, &fc.cleanup);
    xol_saved_state *high = fc.have_kept ? &fc.kept : &fc.entry;
    xol_release(d, high->marker);
    high->marker = xol_alloc(d, 1);
    if (high->marker == nullptr)
      return step::failed;

    d->target = t;
    if (xol_seek(d, 0, SEEK_SET) != 0)
      return step::failed;
    fc.cleanup = recognise(d, t, fc.format);
    if (fc.cleanup == nullptr)
      continue;
    if (tally_match(fc, t) == step::matched)
      return step::matched;
    if (!keep_first_match(fc))
      return step::failed;
  }
  return step::go_on;
}

/* The target the tally chooses, or null; *AMBIGUOUS is set with the number
   of candidates left in fc.candidates when none can be chosen.  */
const xol_target *choose_winner(format_check &fc, size_t *ambiguous) {
  *ambiguous = 0;
  if (fc.best_count == 1)
    return fc.right_targ;
  const xol_target *winner = nullptr;
  const xol_target **candidates = fc.candidates;
  const size_t entries = fc.entries;
  size_t n = fc.match_count;
  if (fc.match_count == 0) {
    size_t partials = fc.partial_index - kPartialBase;
    if (fc.partial_choice != nullptr && fc.partial_choice == xol_default_target)
      return fc.partial_choice;
    if (partials == 1)
      return fc.partial_choice;
    n = partials;
    if (n >= 2 && candidates != nullptr)
      memmove(candidates, candidates + kPartialBase,
              (n < entries ? n : entries) * sizeof(*candidates));
  }
  if (n < 2)
    return nullptr;
  for (const xol_target *const *assoc = xol_associated_targets;
       *assoc != nullptr && winner == nullptr; assoc++)
    for (size_t i = 0; candidates != nullptr && i < n && i < entries; i++)
      if (candidates[i] == *assoc && (*assoc)->match_rank <= fc.best_rank) {
        winner = *assoc;
        break;
      }
  if (winner == nullptr && candidates != nullptr && fc.best_count != n) {
    size_t limit = n < entries ? n : entries;
    for (size_t i = 0; i < limit && winner == nullptr; i++)
      if (candidates[i]->match_rank <= fc.best_rank)
        winner = candidates[i];
    if (winner == nullptr)
      winner = candidates[limit - 1];
  }
  if (winner == nullptr)
    *ambiguous = n;
  return winner;
}

/* Puts the first successful try back in place, whatever the outcome; the
   last try's data goes first if it was not kept.  */
void restore_first_match(format_check &fc) {
  if (!fc.have_kept)
    return;
  run_cleanup(fc.d, &fc.cleanup);
  restore_state(fc.d, &fc.kept);
  fc.cleanup = fc.kept.cleanup;
  fc.kept.cleanup = nullptr;
  fc.have_kept = false;
}

/* Makes WINNER the descriptor's target, recognising the file again when the
   state in place is another target's.  */
step adopt_winner(format_check &fc, const xol_target *winner) {
  xol *d = fc.d;
  d->target = winner;
  if (winner == fc.kept.target)
    return step::matched;
  reset_descriptor(d, fc.entry.next_section_id, &fc.cleanup);
  xol_release(d, fc.entry.marker);
  fc.entry.marker = xol_alloc(d, 1);
  if (fc.entry.marker == nullptr)
    return step::failed;
  if (xol_seek(d, 0, SEEK_SET) != 0)
    return step::failed;
  fc.cleanup = recognise(d, winner, fc.format);
  if (fc.cleanup == nullptr) {
    /* The winner matched before; failing now (an I/O error, memory) fails
       the whole check with that error.  */
    xol_assert(__FILE__, __LINE__);
    return step::failed;
  }
  return step::matched;
}

/* "file format is ambiguous", with the N candidates' names handed to the
   caller when asked for (the candidate array becomes the name list).  */
void report_ambiguous(format_check &fc, size_t n) {
  fc.d->format = xol_unknown;
  fc.d->target = fc.named;
  xol_set_error(xol_error_file_ambiguously_recognized);
  if (fc.matching != nullptr && fc.candidates != nullptr) {
    char **names = (char **)fc.candidates;
    for (size_t i = 0; i < n; i++)
      names[i] = (char *)fc.candidates[i]->target_name;
    names[n] = nullptr;
    *fc.matching = names;
    fc.candidates = nullptr;
  }
}

/* The check succeeded: the try in place stays, the rest is dropped.  */
bool succeed(format_check &fc) {
  xol *d = fc.d;
  if (d->direction == xol_both_direction)
    d->output_begun = 1;
  free(fc.candidates);
  if (fc.have_kept) {
    finish_state(d, &fc.kept);
    fc.have_kept = false;
  }
  xol_hash_table_free(&fc.entry.section_table);
  return true;
}

/* The check failed: the descriptor is put back as it was on entry.  */
bool fail(format_check &fc) {
  xol *d = fc.d;
  run_cleanup(d, &fc.cleanup);
  d->target = fc.named;
  d->format = xol_unknown;
  free(fc.candidates);
  if (fc.have_kept) {
    finish_state(d, &fc.kept);
    fc.have_kept = false;
  }
  restore_state(d, &fc.entry);
  return false;
}

/* The outcome of a step that ended the check.  */
bool finish(format_check &fc, step s) { return s == step::matched ? succeed(fc) : fail(fc); }

}  // namespace

extern "C" {

const xol_target *const *_xol_recognition_targets = xol_target_table;

XOL_API bool xol_check_format_matches(xol *d, xol_format format, char ***matching) {
  if (matching != nullptr)
    *matching = nullptr;
  if ((d->direction != xol_read_direction && d->direction != xol_both_direction) ||
      d->format >= xol_type_end || (unsigned)format >= xol_type_end) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (d->format != xol_unknown)
    return d->format == (unsigned)format;

  format_check fc{d, format, matching, d->target, _xol_target_vector_entries};
  if (matching != nullptr || xol_associated_targets[0] != nullptr) {
    fc.candidates = (const xol_target **)xol_malloc(2 * fc.entries * sizeof(*fc.candidates));
    if (fc.candidates == nullptr)
      return false;
  }

  d->format = format;
  if (!save_state(d, &fc.entry, nullptr)) {
    d->format = xol_unknown;
    free(fc.candidates);
    return false;
  }

  step s = try_named_target(fc);
  if (s == step::go_on)
    s = try_every_target(fc);
  if (s != step::go_on)
    return finish(fc, s);

  size_t ambiguous;
  const xol_target *winner = choose_winner(fc, &ambiguous);
  restore_first_match(fc);
  if (winner != nullptr)
    return finish(fc, adopt_winner(fc, winner));
  if (ambiguous != 0)
    report_ambiguous(fc, ambiguous);
  else
    xol_set_error(xol_error_file_not_recognized);
  return fail(fc);
}

XOL_API bool xol_check_format(xol *d, xol_format format) {
  return xol_check_format_matches(d, format, nullptr);
}

XOL_API bool xol_set_format(xol *d, xol_format format) {
  if (d->direction == xol_read_direction || d->direction == xol_both_direction ||
      d->format >= xol_type_end || (unsigned)format >= xol_type_end) {
    xol_set_error(xol_error_invalid_operation);
    return false;
  }
  if (d->format != xol_unknown)
    return d->format == (unsigned)format;
  d->format = format;
  if (!start_format(d, d->target, format)) {
    d->format = xol_unknown;
    return false;
  }
  return true;
}

XOL_API const char *xol_format_string(xol_format format) {
  switch (format) {
    case xol_unknown:
      return "unknown";
    case xol_object:
      return "object";
    case xol_archive:
      return "archive";
    case xol_core:
      return "core";
    default:
      return "invalid";
  }
}

}  // extern "C"
