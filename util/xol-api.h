/* Visibility and linkage markers shared by the public headers. */
#ifndef XOL_API_H
#define XOL_API_H

#if defined(__GNUC__) || defined(__clang__)
#define XOL_API __attribute__((visibility("default")))
#else
#define XOL_API
#endif

#ifdef __cplusplus
#define XOL_BEGIN_DECLS extern "C" {
#define XOL_END_DECLS }
#else
#define XOL_BEGIN_DECLS
#define XOL_END_DECLS
#endif

#endif
