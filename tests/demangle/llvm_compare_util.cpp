/*
 * Bridges the two demanglers' spellings in two stages. rewrite substitutes fixed spellings in our
 * text, and same_modulo_structure then walks the result and llvm's text with two cursors,
 * accepting extra or missing pieces that depend on what the mangled name contains. The second
 * stage expects the first one's output, since closures, parameters and the like must already be in
 * llvm's form. Both only add bits to the caller's set, so the caller zeroes it beforehand.
 */
#include "demangle/llvm_compare_util.h"

#include <cctype>
#include <cstring>

namespace dmcmp {

namespace {

// Fails when there is no digit at POS or the value passes 2^40, and then leaves N and END
// untouched; on success END is the index after the last digit.
bool read_number(const std::string &s, size_t pos, long long *n, size_t *end) {
  size_t p = pos;
  long long v = 0;
  while (p < s.size() && isdigit((unsigned char)s[p])) {
    v = v * 10 + (s[p] - '0');
    // Checked after each digit, so v * 10 stays near 1.1e13 at most and cannot overflow.
    if (v > (1LL << 40)) return false;
    ++p;
  }
  if (p == pos) return false;
  *n = v;
  *end = p;
  return true;
}

// Index after the balanced parenthesised group that starts at POS.
size_t skip_group(const std::string &s, size_t pos) {
  int depth = 0;
  for (size_t p = pos; p < s.size(); ++p) {
    if (s[p] == '(') ++depth;
    if (s[p] == ')' && --depth == 0) return p + 1;
  }
  // Unbalanced text; callers report it as a mismatch.
  return std::string::npos;
}

// llvm leaves the first entity unnumbered and counts on from 0: 1 gives "", 2 gives "0", 3 gives
// "1".
std::string llvm_index(long long n) { return n > 1 ? std::to_string(n - 2) : std::string(); }

// Replaces the closure spelling at POS; returns false when it is not one.
bool rewrite_lambda(std::string &s, size_t pos) {
  size_t open = pos + 7;  // the '(' of "{lambda("
  int depth = 0;
  size_t p = open;
  // Depth counting finds the parenthesis that closes the argument list even when an argument is
  // itself a function type.
  for (; p < s.size(); ++p) {
    if (s[p] == '(') ++depth;
    if (s[p] == ')' && --depth == 0) break;
  }
  if (p >= s.size() || p + 1 >= s.size() || s[p + 1] != '#') return false;
  long long n;
  size_t end;
  if (!read_number(s, p + 2, &n, &end) || end >= s.size() || s[end] != '}') return false;
  // Copied before the replacement, which overwrites this range: "{lambda(int)#2}" becomes
  // "'lambda0'(int)".
  std::string args = s.substr(open, p + 1 - open);
  s.replace(pos, end + 1 - pos, "'lambda" + llvm_index(n) + "'" + args);
  return true;
}

}  // namespace

std::string rewrite(const std::string &ours, unsigned *used) {
  std::string s = ours;
  size_t pos = 0;
  while ((pos = s.find("{lambda(", pos)) != std::string::npos) {
    if (rewrite_lambda(s, pos)) *used |= 1u << kClosure;
    // Advancing by one character, not past the replacement, lets a closure inside another
    // closure's arguments be rewritten too, and gets past a spelling that was refused.
    ++pos;
  }
  struct Simple {
    const char *from;
    const char *to;
    Kind kind;
    bool numbered;  // FROM is followed by a number and TAIL
    const char *tail;
  };
  static const Simple simple[] = {
      {"{unnamed type#", "'unnamed", kUnnamed, true, "}"},
      {"{parm#", "fp", kParm, true, "}"},
      {"decltype(nullptr)", "std::nullptr_t", kNullptr, false, ""},
      {"decltype (", "decltype(", kDecltype, false, ""},
      {" __vector(", " vector[", kVector, true, ")"},
      {"reference temporary #", "reference temporary", kRefTemp, true, " for "},
      {"{default arg#", "", kDefaultArg, true, "}::"},
      {"operator<< <", "operator<<<", kOperatorLess, false, ""},
      {"operator< <", "operator<<", kOperatorLess, false, ""},
      {"auto:", "auto", kAutoParm, true, ""},
      {"TLS init function for ", "thread-local initialization routine for ", kTlsText, false, ""},
      {"TLS wrapper function for ", "thread-local wrapper routine for ", kTlsText, false, ""},
      {" _Complex", " complex", kComplex, false, ""},
      {" _Imaginary", " imaginary", kComplex, false, ""},
      {" [clone .", " (.", kCloneText, false, ""},
  };
  // Each row scans the whole string before the next starts, so a later row sees what earlier rows
  // wrote.
  for (const Simple &r : simple) {
    size_t p = 0;
    size_t flen = strlen(r.from);
    while ((p = s.find(r.from, p)) != std::string::npos) {
      if (!r.numbered) {
        s.replace(p, flen, r.to);
        *used |= 1u << r.kind;
        p += strlen(r.to);
        continue;
      }
      long long n;
      size_t end;
      size_t tlen = strlen(r.tail);
      // The tail has to follow the number directly; an empty tail matches at once, as for
      // "auto:1". Otherwise the text stays as it is.
      if (!read_number(s, p + flen, &n, &end) || s.compare(end, tlen, r.tail) != 0) {
        ++p;
        continue;
      }
      // "{parm#2}" gives "fp0" and " __vector(4)" gives " vector[4]". A default-argument scope
      // vanishes together with its "::".
      std::string rep;
      if (r.kind == kUnnamed)
        rep = std::string(r.to) + llvm_index(n) + "'";
      else if (r.kind == kParm)
        rep = std::string(r.to) + llvm_index(n);
      else if (r.kind == kVector)
        rep = std::string(r.to) + std::to_string(n) + "]";
      else if (r.kind == kDefaultArg)
        rep = "";
      else if (r.kind == kAutoParm)
        rep = r.to;
      else
        rep = std::string(r.to) + " for ";
      // The tail is replaced as well, so whatever must survive of it, such as " for ", has to be
      // in rep.
      s.replace(p, end + tlen - p, rep);
      *used |= 1u << r.kind;
      p += rep.size();
    }
  }
  // The clone's closing bracket.
  for (size_t p = 0; (p = s.find(" (.", p)) != std::string::npos; ++p) {
    size_t q = s.find(']', p);
    if (q != std::string::npos && (*used & (1u << kCloneText))) s[q] = ')';
  }
  return s;
}

bool same_modulo_structure(const std::string &a, const std::string &b, const std::string &mangled,
                           unsigned *used) {
  // Expressions in template arguments (X), decltype (DT, Dt) and computed noexcept (DO) open the
  // looser rules. Searching from index 2 skips the "_Z" prefix.
  bool expr_ok = mangled.find('X', 2) != std::string::npos ||
                 mangled.find("DT", 2) != std::string::npos ||
                 mangled.find("Dt", 2) != std::string::npos ||
                 mangled.find("DO", 2) != std::string::npos;
  // Z opens a local name; starting at index 0 would find the Z of "_Z" itself.
  bool local_ok = mangled.find('Z', 2) != std::string::npos;
  bool inheriting = mangled.find("CI1") != std::string::npos || mangled.find("CI2") != std::string::npos;
  size_t i = 0, j = 0;
  // Kept apart so that a failed comparison adds nothing to the caller's set.
  unsigned local_used = 0;
  // Every pass moves at least one cursor or returns. Rules apply only where the characters differ,
  // the first that fits wins, and there is no backtracking, so their order matters.
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i;
      ++j;
      continue;
    }
    if (j > 0 && j < b.size() && b[j] == ' ' && b[j - 1] == '*' && i < a.size() && a[i] == '(') {
      ++j;
      local_used |= 1u << kDeclSpace;
      continue;
    }
    if (i + 1 < a.size() && a[i] == ' ' && a[i + 1] == '(' && j < b.size() && b[j] == '(') {
      ++i;
      local_used |= 1u << kDeclSpace;
      continue;
    }
    if (expr_ok && b.compare(j, 3, "...") == 0 && a.compare(i, 3, "...") != 0) {
      j += 3;
      local_used |= 1u << kFoldPack;
      continue;
    }
    // The digits are skipped without being compared with the pack's size; j + 9 is the '(' after
    // "sizeof...".
    if (expr_ok && b.compare(j, 10, "sizeof...(") == 0 && i < a.size() && isdigit((unsigned char)a[i])) {
      while (i < a.size() && isdigit((unsigned char)a[i])) ++i;
      size_t k = skip_group(b, j + 9);
      if (k == std::string::npos) return false;
      j = k;
      local_used |= 1u << kSizeofPack;
      continue;
    }
    // Must precede the general parenthesis rule, which would drop only the '(' and then stop at
    // the parameter types. For "&A::f" against "&(A::f(int))", this skips "(int)" as a whole.
    if (expr_ok && j < b.size() && b[j] == '(' && (i >= a.size() || strchr(">,)", a[i]))) {
      size_t k = skip_group(b, j);
      if (k == std::string::npos) return false;
      j = k;
      local_used |= 1u << kAddrMember;
      continue;
    }
    if (expr_ok) {
      if (i < a.size() && (a[i] == '(' || a[i] == ')' || a[i] == ' ')) {
        ++i;
        local_used |= 1u << kExprParens;
        continue;
      }
      if (j < b.size() && (b[j] == '(' || b[j] == ')' || b[j] == ' ')) {
        ++j;
        local_used |= 1u << kExprParens;
        continue;
      }
    }
    if (inheriting && i > 1 && a.compare(i - 2, 2, "::") == 0) {
      // The constructor's name: an identifier on each side, then '('.
      size_t ie = i, je = j;
      while (ie < a.size() && (isalnum((unsigned char)a[ie]) || a[ie] == '_')) ++ie;
      while (je < b.size() && (isalnum((unsigned char)b[je]) || b[je] == '_')) ++je;
      if (ie > i && je > j && ie < a.size() && a[ie] == '(' && je < b.size() && b[je] == '(') {
        i = ie;
        j = je;
        local_used |= 1u << kInheritingCtor;
        // One differing constructor name is allowed per comparison.
        inheriting = false;
        continue;
      }
    }
    // A return type can only begin at the start or after one of these characters. With
    // "f<int>()::x" against "void f<int>()::x", the space at 4 is followed by our text, so j jumps
    // to 5.
    if (local_ok && j < b.size() && (j == 0 || strchr("<( ,", b[j - 1]))) {
      int paren = 0, angle = 0;
      size_t found = 0;
      for (size_t k = j; k < b.size() && k < j + 400; ++k) {
        char c = b[k];
        if (c == '(') ++paren;
        if (c == ')') --paren;
        if (c == '<') ++angle;
        if (c == '>') --angle;
        // A closing bracket of the enclosing group ends the search, since the return type cannot
        // reach beyond it.
        if (paren < 0 || angle < 0) break;
        if (c == ' ' && paren == 0 && angle == 0) {
          // Up to 16 characters must agree; later differences are left to the following passes.
          // With nothing left on our side n is 0 and no match is made.
          size_t n = std::min<size_t>(16, std::min(a.size() - i, b.size() - (k + 1)));
          if (n > 0 && b.compare(k + 1, n, a, i, n) == 0) {
            found = k + 1;
            break;
          }
        }
      }
      if (found) {
        j = found;
        local_used |= 1u << kLocalReturn;
        continue;
      }
    }
    return false;
  }
  *used |= local_used;
  return true;
}

}  // namespace dmcmp
