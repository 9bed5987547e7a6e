#pragma once
// The system's text for an error code, as every report of this tree shows it.

#include "platform/unique_handle.h"

#include <windows.h>

class SystemMessage {
  public:
    explicit SystemMessage(DWORD code);

    // The text in US English without its trailing line break, or "(null)" when the system has
    // none for the code.
    const char* text() const;

  private:
    UniqueLocal<char*> text_;
    DWORD length_;
};
