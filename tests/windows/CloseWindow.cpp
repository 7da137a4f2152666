// Asks a program to close its window, as its close button does: a WM_CLOSE
// to each visible top-level window with the given title, and to no other.
//
// `taskkill` (without /f) is no substitute: it sends WM_CLOSE to every
// top-level window of the process, hidden ones included. The framework's
// hidden message window passes WM_CLOSE on to DefWindowProc, which destroys
// it; the quit that the main window's close has just queued for that window
// is then dropped, and the program keeps running with no way to quit. No
// user can do that, so it proves nothing about the program.
//
//   close_window <window title>
// Exits with 0 when the request went to at least one window, 1 when no
// visible window has that title, 2 on a usage error.

#include <windows.h>

#include <cstdio>
#include <string>

namespace
{
    struct Search
    {
        std::wstring title;
        int windowsAsked = 0;
    };

    BOOL CALLBACK askToClose (HWND window, LPARAM searchAddress)
    {
        auto& search = *reinterpret_cast<Search*> (searchAddress);

        if (! IsWindowVisible (window))
            return TRUE;

        wchar_t text[256] = {};
        GetWindowTextW (window, text, (int) (sizeof (text) / sizeof (text[0])));

        if (search.title == text && PostMessageW (window, WM_CLOSE, 0, 0))
            ++search.windowsAsked;

        return TRUE;
    }

    std::wstring wideFromUtf8 (const char* text)
    {
        const auto length = MultiByteToWideChar (CP_UTF8, 0, text, -1, nullptr, 0);

        if (length <= 1)
            return {};

        std::wstring wide ((size_t) length - 1, L'\0');
        MultiByteToWideChar (CP_UTF8, 0, text, -1, wide.data(), length);
        return wide;
    }
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '\0')
    {
        std::fprintf (stderr, "usage: close_window <window title>\n");
        return 2;
    }

    Search search { wideFromUtf8 (argv[1]) };
    EnumWindows (askToClose, reinterpret_cast<LPARAM> (&search));

    if (search.windowsAsked == 0)
    {
        std::printf ("no visible window is titled \"%s\"\n", argv[1]);
        return 1;
    }

    std::printf ("asked %d window(s) titled \"%s\" to close\n", search.windowsAsked, argv[1]);
    return 0;
}
