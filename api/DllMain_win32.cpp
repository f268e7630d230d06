#include <windows.h>

#include "platform/platform.h"

// The library's load/unload entry. It answers TRUE for every reason.
//
// DLL_PROCESS_DETACH comes before static destruction, which closes a link
// the application left open (g_Link's destructor). Both run under the loader
// lock, and a thread cannot end while it is held, so a plain join of the
// receiver would hang the unload for good. Hence the mode recorded here:
// - FreeLibrary (reserved == NULL): closing waits until the receiver routine
//   has returned, then ends the thread without its exit notifications
//   (the Win32 backend's thread join), and closes the port and events, as on Linux.
// - Process exit (reserved != NULL): every other thread is already gone;
//   closing waits for nothing and the system reclaims the handles.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH) {
        pkm::platform::note_unload(reserved == nullptr ? pkm::platform::UnloadMode::kFreeLibrary
                                                       : pkm::platform::UnloadMode::kProcessExit);
    }
    return TRUE;
}
