#include "tool/cli/output_file.h"

#include "tool/folder/temporary_names.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr int create_attempts = 100;

#ifndef _WIN32

// The temporaries that exist right now, for the signal handler, which may only unlink them by a
// path it already has.
constexpr int slot_count = 4;
constexpr std::size_t slot_capacity = 4096;

struct TemporarySlot {
    volatile std::sig_atomic_t used;
    char path[slot_capacity];
};

TemporarySlot temporary_slots[slot_count];

void remove_temporaries_and_stop(int signal_number) {
    for (TemporarySlot& slot : temporary_slots) {
        if (slot.used != 0) {
            unlink(slot.path);
        }
    }
    // Ends the tool the way the signal would have, so that its parent sees the signal.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void install_signal_handlers() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        struct sigaction previous {};
        action.sa_handler = remove_temporaries_and_stop;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, nullptr, &previous);
        // A signal that the tool was started to ignore (nohup, a background job) stays ignored.
        if (previous.sa_handler == SIG_DFL) {
            sigaction(signal_number, &action, nullptr);
        }
    }
}

// The slot that now holds path, or -1 when none is free or the path does not fit; such a
// temporary is still removed on every exit but a signal's.
int hold_temporary(const fs::path& path) {
    std::error_code code;
    const std::string text = fs::absolute(path, code).string();
    if (code || text.size() >= slot_capacity) {
        return -1;
    }
    install_signal_handlers();
    for (int i = 0; i < slot_count; ++i) {
        if (temporary_slots[i].used == 0) {
            std::memcpy(temporary_slots[i].path, text.c_str(), text.size() + 1);
            temporary_slots[i].used = 1;
            return i;
        }
    }
    return -1;
}

void release_temporary(int slot) {
    if (slot >= 0) {
        temporary_slots[slot].used = 0;
    }
}

// Keeps the stopping signals away from the moment between a temporary's creation and its slot:
// one that came then would end the tool with the temporary left behind. A signal held off is
// delivered when the guard goes, and then finds the temporary in its slot.
class StopSignalsHeld {
  public:
    StopSignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&held, signal_number);
        }
        pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;
    ~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

  private:
    sigset_t previous_;
};

#else

// Windows has no signals that the tool handles.
struct StopSignalsHeld {
    StopSignalsHeld() {}
};

int hold_temporary(const fs::path&) {
    return -1;
}

void release_temporary(int) {}

#endif

int create_exclusively(const fs::path& path) {
#ifdef _WIN32
    return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
}

} // namespace

OutputFile::~OutputFile() {
    remove_temporary();
}

bool OutputFile::create(const fs::path& output, std::string& error) {
    remove_temporary();
    output_ = output;
    std::error_code code;
    if (fs::is_directory(output, code)) {
        error = "cannot write " + output.string() + ": it is a folder";
        return false;
    }
    const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
    std::random_device random;
    for (int attempt = 0; attempt < create_attempts; ++attempt) {
        // Hidden, and named so that the folder scan knows it, also once a killed run left it.
        const std::uint64_t bits = std::uint64_t{random()} << 32 | random();
        const fs::path candidate = folder / temporary_file_name(bits);
        const StopSignalsHeld held;
        const int descriptor = create_exclusively(candidate);
        if (descriptor < 0 && errno == EEXIST) {
            continue;
        }
        if (descriptor < 0) {
            error = "cannot write " + output.string() + ": " + std::strerror(errno);
            return false;
        }
#ifdef _WIN32
        _close(descriptor);
#else
        close(descriptor);
#endif
        temporary_ = candidate;
        slot_ = hold_temporary(candidate);
        return true;
    }
    error = "cannot write " + output.string() + ": no free temporary name in " + folder.string();
    return false;
}

bool OutputFile::commit(std::string& error) {
    std::error_code code;
    fs::rename(temporary_, output_, code);
    if (code) {
        error = "cannot write " + output_.string() + ": " + code.message();
        return false;
    }
    temporary_.clear();
    release_temporary(slot_);
    slot_ = -1;
    return true;
}

void OutputFile::remove_temporary() {
    if (!temporary_.empty()) {
        std::error_code ignored;
        fs::remove(temporary_, ignored);
        temporary_.clear();
    }
    release_temporary(slot_);
    slot_ = -1;
}
