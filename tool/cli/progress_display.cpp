#include "tool/cli/progress_display.h"

#include "tool/text_conversion.h"

#include <algorithm>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

constexpr int unknown_width = 80;
constexpr int min_name_columns = 16;
// Clear to the end of the line: a shorter line leaves nothing of a longer one behind.
const char clear_to_end[] = "\x1b[K";

template <typename... Values>
std::string printed(const char* pattern, Values... values) {
    char text[96];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

std::string duration_text(double seconds) {
    const auto whole = static_cast<long long>(seconds + 0.5);
    if (whole >= 3600) {
        return printed("%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    }
    return printed("%lld:%02lld", whole / 60, whole % 60);
}

// Columns that a character takes. Counting everything from U+1100 on as two columns (as the
// East Asian wide scripts take) can make the line shorter than the terminal, never longer.
int columns_of(char32_t c) {
    return c < 0x1100 ? 1 : 2;
}

// The name as it can be shown: control characters would move the cursor or end the line, and a
// name too long for room keeps its end, the file's own name, behind "...".
std::string fit_name(std::u16string_view name, int room) {
    std::u16string safe(name);
    for (char16_t& unit : safe) {
        if (unit < 0x20 || (unit >= 0x7F && unit < 0xA0)) {
            unit = u'?';
        }
    }
    // Code points from the end: start of the longest tail that fits in limit columns.
    auto tail_start = [&safe](int limit, int& used) {
        std::size_t start = safe.size();
        used = 0;
        while (start > 0) {
            std::size_t before = start - 1;
            char32_t c = safe[before];
            if (c >= 0xDC00 && c < 0xE000 && before > 0 && safe[before - 1] >= 0xD800 &&
                safe[before - 1] < 0xDC00) {
                --before;
                c = 0x10000;
            }
            if (used + columns_of(c) > limit) {
                break;
            }
            used += columns_of(c);
            start = before;
        }
        return start;
    };
    int used = 0;
    if (tail_start(room, used) == 0) {
        return utf16_to_utf8(safe);
    }
    const std::size_t start = tail_start(room - 3, used);
    std::string text = "...";
    text += utf16_to_utf8(std::u16string_view(safe).substr(start));
    return text;
}

struct Layout {
    int bar; // columns inside the brackets; 0: no bar
    bool sizes;
    bool rate;
    bool time;
    bool name;
};

// From the fullest to the barest; the first that fits is taken.
constexpr Layout layouts[] = {
    {20, true, true, true, true},    {20, false, true, true, true},
    {20, false, true, true, false},  {10, false, true, true, false},
    {10, false, false, true, false}, {10, false, false, false, false},
    {0, false, false, false, false},
};

} // namespace

std::optional<double> TimeLeft::update(std::uint64_t done, std::uint64_t total, double elapsed) {
    if (total == 0) {
        return std::nullopt;
    }
    done = std::min(done, total);
    const int percent = static_cast<int>(done * 100 / total);
    for (int reached = highest_ + 1; reached <= percent; ++reached) {
        reached_[reached] = elapsed;
    }
    highest_ = std::max(highest_, percent);
    const double share = static_cast<double>(done) / static_cast<double>(total);
    // The rate since the work stood at the whole percent from.
    const auto rate_since = [&](int from) {
        const double bytes = static_cast<double>(done) - static_cast<double>(total) * from / 100.0;
        const double seconds = elapsed - reached_[from];
        return bytes > 0 && seconds > 0 ? bytes / seconds : 0.0;
    };
    // The stretch since half of the share now done, and its later half.
    const double rate = rate_since(percent / 2);
    const double recent_rate = rate_since((percent / 2 + percent) / 2);
    const bool steady =
        recent_rate >= rate * (1 - max_rate_change) && recent_rate <= rate * (1 + max_rate_change);
    if (share < min_share || elapsed < min_seconds || rate <= 0 || (!shown_ && !steady)) {
        return shown_;
    }
    double left = static_cast<double>(total - done) / rate;
    if (shown_) {
        left = std::min(left, *shown_ + (elapsed - shown_at_));
    }
    shown_ = left;
    shown_at_ = elapsed;
    return shown_;
}

std::string progress_line(std::uint64_t done, std::uint64_t total, double elapsed_seconds,
                          std::optional<double> seconds_left, std::u16string_view reading,
                          int columns, bool finished) {
    const int usable = (columns > 0 ? columns : unknown_width) - 1;
    done = std::min(done, total);
    const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / total;
    const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);

    const std::string head = printed("packing %3d%%", percent);
    const std::string sizes = printed("  %.1f of %.1f MB", done / 1e6, total / 1e6);
    const bool measured = done > 0 && elapsed_seconds > 0;
    const std::string rate =
        measured ? printed("  %5.1f MB/s", done / 1e6 / elapsed_seconds) : "   --.- MB/s";
    std::string time;
    if (finished) {
        time = "  in " + duration_text(elapsed_seconds);
    } else if (seconds_left) {
        // Padded, so that the line keeps its length while the time runs down.
        time = printed("  %5s left", duration_text(*seconds_left).c_str());
    } else {
        time = "  --:-- left";
    }
    const bool has_name = !finished && !reading.empty();

    for (const Layout& layout : layouts) {
        int width = static_cast<int>(head.size());
        if (layout.bar > 0) {
            width += 3 + layout.bar;
        }
        width += layout.sizes ? static_cast<int>(sizes.size()) : 0;
        width += layout.rate ? static_cast<int>(rate.size()) : 0;
        width += layout.time ? static_cast<int>(time.size()) : 0;
        const int name_room = usable - width - 2;
        if (width > usable || (layout.name && has_name && name_room < min_name_columns)) {
            continue;
        }
        std::string line = head;
        if (layout.bar > 0) {
            const int filled = static_cast<int>(fraction * layout.bar);
            line += " [" + std::string(filled, '#') + std::string(layout.bar - filled, '-') + "]";
        }
        line += layout.sizes ? sizes : "";
        line += layout.rate ? rate : "";
        line += layout.time ? time : "";
        if (layout.name && has_name) {
            line += "  " + fit_name(reading, name_room);
        }
        return line;
    }
    // Narrower than anything above: the percentage alone, if that fits.
    const std::string percentage = printed("%3d%%", percent);
    return usable >= static_cast<int>(percentage.size()) ? percentage : std::string();
}

ProgressDisplay::ProgressDisplay(ProgressClock clock, ProgressColumns columns)
    : clock_(std::move(clock)), columns_(std::move(columns)), start_(clock_()), last_draw_(start_) {
}

std::string ProgressDisplay::update(std::uint64_t done, std::uint64_t total,
                                    std::u16string_view reading) {
    const auto now = clock_();
    // Every report counts for the time left, also those between two redraws.
    seconds_left_ = left_.update(done, total, std::chrono::duration<double>(now - start_).count());
    if (now - last_draw_ < redraw_interval) {
        return {};
    }
    last_draw_ = now;
    return redraw(done, total, reading, false);
}

std::string ProgressDisplay::finish(std::uint64_t total) {
    if (!shown_) {
        return {};
    }
    std::string text = redraw(total, total, u"", true);
    text += '\n';
    shown_ = false;
    return text;
}

std::string ProgressDisplay::clear() {
    if (!shown_) {
        return {};
    }
    shown_ = false;
    return std::string("\r") + clear_to_end;
}

std::string ProgressDisplay::redraw(std::uint64_t done, std::uint64_t total,
                                    std::u16string_view reading, bool finished) {
    shown_ = true;
    const double elapsed = std::chrono::duration<double>(clock_() - start_).count();
    std::string text = "\r";
    text += progress_line(done, total, elapsed, seconds_left_, reading, columns_(), finished);
    text += clear_to_end;
    return text;
}

#ifdef _WIN32

// A console, not merely a character device: NUL is one too. The console must also take the
// line's clear-to-end sequence as one, not print it as text.
bool is_terminal(std::FILE* stream) {
    const auto console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (!GetConsoleMode(console, &mode)) {
        return false;
    }
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int terminal_columns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))),
                                    &info)) {
        return 0;
    }
    return info.srWindow.Right - info.srWindow.Left + 1;
}

#else

bool is_terminal(std::FILE* stream) {
    return isatty(fileno(stream)) != 0;
}

int terminal_columns(std::FILE* stream) {
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

#endif
