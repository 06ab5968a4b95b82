// Itanium C++ ABI demangler: the operator table, the builtin types and the
// standard abbreviations.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cp-demangle-internal.h"

using namespace xol_dm;

extern "C" {

// Constant lookup data for the demangler: operator codes, builtin types and the one-letter
// standard abbreviations, with text lengths stored beside the names so that users need not measure
// them. The tables hold no mutable state and call nothing. An operator row gives the two-letter
// code, the printed text, its length and its operand count, which is what tells unary "ng" from
// binary "mi", both printed as "-". Rows stand in ASCII order of the code, capitals before small
// letters ("aN" before "aa"), an order a binary search depends on, and a NULL row ends the table.
// A trailing space, as in "sizeof ", counts towards the length.
XOL_API const operator_info cplus_demangle_operators[] = {
    {"aN", "&=", 2, 2},        {"aS", "=", 1, 2},
    {"aa", "&&", 2, 2},        {"ad", "&", 1, 1},
    {"an", "&", 1, 2},         {"at", "alignof ", 8, 1},
    {"aw", "co_await ", 9, 1}, {"az", "alignof ", 8, 1},
    {"cc", "const_cast", 10, 2}, {"cl", "()", 2, 2},
    {"cm", ",", 1, 2},         {"co", "~", 1, 1},
    {"dV", "/=", 2, 2},        {"da", "delete[] ", 9, 1},
    {"dc", "dynamic_cast", 12, 2}, {"de", "*", 1, 1},
    {"dl", "delete ", 7, 1},   {"ds", ".*", 2, 2},
    {"dt", ".", 1, 2},         {"dv", "/", 1, 2},
    {"eO", "^=", 2, 2},        {"eo", "^", 1, 2},
    {"eq", "==", 2, 2},        {"fL", "...", 3, 3},
    {"fR", "...", 3, 3},       {"fl", "...", 3, 2},
    {"fr", "...", 3, 2},       {"ge", ">=", 2, 2},
    {"gs", "::", 2, 1},        {"gt", ">", 1, 2},
    {"ix", "[]", 2, 2},        {"lS", "<<=", 3, 2},
    {"le", "<=", 2, 2},        {"li", "operator\"\" ", 11, 1},
    {"ls", "<<", 2, 2},        {"lt", "<", 1, 2},
    {"mI", "-=", 2, 2},        {"mL", "*=", 2, 2},
    {"mi", "-", 1, 2},         {"ml", "*", 1, 2},
    {"mm", "--", 2, 1},        {"na", "new[]", 5, 3},
    {"ne", "!=", 2, 2},        {"ng", "-", 1, 1},
    {"nt", "!", 1, 1},         {"nw", "new", 3, 3},
    {"oR", "|=", 2, 2},        {"oo", "||", 2, 2},
    {"or", "|", 1, 2},         {"pL", "+=", 2, 2},
    {"pl", "+", 1, 2},         {"pm", "->*", 3, 2},
    {"pp", "++", 2, 1},        {"ps", "+", 1, 1},
    {"pt", "->", 2, 2},        {"qu", "?", 1, 3},
    {"rM", "%=", 2, 2},        {"rS", ">>=", 3, 2},
    {"rc", "reinterpret_cast", 16, 2}, {"rm", "%", 1, 2},
    {"rs", ">>", 2, 2},        {"sP", "sizeof...", 9, 1},
    {"sZ", "sizeof...", 9, 1}, {"sc", "static_cast", 11, 2},
    {"ss", "<=>", 3, 2},       {"st", "sizeof ", 7, 1},
    {"sz", "sizeof ", 7, 1},   {"tr", "throw", 5, 0},
    {"tw", "throw ", 6, 1},    {NULL, NULL, 0, 0},
};

// Expands to two initialisers, the text and its length without the terminator, so NL("bool") gives
// "bool", 4. The argument must be a string literal, because sizeof on a pointer would give the
// pointer's size instead.
#define NL(s) s, (sizeof(s) - 1)
// The first 26 rows are indexed by the ABI's type letter minus 'a': 's' gives 18, the row for
// short. The NULL rows hold the places of k, p, q, r and u, which name no plain builtin type here;
// removing one would shift the letters after it. The types after "..." have no single letter and
// are reached by position, so new rows belong at the end. The second name is the spelling for Java
// output, where char becomes byte and wchar_t becomes char.
XOL_API const builtin_type_info cplus_demangle_builtin_types[DEMANGLE_BUILTIN_TYPE_COUNT] = {
    {NL("signed char"), NL("signed char"), BPRINT_DEFAULT},
    {NL("bool"), NL("boolean"), BPRINT_BOOL},
    {NL("char"), NL("byte"), BPRINT_DEFAULT},
    {NL("double"), NL("double"), BPRINT_FLOAT},
    {NL("long double"), NL("long double"), BPRINT_FLOAT},
    {NL("float"), NL("float"), BPRINT_FLOAT},
    {NL("__float128"), NL("__float128"), BPRINT_FLOAT},
    {NL("unsigned char"), NL("unsigned char"), BPRINT_DEFAULT},
    {NL("int"), NL("int"), BPRINT_INT},
    {NL("unsigned int"), NL("unsigned"), BPRINT_UNSIGNED},
    {NULL, 0, NULL, 0, BPRINT_DEFAULT},
    {NL("long"), NL("long"), BPRINT_LONG},
    {NL("unsigned long"), NL("unsigned long"), BPRINT_UNSIGNED_LONG},
    {NL("__int128"), NL("__int128"), BPRINT_DEFAULT},
    {NL("unsigned __int128"), NL("unsigned __int128"), BPRINT_DEFAULT},
    {NULL, 0, NULL, 0, BPRINT_DEFAULT},
    {NULL, 0, NULL, 0, BPRINT_DEFAULT},
    {NULL, 0, NULL, 0, BPRINT_DEFAULT},
    {NL("short"), NL("short"), BPRINT_DEFAULT},
    {NL("unsigned short"), NL("unsigned short"), BPRINT_DEFAULT},
    {NULL, 0, NULL, 0, BPRINT_DEFAULT},
    {NL("void"), NL("void"), BPRINT_VOID},
    {NL("wchar_t"), NL("char"), BPRINT_DEFAULT},
    {NL("long long"), NL("long"), BPRINT_LONG_LONG},
    {NL("unsigned long long"), NL("unsigned long long"), BPRINT_UNSIGNED_LONG_LONG},
    {NL("..."), NL("..."), BPRINT_DEFAULT},
    {NL("decimal32"), NL("decimal32"), BPRINT_DEFAULT},
    {NL("decimal64"), NL("decimal64"), BPRINT_DEFAULT},
    {NL("decimal128"), NL("decimal128"), BPRINT_DEFAULT},
    {NL("half"), NL("half"), BPRINT_FLOAT},
    {NL("char8_t"), NL("char8_t"), BPRINT_DEFAULT},
    {NL("char16_t"), NL("char16_t"), BPRINT_DEFAULT},
    {NL("char32_t"), NL("char32_t"), BPRINT_DEFAULT},
    {NL("decltype(nullptr)"), NL("decltype(nullptr)"), BPRINT_DEFAULT},
};

}  // extern "C"

namespace xol_dm {

// Keyed by the letter that follows 'S' in a mangled name. A row holds the short form, the fully
// expanded form and the bare class name that a constructor or destructor would repeat: "Ss" can
// print as std::string, yet its constructor is called basic_string. The 't' row has no such name
// because std is a namespace. There is no end row, so a search must be bounded by the array size.
const standard_substitution standard_subs[] = {
    {'t', NL("std"), NL("std"), NULL, 0},
    {'a', NL("std::allocator"), NL("std::allocator"), NL("allocator")},
    {'b', NL("std::basic_string"), NL("std::basic_string"), NL("basic_string")},
    {'s', NL("std::string"),
     NL("std::basic_string<char, std::char_traits<char>, std::allocator<char> >"),
     NL("basic_string")},
    {'i', NL("std::istream"), NL("std::basic_istream<char, std::char_traits<char> >"),
     NL("basic_istream")},
    {'o', NL("std::ostream"), NL("std::basic_ostream<char, std::char_traits<char> >"),
     NL("basic_ostream")},
    {'d', NL("std::iostream"), NL("std::basic_iostream<char, std::char_traits<char> >"),
     NL("basic_iostream")},
};
#undef NL

}  // namespace xol_dm
