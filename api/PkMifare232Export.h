/* Export macro for the PkMifare232 shared library. The library is built with
 * hidden visibility; only what carries PKM_API is exported. */
#ifndef PKMIFARE232_EXPORT_H
#define PKMIFARE232_EXPORT_H

#if defined(_WIN32)
#  if defined(PKMIFARE232_BUILDING)
#    define PKM_API __declspec(dllexport)
#  else
#    define PKM_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define PKM_API __attribute__((visibility("default")))
#else
#  define PKM_API
#endif

/* The library's functions never throw; should anything inside them ever
 * try, the program stops there instead of unwinding into C callers. */
#if defined(__cplusplus)
#  define PKM_NOEXCEPT noexcept
#else
#  define PKM_NOEXCEPT
#endif

#endif /* PKMIFARE232_EXPORT_H */
