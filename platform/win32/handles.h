// Pieces the Win32 backend files share.
#ifndef PKM_PLATFORM_WIN32_HANDLES_H
#define PKM_PLATFORM_WIN32_HANDLES_H

#include <windows.h>

namespace pkm::platform::win32 {

// A manual-reset event, not set; nullptr when none can be made.
inline HANDLE new_event() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

// The process is exiting (the loader said so, thread.cpp): every other
// thread is gone, and nothing is to be waited for.
bool process_exiting();

}  // namespace pkm::platform::win32

#endif
