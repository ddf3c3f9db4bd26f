// Drives Vorp for Windows through the window system in the end-to-end test,
// the way a user would, and checks its resources. Steps run in the order
// given on the command line:
//   template FILE   check the dialog AboutBox and the icon Vorp in FILE
//   dialog          wait for the agreement dialog; print its title line,
//                   its two buttons and its place on the screen
//   press ID        press the dialog's button ID (1 REJECT, 2 ACCEPT)
//   box             wait for a message box "Info"; print what it shows;
//                   press its OK button
//   tab             press Tab in the dialog
//   escape          press Escape in the dialog
//   close           ask the dialog to close, as Alt+F4 or ending the task does
// Every step prints one line; the exit code is 1 when a step failed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agreement.h"

namespace {

constexpr DWORD WaitLimit = 20000;  // ms for a window to appear or go

template <typename Find> HWND WaitFor(Find find) {
    for (DWORD waited = 0; waited < WaitLimit; waited += 50) {
        if (HWND window = find()) return window;
        Sleep(50);
    }
    return nullptr;
}

BOOL CALLBACK CollectChild(HWND child, LPARAM list) {
    reinterpret_cast<std::vector<HWND> *>(list)->push_back(child);
    return TRUE;
}

std::vector<HWND> Children(HWND parent) {
    std::vector<HWND> children;
    EnumChildWindows(parent, CollectChild, reinterpret_cast<LPARAM>(&children));
    return children;
}

std::string WindowText(HWND window) {
    char text[1024];
    GetWindowTextA(window, text, sizeof text);
    return text;
}

std::string ClassOf(HWND window) {
    char name[64];
    GetClassNameA(window, name, sizeof name);
    return name;
}

// Line breaks shown as \r and \n, so that one text is one output line.
std::string Escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// The agreement dialog: a visible dialog owned by the main window, which is
// found by its class and title.
HWND FindAgreement() {
    HWND main = FindWindowA("Vorp", "Vorp Program");
    if (!main) return nullptr;
    for (HWND window = nullptr; (window = FindWindowExA(nullptr, window, "#32770", nullptr));)
        if (GetWindow(window, GW_OWNER) == main && IsWindowVisible(window)) return window;
    return nullptr;
}

// A visible message box; an ended one may linger hidden for a moment.
HWND FindBox() {
    for (HWND window = nullptr; (window = FindWindowExA(nullptr, window, "#32770", "Info"));)
        if (IsWindowVisible(window)) return window;
    return nullptr;
}

bool Dialog() {
    HWND dialog = WaitFor(FindAgreement);
    if (!dialog) {
        std::printf("dialog: none\n");
        return false;
    }
    RECT place;
    GetWindowRect(dialog, &place);
    std::printf("dialog: %s | %s | %s\n", WindowText(GetDlgItem(dialog, 100)).c_str(),
                WindowText(GetDlgItem(dialog, 1)).c_str(), WindowText(GetDlgItem(dialog, 2)).c_str());
    std::printf("rect: %ld %ld %ld %ld\n", place.left, place.top, place.right - place.left,
                place.bottom - place.top);
    return true;
}

// Posted, not sent: the dialog shows its message boxes while it handles the
// command, and this program is the one that has to answer them.
bool Press(int identifier) {
    HWND dialog = FindAgreement();
    HWND button = dialog ? GetDlgItem(dialog, identifier) : nullptr;
    if (!button) {
        std::printf("press %d: no such button\n", identifier);
        return false;
    }
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(identifier, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    std::printf("press %d: %s\n", identifier, WindowText(button).c_str());
    return true;
}

// Which standard icon a message box shows. Icon handles do not cross
// processes, so the icon's pixels are taken from the screen and compared with
// each standard icon drawn here on the same background.
std::string IconShown(HWND control) {
    const struct {
        LPCSTR Icon;
        const char *Name;
    } icons[] = {{IDI_HAND, "hand"}, {IDI_QUESTION, "question"}, {IDI_EXCLAMATION, "exclamation"},
                 {IDI_ASTERISK, "asterisk"}};
    RECT place;
    GetWindowRect(control, &place);
    int width = GetSystemMetrics(SM_CXICON), height = GetSystemMetrics(SM_CYICON);
    HDC screen = GetDC(nullptr);
    HDC shot = CreateCompatibleDC(screen), drawn = CreateCompatibleDC(screen);
    HGDIOBJ shotBits = SelectObject(shot, CreateCompatibleBitmap(screen, width, height));
    HGDIOBJ drawnBits = SelectObject(drawn, CreateCompatibleBitmap(screen, width, height));
    std::string name = "unknown";
    // The box may not have painted yet when it is first seen.
    for (int attempt = 0; attempt < 100 && name == "unknown"; ++attempt, Sleep(50)) {
        BitBlt(shot, 0, 0, width, height, screen, place.left, place.top, SRCCOPY);
        HBRUSH background = CreateSolidBrush(GetPixel(shot, 0, 0));  // a corner the icons leave clear
        for (const auto &icon : icons) {
            RECT all = {0, 0, width, height};
            FillRect(drawn, &all, background);
            DrawIconEx(drawn, 0, 0, LoadIconA(nullptr, icon.Icon), width, height, 0, nullptr, DI_NORMAL);
            bool same = true;
            for (int y = 0; y < height && same; ++y)
                for (int x = 0; x < width && same; ++x) same = GetPixel(shot, x, y) == GetPixel(drawn, x, y);
            if (same) name = icon.Name;
        }
        DeleteObject(background);
    }
    DeleteObject(SelectObject(shot, shotBits));
    DeleteObject(SelectObject(drawn, drawnBits));
    DeleteDC(shot);
    DeleteDC(drawn);
    ReleaseDC(nullptr, screen);
    return name;
}

// The control of the dialog that has the focus.
HWND Focus(HWND dialog) {
    GUITHREADINFO thread = {};
    thread.cbSize = sizeof thread;
    if (!dialog || !GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &thread)) return nullptr;
    return thread.hwndFocus;
}

// Key messages go to the control that has the focus, through the dialog's
// message loop, as the keyboard's would.
bool Key(const char *name, WPARAM key) {
    HWND dialog = FindAgreement();
    HWND focus = Focus(dialog);
    if (!focus) {
        std::printf("%s: no focus in the dialog\n", name);
        return false;
    }
    PostMessageA(focus, WM_KEYDOWN, key, 1);
    PostMessageA(focus, WM_KEYUP, key, 0xC0000001);
    if (key == VK_TAB) {
        // The focus moves once the dialog has taken the key.
        HWND moved = WaitFor([dialog, focus] {
            HWND now = Focus(dialog);
            return now != focus ? now : nullptr;
        });
        std::printf("%s: to control %d\n", name, moved ? GetDlgCtrlID(moved) : 0);
        return moved != nullptr;
    }
    std::printf("%s: at control %d\n", name, GetDlgCtrlID(focus));
    return true;
}

bool Close() {
    HWND dialog = FindAgreement();
    if (!dialog) {
        std::printf("close: no dialog\n");
        return false;
    }
    PostMessageA(dialog, WM_CLOSE, 0, 0);
    std::printf("close: asked\n");
    return true;
}

bool Box() {
    HWND box = WaitFor(FindBox);
    if (!box) {
        std::printf("box: none\n");
        return false;
    }
    std::string buttons, icon = "none";
    for (HWND child : Children(box)) {
        std::string kind = ClassOf(child);
        if (!lstrcmpiA(kind.c_str(), "Button")) {
            buttons += " " + WindowText(child);
        } else if (!lstrcmpiA(kind.c_str(), "Static") &&
                   (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
            icon = IconShown(child);
        }
    }
    // A box modal for the task has disabled the task's other windows: the
    // agreement dialog while it is open, else the main window (which the
    // dialog itself disables while it runs).
    HWND other = FindAgreement();
    if (!other) other = FindWindowA("Vorp", "Vorp Program");
    const char *modal = !other ? "unknown" : IsWindowEnabled(other) ? "none" : "task";
    std::printf("box: owner %s, modal %s, icon %s, buttons%s: %s\n", GetWindow(box, GW_OWNER) ? "some" : "none", modal,
                icon.c_str(), buttons.c_str(), Escaped(WindowText(GetDlgItem(box, 0xFFFF))).c_str());
    std::fflush(stdout);
    SendMessageA(box, WM_COMMAND, IDOK, 0);
    return WaitFor([box] { return IsWindowVisible(box) ? nullptr : box; }) != nullptr;
}

// ---- the resources, read from the file ------------------------------------

// Reads the words of a dialog template in order.
struct TemplateReader {
    const BYTE *At;
    WORD Word() {
        WORD value;
        std::memcpy(&value, At, sizeof value);
        At += sizeof value;
        return value;
    }
    DWORD Dword() {
        DWORD low = Word();
        return low | static_cast<DWORD>(Word()) << 16;
    }
    short Short() { return static_cast<short>(Word()); }
    // A zero-terminated UTF-16 text, ASCII only here.
    std::string Text() {
        std::string text;
        for (WORD c; (c = Word()) != 0;) text += static_cast<char>(c);
        return text;
    }
    // A name or an ordinal: an ordinal is given as "#n".
    std::string NameOrOrdinal() {
        WORD first;
        std::memcpy(&first, At, sizeof first);
        if (first == 0xFFFF) {
            Word();
            return "#" + std::to_string(Word());
        }
        return Text();
    }
    void AlignDword(const BYTE *start) {
        while ((At - start) % 4) ++At;
    }
};

struct Expected {
    int Identifier;
    const char *Kind;  // "#128" button, "#130" static, as the template names them
    DWORD Type;        // the low style bits that say which kind of button or static
    short X, Y, Width, Height;
    std::string Text;
};

std::vector<Expected> ExpectedControls() {
    std::vector<Expected> controls = {
        {0xFFFF, "#130", SS_ICON, 8, 8, 0, 0, "Vorp"},
        {100, "#130", SS_CENTER, 35, 12, 200, 8, VORP_AGREEMENT_TITLE},
    };
    const char *lines[] = {
#define VORP_AGREEMENT_LINE(identifier, y, text) text,
        VORP_AGREEMENT_LINES(VORP_AGREEMENT_LINE)
#undef VORP_AGREEMENT_LINE
    };
    for (int line = 0; line < 24; ++line) {
        int identifier = 101 + line;
        short y = static_cast<short>(34 + 8 * line + (identifier == 109 ? 1 : 0));
        controls.push_back({identifier, "#130", SS_LEFT, 5, y, 380, 8, lines[line]});
    }
    controls.push_back({1, "#128", BS_DEFPUSHBUTTON, 145, 232, 32, 14, "REJECT"});
    controls.push_back({2, "#128", BS_DEFPUSHBUTTON, 205, 232, 32, 14, "ACCEPT"});
    return controls;
}

int Mismatch(const char *what, const std::string &seen) {
    std::printf("template: %s is %s\n", what, seen.c_str());
    return 1;
}

bool Template(const char *file) {
    HMODULE module = LoadLibraryExA(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC found = module ? FindResourceA(module, "AboutBox", MAKEINTRESOURCEA(5)) : nullptr;  // RT_DIALOG
    HRSRC icon = module ? FindResourceA(module, "Vorp", MAKEINTRESOURCEA(14)) : nullptr;      // RT_GROUP_ICON
    if (!found || !icon) {
        std::printf("template: AboutBox or Vorp missing in %s\n", file);
        return false;
    }
    int failures = 0;

    // The icon group: one image, 32 x 32, 16 colours.
    const BYTE *group = static_cast<const BYTE *>(LockResource(LoadResource(module, icon)));
    TemplateReader icons{group};
    icons.Word();
    icons.Word();
    WORD count = icons.Word();
    if (count != 1 || group[6] != 32 || group[7] != 32 || group[8] != 16)
        failures += Mismatch("icon Vorp", std::to_string(count) + " images, the first " + std::to_string(group[6]) +
                                              "x" + std::to_string(group[7]) + " in " + std::to_string(group[8]) +
                                              " colours");

    const BYTE *start = static_cast<const BYTE *>(LockResource(LoadResource(module, found)));
    TemplateReader read{start};
    DWORD style = read.Dword();
    read.Dword();
    WORD items = read.Word();
    short x = read.Short(), y = read.Short(), width = read.Short(), height = read.Short();
    std::string menu = read.NameOrOrdinal(), kind = read.NameOrOrdinal(), title = read.Text();
    // A pop-up with a dialog frame; a caption bar is border and dialog frame
    // together, so the border bit must be clear.
    if ((style & (WS_POPUP | WS_DLGFRAME | WS_BORDER | WS_SYSMENU | DS_SETFONT)) != (WS_POPUP | WS_DLGFRAME | DS_SETFONT))
        failures += Mismatch("the dialog's style", std::to_string(style));
    if (x != 0 || y != 0 || width != 400 || height != 250)
        failures += Mismatch("the dialog's place", std::to_string(x) + "," + std::to_string(y) + " " +
                                                       std::to_string(width) + "x" + std::to_string(height));
    if (!menu.empty() || !kind.empty() || !title.empty()) failures += Mismatch("menu, class or title", menu + kind + title);
    if (style & DS_SETFONT) {
        WORD points = read.Word();
        std::string face = read.Text();
        if (points != 8 || face != "Arial") failures += Mismatch("the font", std::to_string(points) + " " + face);
    }

    std::vector<Expected> expected = ExpectedControls();
    if (items != expected.size()) failures += Mismatch("the number of controls", std::to_string(items));
    for (WORD item = 0; item < items && item < expected.size(); ++item) {
        read.AlignDword(start);
        const Expected &want = expected[item];
        DWORD controlStyle = read.Dword();
        read.Dword();
        short cx = read.Short(), cy = read.Short(), cw = read.Short(), ch = read.Short();
        int identifier = read.Word();
        std::string controlKind = read.NameOrOrdinal(), text = read.NameOrOrdinal();
        read.At += read.Word();
        std::string name = "control " + std::to_string(item) + " (" + std::to_string(identifier) + ")";
        DWORD typeMask = want.Kind == std::string("#128") ? BS_TYPEMASK : SS_TYPEMASK;
        if (identifier != want.Identifier || controlKind != want.Kind || (controlStyle & typeMask) != want.Type ||
            (controlStyle & (WS_CHILD | WS_VISIBLE)) != (WS_CHILD | WS_VISIBLE))
            failures += Mismatch(name.c_str(), controlKind + " style " + std::to_string(controlStyle));
        if (cx != want.X || cy != want.Y || (want.Type != SS_ICON && (cw != want.Width || ch != want.Height)))
            failures += Mismatch((name + " place").c_str(), std::to_string(cx) + "," + std::to_string(cy) + " " +
                                                                std::to_string(cw) + "x" + std::to_string(ch));
        if (lstrcmpiA(text.c_str(), want.Text.c_str()) != 0) failures += Mismatch((name + " text").c_str(), text);
        bool blank = identifier == 105 || identifier == 109 || identifier == 112 || identifier == 117;
        if (identifier > 100 && identifier < 125 && blank != (text == "  "))
            failures += Mismatch((name + " blankness").c_str(), "'" + text + "'");
    }
    FreeLibrary(module);
    if (failures == 0) std::printf("template: AboutBox and Vorp as laid out\n");
    return failures == 0;
}

}  // namespace

int main(int argc, char **argv) {
    bool ok = true;
    for (int i = 1; i < argc && ok; ++i) {
        std::string step = argv[i];
        if (step == "template" && i + 1 < argc) ok = Template(argv[++i]);
        else if (step == "dialog") ok = Dialog();
        else if (step == "press" && i + 1 < argc) ok = Press(std::atoi(argv[++i]));
        else if (step == "box") ok = Box();
        else if (step == "tab") ok = Key("tab", VK_TAB);
        else if (step == "escape") ok = Key("escape", VK_ESCAPE);
        else if (step == "close") ok = Close();
        else {
            std::printf("unknown step %s\n", step.c_str());
            ok = false;
        }
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
