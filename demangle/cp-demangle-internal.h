// Internal helpers shared by the demangler sources.
#pragma once

#include <stddef.h>

#include "xol-demangle.h"

namespace xol_dm {

// Hard bound on parse nesting that holds even when the option word lifts the
// input-size limit: deeper names fail instead of exhausting the stack.
constexpr int kMaxParseDepth = 2048;

// Printer limits: total characters written and total nodes visited for one
// print.  Shared substitutions can make a short name print exponentially.
constexpr size_t kMaxPrintOutput = size_t(64) << 10;
constexpr size_t kMaxPrintWork = size_t(64) << 10;

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
inline bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
inline bool is_alpha(int c) { return is_lower(c) || is_upper(c); }

char *dup_string(const char *s);

}  // namespace xol_dm
