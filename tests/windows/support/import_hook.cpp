/*
 * Patches the import address table of the running executable so that calls to one named function
 * land in a replacement. The constructor searches the module's own PE headers for the slot, keeps
 * the pointer found there and overwrites it; the destructor writes the kept pointer back. When no
 * slot matches, the current test gets a failure and both writes are skipped.
 */
#include "tests/windows/support/import_hook.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

void** find_import_slot(const char* dll, const char* function) {
    auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto* descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
    for (; descriptor->Name != 0; ++descriptor) {
        if (_stricmp(reinterpret_cast<char*>(base + descriptor->Name), dll) != 0) {
            continue;
        }
        // The two arrays run in parallel: the first keeps the names, while the loader has filled
        // the second with addresses, so a name's index also finds its slot.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal carries no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<char*>(by_name->Name), function) == 0) {
                return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

void write_slot(void** slot, void* value) {
    DWORD old_protection = 0;
    VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old_protection);
    *slot = value;
    VirtualProtect(slot, sizeof(void*), old_protection, &old_protection);
}

} // namespace

ImportHook::ImportHook(const char* dll, const char* function, void* replacement) {
    slot_ = find_import_slot(dll, function);
    if (slot_ == nullptr) {
        ADD_FAILURE() << "the executable does not import " << function << " from " << dll;
        return;
    }
    // Read before the write below, which destroys it.
    original_ = *slot_;
    write_slot(slot_, replacement);
}

ImportHook::~ImportHook() {
    if (slot_ != nullptr) {
        write_slot(slot_, original_);
    }
}
