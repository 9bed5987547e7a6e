#pragma once
// The packing progress line that a person sees on a terminal, redrawn in place:
//
//   packing  42% [########------------]   12.3 MB/s   0:08 left  lib\qt\Qt6Core.dll
//
// ProgressDisplay decides when to redraw and returns the text to write; it never writes itself,
// and it reads time and width through the functions it is given, so that it can be driven
// without a terminal.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;
// The terminal's width in columns; 0 or less when unknown.
using ProgressColumns = std::function<int()>;

class ProgressDisplay {
  public:
    // Redraws no more often than this. A job that ends sooner shows no line at all.
    static constexpr std::chrono::milliseconds redraw_interval{200};

    // The clock is read here for the job's start.
    ProgressDisplay(ProgressClock clock, ProgressColumns columns);

    // The text that redraws the line for done of total bytes, reading the record named reading;
    // empty when the last redraw is too recent.
    std::string update(std::uint64_t done, std::uint64_t total, std::u16string_view reading);

    // The line at 100% with the time taken, ended by a line feed; empty when no line was shown.
    std::string finish(std::uint64_t total);

    // Clears the line (before an error message); empty when no line was shown.
    std::string clear();

  private:
    std::string redraw(std::uint64_t done, std::uint64_t total, std::u16string_view reading,
                       bool finished);

    ProgressClock clock_;
    ProgressColumns columns_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
    bool shown_ = false;
};

// The line itself, without carriage return or clearing, fitted into columns - 1 terminal
// columns (80 when columns is unknown) so that the terminal never wraps it: the bar, the sizes,
// the rate and the file name give way in turn when the width is short. finished shows the time
// taken instead of the time left.
std::string progress_line(std::uint64_t done, std::uint64_t total, double elapsed_seconds,
                          std::u16string_view reading, int columns, bool finished);

// Whether stream is a terminal that can show the line (a Windows console gets its processing
// of terminal sequences switched on), and its width in columns (0 when unknown).
bool is_terminal(std::FILE* stream);
int terminal_columns(std::FILE* stream);
