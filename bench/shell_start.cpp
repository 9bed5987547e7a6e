// A GUI-subsystem program that imports shell32, as the launcher does. Without arguments it ends
// at once: the cost of loading shell32 at start. With a directory it first deletes that
// directory with SHFileOperationW as the launcher's cleanup once did: the cost of its first call in
// a fresh process.

#include <windows.h>

#include <shellapi.h>

#include <cwchar>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (__argc < 2) {
        // Read through a volatile pointer, so shell32 stays among the imports.
        int(WINAPI* volatile operation)(LPSHFILEOPSTRUCTW) = &SHFileOperationW;
        return operation == nullptr ? 1 : 0;
    }
    // A list of paths that ends with an empty one.
    static wchar_t from[4098];
    std::wcsncpy(from, __wargv[1], 4096);
    SHFILEOPSTRUCTW request{};
    request.wFunc = FO_DELETE;
    request.pFrom = from;
    request.pTo = L"";
    request.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    request.lpszProgressTitle = L"";
    return SHFileOperationW(&request) == 0 ? 0 : 1;
}
