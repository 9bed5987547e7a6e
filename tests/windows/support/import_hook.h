#pragma once
// Redirects one imported system function of the running executable to a replacement, for as
// long as the hook lives: the executable links statically, so every call of the launcher's
// code to, say, CreateDirectoryW goes through this module's import address table. Tests use it
// to count system calls and to make calls fail.

#include <windows.h>

class ImportHook {
  public:
    // dll is matched without regard to case ("kernel32.dll"); fails the test when the
    // executable does not import function from it.
    ImportHook(const char* dll, const char* function, void* replacement);
    ~ImportHook();
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;

    // The function the slot held before, to call through.
    template <typename F>
    F original() const {
        return reinterpret_cast<F>(original_);
    }

  private:
    void** slot_ = nullptr;
    void* original_ = nullptr;
};
