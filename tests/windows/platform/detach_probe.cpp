// A DLL that tells when the process ran the DLLs' detach code: on
// DLL_PROCESS_DETACH it writes a line to the file named by
// PENUMBRA_DETACH_MARKER. An exit through ExitProcess (as exit and _Exit do)
// runs it; TerminateProcess does not.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_DETACH) return TRUE;
    if (const char* marker = std::getenv("PENUMBRA_DETACH_MARKER"))
        if (FILE* f = std::fopen(marker, "w")) {
            std::fputs("detach code ran\n", f);
            std::fclose(f);
        }
    return TRUE;
}
