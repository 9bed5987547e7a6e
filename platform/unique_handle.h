#pragma once
// Scoped owners for Windows handles and heap blocks. Each owner type carries the invalid value
// of its handle kind, so that "no handle" can never be confused between kinds.

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <utility>

template <typename Traits>
class UniqueResource {
  public:
    using Value = typename Traits::Value;

    UniqueResource() = default;
    explicit UniqueResource(Value value) : value_(value) {}
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueResource() { reset(); }

    Value get() const { return value_; }
    bool valid() const { return value_ != Traits::invalid(); }
    explicit operator bool() const { return valid(); }

    Value release() { return std::exchange(value_, Traits::invalid()); }
    // For an out-parameter: closes what is held and hands out the empty slot to fill.
    Value* put() {
        reset();
        return &value_;
    }
    void reset(Value value = Traits::invalid()) {
        const Value old = std::exchange(value_, value);
        if (old != Traits::invalid()) {
            Traits::close(old);
        }
    }

  private:
    Value value_ = Traits::invalid();
};

// Process, thread, event and other kernel handles: "none" is nullptr.
struct KernelHandleTraits {
    using Value = HANDLE;
    static Value invalid() { return nullptr; }
    static void close(Value value) { CloseHandle(value); }
};
using UniqueHandle = UniqueResource<KernelHandleTraits>;

// A handle that two threads share through one field (the run's child, its hold on the run
// directory): the exchange makes it the taker's alone to use and close; whoever comes later
// finds nullptr. The owner closes it, at once when the result is not kept.
inline UniqueHandle take_shared_handle(std::atomic<HANDLE>& field) {
    return UniqueHandle(field.exchange(nullptr));
}

// Libraries from LoadLibraryExW: "none" is nullptr, and they are freed with FreeLibrary.
struct ModuleTraits {
    using Value = HMODULE;
    static Value invalid() { return nullptr; }
    static void close(Value value) { FreeLibrary(value); }
};
using UniqueModule = UniqueResource<ModuleTraits>;

// Handles from CreateFileW: "none" is INVALID_HANDLE_VALUE.
struct FileHandleTraits {
    using Value = HANDLE;
    static Value invalid() { return INVALID_HANDLE_VALUE; }
    static void close(Value value) { CloseHandle(value); }
};
using UniqueFileHandle = UniqueResource<FileHandleTraits>;

// Searches from FindFirstFileExW: "none" is INVALID_HANDLE_VALUE, and they close with FindClose.
struct FindHandleTraits {
    using Value = HANDLE;
    static Value invalid() { return INVALID_HANDLE_VALUE; }
    static void close(Value value) { FindClose(value); }
};
using UniqueFindHandle = UniqueResource<FindHandleTraits>;

// Blocks from the C runtime's heap (malloc, _wcsdup).
template <typename T>
struct MallocTraits {
    using Value = T*;
    static Value invalid() { return nullptr; }
    static void close(Value value) { std::free(value); }
};
template <typename T>
using UniqueMalloc = UniqueResource<MallocTraits<T>>;
using UniqueWideString = UniqueMalloc<wchar_t>;

// Blocks that the system allocated with LocalAlloc (FormatMessage).
template <typename T>
struct LocalTraits {
    using Value = T;
    static Value invalid() { return nullptr; }
    static void close(Value value) { LocalFree(value); }
};
template <typename T>
using UniqueLocal = UniqueResource<LocalTraits<T>>;

// Both handles that CreateProcessW returns. Either can be taken out to live on alone.
class UniqueProcessInformation {
  public:
    UniqueProcessInformation() = default;
    UniqueProcessInformation(const UniqueProcessInformation&) = delete;
    UniqueProcessInformation& operator=(const UniqueProcessInformation&) = delete;
    ~UniqueProcessInformation() { reset(); }

    const PROCESS_INFORMATION& get() const { return info_; }
    PROCESS_INFORMATION* put() {
        reset();
        return &info_;
    }
    UniqueHandle take_process() { return UniqueHandle(std::exchange(info_.hProcess, nullptr)); }
    UniqueHandle take_thread() { return UniqueHandle(std::exchange(info_.hThread, nullptr)); }
    void reset() {
        take_process();
        take_thread();
        info_ = {};
    }

  private:
    PROCESS_INFORMATION info_{};
};
