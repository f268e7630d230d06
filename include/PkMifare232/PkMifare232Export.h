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

/* Calling convention of the 14 device functions. On 32-bit Windows they are
 * __stdcall, as C#, VB and Delphi declare such functions by default, and
 * exported under their plain names (no leading underscore, no @N). On
 * 64-bit Windows there is one convention and this is empty; elsewhere too.
 * The link class uses the compiler's default C++ convention. */
#if defined(_WIN32) && !defined(_WIN64)
#  define PKM_CALL __stdcall
#else
#  define PKM_CALL
#endif

/* The library's functions never throw; should anything inside them ever
 * try, the program stops there instead of unwinding into C callers. */
#if defined(__cplusplus)
#  define PKM_NOEXCEPT noexcept
#else
#  define PKM_NOEXCEPT
#endif

#endif /* PKMIFARE232_EXPORT_H */
