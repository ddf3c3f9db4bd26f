// The threads of the lookups beside the step, over CreateThread.
#include <winsock2.h>
#include <windows.h>

#include "platform/lookup_thread.h"

namespace {

DWORD WINAPI LookupThreadMain(LPVOID record) {
    LookupThreadBody(record);
    WSACleanup();
    // The reference the start took on this module (the DLL, or the program
    // the library is linked into) is given back as the thread ends, so that
    // an application unloading the DLL never pulls the code from under a
    // lookup that is still running.
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&LookupThreadMain), &module);
    FreeLibraryAndExitThread(module, 0);
}

}  // namespace

bool LookupThreadStart(void *record) {
    // The thread holds the sockets library for itself: a zebRelease that
    // ends the library's own use of it while the lookup runs leaves it
    // started for the thread.
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&LookupThreadMain),
                            &module)) {
        WSACleanup();
        return false;
    }
    HANDLE thread = CreateThread(nullptr, 0, LookupThreadMain, record, 0, nullptr);
    if (!thread) {
        FreeLibrary(module);
        WSACleanup();
        return false;
    }
    // Nobody waits for it: it ends on its own once the system answers.
    CloseHandle(thread);
    return true;
}
