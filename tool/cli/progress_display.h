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
#include <optional>
#include <string>
#include <string_view>

// The time left that the line shows, told only when it can be told honestly. The compressor
// starts slowly (its threads take their first frames and jobs before much comes out) and its
// rate changes with the files, so:
//   - none before min_share of the work is done and min_seconds have passed;
//   - the rate is that of the latest stretch: since half of what is done now was done (which
//     forgets a slow start, yet always measures at least half of the work done);
//   - none at first while the rate of the stretch's later half differs from the whole
//     stretch's by more than max_rate_change: the rate is still changing;
//   - a time left once shown grows by no more than the time that passed since: it may stand
//     still while the work slows down, but never jumps up.
class TimeLeft {
  public:
    static constexpr double min_share = 0.10;
    static constexpr double min_seconds = 3.0;
    static constexpr double max_rate_change = 1.0 / 3;

    // The time left in seconds when done of total bytes are done after elapsed seconds, or none
    // while it cannot be told; calls come with elapsed and done never falling.
    std::optional<double> update(std::uint64_t done, std::uint64_t total, double elapsed);

  private:
    // When each whole percent of the work up to highest_ was first seen done.
    double reached_[101] = {};
    int highest_ = -1;
    std::optional<double> shown_;
    double shown_at_ = 0;
};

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
    TimeLeft left_;
    std::optional<double> seconds_left_;
};

// The line itself, without carriage return or clearing, fitted into columns - 1 terminal
// columns (80 when columns is unknown) so that the terminal never wraps it: the bar, the sizes,
// the rate and the file name give way in turn when the width is short. seconds_left is the time
// left to show ("--:-- left" when none); finished shows the time taken instead.
std::string progress_line(std::uint64_t done, std::uint64_t total, double elapsed_seconds,
                          std::optional<double> seconds_left, std::u16string_view reading,
                          int columns, bool finished);

// Whether stream is a terminal that can show the line (a Windows console gets its processing
// of terminal sequences switched on), and its width in columns (0 when unknown).
bool is_terminal(std::FILE* stream);
int terminal_columns(std::FILE* stream);
