// Vorp for Windows: the window class, the main window whose creation runs the
// agreement dialog, and the window-system calls behind the program logic.
#include <windows.h>

#include <cstdio>
#include <initializer_list>

#include "vorp.h"

extern "C" LRESULT CALLBACK MAINWNDPROC(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
extern "C" INT_PTR CALLBACK ABOUTDLGPROC(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

namespace {

// Kept for the window class, the dialog and the icon.
HINSTANCE Instance;

// Message boxes have no owner and are modal for the whole task, so they stand
// on their own after the dialog has ended.
void ShowMessage(void *, const char *caption, const char *text) {
    MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONEXCLAMATION | MB_TASKMODAL);
}

vorp::FileHandle OpenForReading(void *, const char *name) {
    HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? vorp::NoFile : reinterpret_cast<vorp::FileHandle>(file);
}

// The date as the local clock shows it, which is what a FAT directory entry
// holds.
uint16_t FileDate(void *, vorp::FileHandle file) {
    FILETIME written, local;
    SYSTEMTIME date;
    if (!GetFileTime(reinterpret_cast<HANDLE>(file), nullptr, nullptr, &written) ||
        !FileTimeToLocalFileTime(&written, &local) || !FileTimeToSystemTime(&local, &date))
        return vorp::PackFatDate(1980, 1, 1);
    return vorp::PackFatDate(date.wYear, date.wMonth, date.wDay);
}

void CloseFile(void *, vorp::FileHandle file) { CloseHandle(reinterpret_cast<HANDLE>(file)); }

// MoveFile never replaces an existing file.
void RenameFile(void *, const char *from, const char *to) { MoveFileA(from, to); }

// The name is given with the current directory in front: a bare name would
// also be looked for beside this program and along the search path, and a
// missing SU.EXE could start some other program of that name.
uint32_t StartProgram(void *, const char *name, int show) {
    char path[MAX_PATH];
    int length = std::snprintf(path, sizeof path, ".\\%s", name);
    if (length < 0 || length >= static_cast<int>(sizeof path)) return vorp::StartFileNotFound;
    return WinExec(path, static_cast<UINT>(show));
}

void EndAgreement(void *context, int result) { EndDialog(static_cast<HWND>(context), result); }

vorp::Layer WindowsLayer(HWND dialog) {
    return {dialog, ShowMessage, OpenForReading, FileDate, CloseFile, RenameFile, StartProgram, EndAgreement};
}

// The dialog manager turns the Escape key into command 2, and a request to
// close the dialog (Alt+F4, or another program ending the task) too. Command
// 2 is ACCEPT here: either would accept the agreement and start the setup
// program although no one pressed ACCEPT. So both count as REJECT: the two
// buttons, one of which always has the focus, take Escape for themselves and
// pass it on as command 1, and the dialog answers a close request as command 1.
WNDPROC ButtonProcedure;

LRESULT CALLBACK ButtonKeys(HWND button, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_GETDLGCODE && lParam) {
        const MSG *key = reinterpret_cast<const MSG *>(lParam);
        if (key->message == WM_KEYDOWN && key->wParam == VK_ESCAPE)
            return CallWindowProcA(ButtonProcedure, button, message, wParam, lParam) | DLGC_WANTMESSAGE;
    }
    if (message == WM_KEYDOWN && wParam == VK_ESCAPE) {
        HWND dialog = GetParent(button);
        SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(vorp::CommandReject, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, vorp::CommandReject)));
        return 0;
    }
    return CallWindowProcA(ButtonProcedure, button, message, wParam, lParam);
}

void TakeEscapeAtButtons(HWND dialog) {
    for (int identifier : {vorp::CommandReject, vorp::CommandAccept}) {
        HWND button = GetDlgItem(dialog, identifier);
        ButtonProcedure = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(button, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ButtonKeys)));
    }
}

}  // namespace

extern "C" INT_PTR CALLBACK ABOUTDLGPROC(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        TakeEscapeAtButtons(dialog);
        return TRUE;  // the system sets the focus
    case WM_COMMAND:
        return vorp::DialogCommand(WindowsLayer(dialog), LOWORD(wParam));
    case WM_CLOSE:
        return vorp::DialogCommand(WindowsLayer(dialog), vorp::CommandReject);
    default:
        return FALSE;
    }
}

// The dialog runs while the main window is being created; when it has ended
// the quit request is already posted, so the message loop ends at once.
extern "C" LRESULT CALLBACK MAINWNDPROC(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        DialogBoxA(Instance, "AboutBox", window, ABOUTDLGPROC);
        PostQuitMessage(0);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    Instance = instance;
    WNDCLASSA windowClass = {};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = MAINWNDPROC;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconA(instance, "Vorp");
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    windowClass.lpszClassName = "Vorp";
    if (!RegisterClassA(&windowClass)) return 0;

    HWND window = CreateWindowA("Vorp", "Vorp Program", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    // Without a window no quit request was posted and the loop would wait
    // for ever.
    if (!window) return 0;
    ShowWindow(window, show);
    UpdateWindow(window);

    MSG message;
    BOOL got;
    while ((got = GetMessageA(&message, nullptr, 0, 0)) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return got == 0 ? static_cast<int>(message.wParam) : 0;
}
