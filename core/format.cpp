// Format recognition: decide which target vector and which format describe
// a file opened for reading, and prepare descriptors opened for writing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libxol.h"

namespace {

/* What a recogniser changes in a descriptor, so that it can be put back. */
struct saved_state {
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
   section table of the same kind.  */
bool save_state(xol *d, saved_state *st, xol_cleanup_routine cleanup) {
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
  if (!xol_hash_table_init(&d->section_table, st->section_table.entry_constructor,
                           st->section_table.entry_size)) {
    d->section_table = st->section_table;
    xol_release(d, st->marker);
    st->marker = nullptr;
    return false;
  }
  return true;
}

/* Puts ST back into D: D's current section table is freed and the arena is
   released to ST's marker.  */
void restore_state(xol *d, saved_state *st) {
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
void finish_state(xol *d, saved_state *st) {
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

/* Forgets what the previous try made: back-end data, architecture, flags
   and sections, and runs its pending cleanup once.  */
void reset_descriptor(xol *d, unsigned int entry_section_id, xol_cleanup_routine *cleanup) {
  xol_next_section_id = entry_section_id;
  if (*cleanup != nullptr) {
    xol_cleanup_routine c = *cleanup;
    *cleanup = nullptr;
    c(d);
  }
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

constexpr size_t kPartialBase = 25;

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

  const size_t entries = _xol_target_vector_entries;
  const xol_target **candidates = nullptr;
  if (matching != nullptr || xol_associated_targets[0] != nullptr) {
    candidates = (const xol_target **)xol_malloc(2 * entries * sizeof(*candidates));
    if (candidates == nullptr)
      return false;
  }

  d->format = format;
  const xol_target *save_targ = d->target;
  saved_state entry{};
  saved_state kept{};
  bool have_kept = false;
  xol_cleanup_routine cleanup = nullptr;
  const xol_target *winner = nullptr;
  size_t n_candidates = 0;
  bool ambiguous = false;

  if (!save_state(d, &entry, nullptr)) {
    d->format = xol_unknown;
    free(candidates);
    return false;
  }

  /* The named target first.  */
  if (!d->target_from_default) {
    if (xol_seek(d, 0, SEEK_SET) != 0)
      goto err_ret;
    cleanup = recognise(d, d->target, format);
    if (cleanup != nullptr) {
      goto ok_ret;
    }
    if (save_targ == &binary_vec && format == xol_archive) {
      xol_set_error(xol_error_file_not_recognized);
      goto err_ret;
    }
  }

  {
    unsigned int best_rank = 256;
    size_t best_count = 0;
    size_t match_count = 0;
    size_t partial_index = kPartialBase;
    const xol_target *right_targ = nullptr;
    const xol_target *partial_choice = nullptr;

    for (const xol_target *const *tp = _xol_recognition_targets; *tp != nullptr; tp++) {
      const xol_target *t = *tp;
      if (t == &binary_vec || (t == &plugin_vec && match_count != 0) ||
          (!d->target_from_default && t == save_targ))
        continue;

      reset_descriptor(d, entry.next_section_id, &cleanup);
      saved_state *high = have_kept ? &kept : &entry;
      xol_release(d, high->marker);
      high->marker = xol_alloc(d, 1);
      if (high->marker == nullptr)
        goto err_ret;

      d->target = t;
      if (xol_seek(d, 0, SEEK_SET) != 0)
        goto err_ret;
      cleanup = recognise(d, t, format);
      if (cleanup == nullptr)
        continue;

      unsigned int rank = t == &plugin_vec ? plugin_vec.match_rank : d->target->match_rank;
      if (format == xol_archive &&
          (!d->has_symbol_map || xol_get_error() == xol_error_wrong_object_format)) {
        if (partial_choice != xol_default_target)
          partial_choice = t;
        if (candidates != nullptr && partial_index < 2 * entries)
          candidates[partial_index] = t;
        partial_index++;
      } else {
        if (d->target == xol_default_target) {
          goto ok_ret;
        }
        if (candidates != nullptr && match_count < entries)
          candidates[match_count] = d->target;
        match_count++;
        if (rank < best_rank) {
          best_rank = rank;
          best_count = 1;
          right_targ = d->target;
        } else if (rank == best_rank) {
          best_count++;
          right_targ = d->target;
        }
      }

      if (!have_kept) {
        if (!save_state(d, &kept, cleanup)) {
          xol_cleanup_routine c = cleanup;
          cleanup = nullptr;
          c(d);
          goto err_ret;
        }
        kept.target = d->target;
        have_kept = true;
        cleanup = nullptr;
      }
    }

    if (best_count == 1) {
      winner = right_targ;
    } else {
      size_t n = match_count;
      if (match_count == 0) {
        size_t partials = partial_index - kPartialBase;
        if (partial_choice != nullptr && partial_choice == xol_default_target) {
          winner = partial_choice;
          n = 0;
        } else if (partials == 1) {
          winner = partial_choice;
          n = 0;
        } else {
          n = partials;
          if (n >= 2 && candidates != nullptr)
            memmove(candidates, candidates + kPartialBase,
                    (n < entries ? n : entries) * sizeof(*candidates));
        }
      }
      if (winner == nullptr && n >= 2) {
        for (const xol_target *const *assoc = xol_associated_targets;
             *assoc != nullptr && winner == nullptr; assoc++)
          for (size_t i = 0; candidates != nullptr && i < n && i < entries; i++)
            if (candidates[i] == *assoc && (*assoc)->match_rank <= best_rank) {
              winner = *assoc;
              break;
            }
        if (winner == nullptr && candidates != nullptr && best_count != n) {
          size_t limit = n < entries ? n : entries;
          for (size_t i = 0; i < limit && winner == nullptr; i++)
            if (candidates[i]->match_rank <= best_rank)
              winner = candidates[i];
          if (winner == nullptr)
            winner = candidates[limit - 1];
        }
        if (winner == nullptr) {
          ambiguous = true;
          n_candidates = n;
        }
      }
    }

    /* Whatever the outcome, put the first successful try back in place. */
    if (have_kept) {
      /* The last try's data goes first if it was not kept.  */
      if (cleanup != nullptr) {
        xol_cleanup_routine c = cleanup;
        cleanup = nullptr;
        c(d);
      }
      restore_state(d, &kept);
      cleanup = kept.cleanup;
      kept.cleanup = nullptr;
      have_kept = false;
    }

    if (winner != nullptr) {
      d->target = winner;
      if (winner != kept.target) {
        reset_descriptor(d, entry.next_section_id, &cleanup);
        xol_release(d, entry.marker);
        entry.marker = xol_alloc(d, 1);
        if (entry.marker == nullptr)
          goto err_ret;
        if (xol_seek(d, 0, SEEK_SET) != 0)
          goto err_ret;
        cleanup = recognise(d, winner, format);
        if (cleanup == nullptr) {
          /* The winner matched before; failing now (an I/O error, memory)
             fails the whole check with that error.  */
          xol_assert(__FILE__, __LINE__);
          goto err_ret;
        }
      }
      goto ok_ret;
    }

    if (ambiguous) {
      d->format = xol_unknown;
      d->target = save_targ;
      xol_set_error(xol_error_file_ambiguously_recognized);
      if (matching != nullptr && candidates != nullptr) {
        char **names = (char **)candidates;
        for (size_t i = 0; i < n_candidates; i++)
          names[i] = (char *)candidates[i]->target_name;
        names[n_candidates] = nullptr;
        *matching = names;
        candidates = nullptr;
      }
      goto err_ret;
    }

    xol_set_error(xol_error_file_not_recognized);
    goto err_ret;
  }

ok_ret:
  if (d->direction == xol_both_direction)
    d->output_begun = 1;
  free(candidates);
  if (have_kept) {
    finish_state(d, &kept);
    have_kept = false;
  }
  xol_hash_table_free(&entry.section_table);
  return true;

err_ret:
  if (cleanup != nullptr) {
    xol_cleanup_routine c = cleanup;
    cleanup = nullptr;
    c(d);
  }
  d->target = save_targ;
  d->format = xol_unknown;
  free(candidates);
  if (have_kept) {
    finish_state(d, &kept);
    have_kept = false;
  }
  restore_state(d, &entry);
  return false;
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
