// The progress line as a terminal shows it: what it says, that it fits the width, and when the
// display redraws it, driven by a clock of the test's own.

#include "tool/cli/progress_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Terminal columns that the line's text takes: the test's names use ASCII, Latin letters and
// CJK ideographs (two columns each) only.
int columns_taken(const std::string& line) {
    int columns = 0;
    for (std::size_t i = 0; i < line.size();) {
        const auto lead = static_cast<unsigned char>(line[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        columns += length >= 3 ? 2 : 1;
        i += length;
    }
    return columns;
}

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

const std::u16string long_name =
    u"plugins\\platforms\\\u6F22\u5B57 caf\u00E9\\very long directory name\\qwindows.dll";

TEST(ProgressLine, SaysHowFarHowFastAndHowLong) {
    // 50 MB of 200 MB in 10 s: 5 MB/s, 30 s left.
    const std::string line =
        progress_line(50'000'000, 200'000'000, 10.0, 30.0, u"lib\\a.dll", 120, false);
    EXPECT_EQ(line.rfind("packing  25% [#####---------------]", 0), 0u) << line;
    EXPECT_TRUE(holds(line, "50.0 of 200.0 MB")) << line;
    EXPECT_TRUE(holds(line, "  5.0 MB/s")) << line;
    EXPECT_TRUE(holds(line, " 0:30 left")) << line;
    EXPECT_EQ(line.substr(line.size() - 9), "lib\\a.dll") << line;

    // Rounded down: 100% only when everything is done.
    EXPECT_TRUE(holds(progress_line(999, 1000, 1.0, 0.0, u"", 120, false), "packing  99%"));
    // Over an hour left.
    EXPECT_TRUE(holds(progress_line(1'000'000, 1'000'000'000, 10.0, 9990.0, u"", 120, false),
                      "2:46:30 left"));
    // Nothing compressed yet: no rate and no time to tell.
    const std::string start = progress_line(0, 1000, 0.3, std::nullopt, u"main.dll", 120, false);
    EXPECT_TRUE(holds(start, "packing   0% [--------------------]")) << start;
    EXPECT_TRUE(holds(start, "--.- MB/s  --:-- left  main.dll")) << start;
}

TEST(ProgressLine, TheFinishedLineTellsTheTimeTakenAndNoFile) {
    const std::string line =
        progress_line(200'000'000, 200'000'000, 74.0, std::nullopt, u"x.dll", 120, true);
    EXPECT_EQ(line, "packing 100% [####################]  200.0 of 200.0 MB    2.7 MB/s  in 1:14");
}

TEST(ProgressLine, FitsEveryWidthWithoutTheLastColumn) {
    const struct {
        int columns;
        bool name_shown; // the end of the name, at least
        bool bar_shown;
    } cases[] = {
        {0, true, true}, // unknown: 80
        {200, true, true}, {100, true, true}, {80, true, true},   {60, false, true},
        {40, false, true}, {26, false, true}, {25, false, false}, {12, false, false},
        {5, false, false}, {1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        const int limit = (c.columns > 0 ? c.columns : 80) - 1;
        for (const bool finished : {false, true}) {
            const std::string line =
                progress_line(123'456'789, 987'654'321, 12.5, 87.5, long_name, c.columns, finished);
            EXPECT_LE(columns_taken(line), limit) << line;
            EXPECT_EQ(holds(line, "["), c.bar_shown) << line;
            if (!finished) {
                EXPECT_EQ(holds(line, "qwindows.dll"), c.name_shown) << line;
            }
            if (c.columns >= 5) {
                EXPECT_TRUE(holds(line, "12%")) << line;
            }
        }
    }
    // Wide enough for all of the name; narrower, its end behind "...".
    EXPECT_TRUE(holds(progress_line(1, 2, 1.0, 1.0, long_name, 200, false),
                      "  plugins\\platforms\\\xE6\xBC\xA2\xE5\xAD\x97 caf\xC3\xA9\\"));
    EXPECT_TRUE(holds(progress_line(1, 2, 1.0, 1.0, long_name, 80, false), "  ...")) << "80";
}

TEST(ProgressLine, ControlCharactersInANameAreNotPassedToTheTerminal) {
    const std::string line =
        progress_line(1, 2, 1.0, 1.0, u"evil\x1B]0;title\a\r\n\x7F\x9Bname.dll", 120, false);
    for (const char c : line) {
        EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
        EXPECT_NE(c, '\x7F') << line;
    }
    EXPECT_TRUE(holds(line, "evil?]0;title?????name.dll")) << line;
}

// What the display writes for a line: back to the line's start, the line, clear the rest.
std::string redrawn(const std::string& line) {
    std::string text = "\r";
    text += line;
    text += "\x1B[K";
    return text;
}

class FakeClock {
  public:
    ProgressClock clock() {
        return [this] { return now_; };
    }
    void advance(std::chrono::milliseconds by) { now_ += by; }

  private:
    std::chrono::steady_clock::time_point now_{};
};

TEST(ProgressDisplay, RedrawsInPlaceAFewTimesASecond) {
    FakeClock time;
    int columns = 100;
    ProgressDisplay display(time.clock(), [&columns] { return columns; });
    // A job shorter than one interval shows nothing.
    time.advance(150ms);
    EXPECT_EQ(display.update(10, 100, u"a.dll"), "");
    time.advance(50ms);
    const std::string first = display.update(20, 100, u"a.dll");
    EXPECT_EQ(first, redrawn(progress_line(20, 100, 0.2, std::nullopt, u"a.dll", 100, false)));
    time.advance(100ms);
    EXPECT_EQ(display.update(30, 100, u"b.dll"), "");
    time.advance(100ms);
    // The width is asked anew for every redraw: the terminal may have been resized.
    columns = 50;
    const std::string second = display.update(40, 100, u"b.dll");
    EXPECT_EQ(second, redrawn(progress_line(40, 100, 0.4, std::nullopt, u"b.dll", 50, false)));
    time.advance(10ms);
    EXPECT_EQ(display.update(100, 100, u""), "");

    time.advance(1000ms);
    EXPECT_EQ(display.finish(100),
              redrawn(progress_line(100, 100, 1.41, std::nullopt, u"", 50, true)) + "\n");
    EXPECT_EQ(display.finish(100), "");
}

TEST(ProgressDisplay, ShowsNothingForAShortJobAndClearsItsLineBeforeAnError) {
    FakeClock time;
    ProgressDisplay quick(time.clock(), [] { return 80; });
    time.advance(100ms);
    EXPECT_EQ(quick.update(100, 100, u"a.dll"), "");
    EXPECT_EQ(quick.finish(100), "");
    EXPECT_EQ(quick.clear(), "");

    ProgressDisplay failing(time.clock(), [] { return 80; });
    time.advance(300ms);
    EXPECT_FALSE(failing.update(10, 100, u"a.dll").empty());
    EXPECT_EQ(failing.clear(), "\r\x1B[K");
    EXPECT_EQ(failing.clear(), "");
}

// A job whose share done at each second is given by share, reported every 50 ms until done:
// what TimeLeft says at each report, and the time the job really took.
struct TimeLeftRun {
    struct Report {
        double elapsed;
        double share;
        std::optional<double> left;
    };
    std::vector<Report> reports;
    double end = 0;
};

TimeLeftRun run_job(const std::function<double(double)>& share) {
    constexpr std::uint64_t total = 1'000'000'000;
    TimeLeftRun run;
    TimeLeft estimate;
    for (int step = 0;; ++step) {
        const double elapsed = step * 0.05;
        const double part = std::min(1.0, share(elapsed));
        const auto done = static_cast<std::uint64_t>(part * total);
        run.reports.push_back({elapsed, part, estimate.update(done, total, elapsed)});
        if (part >= 1.0) {
            run.end = elapsed;
            return run;
        }
    }
}

// "1:19 left" for 79 s.
std::string printed_left(int seconds) {
    return std::to_string(seconds / 60) + ":" + (seconds % 60 < 10 ? "0" : "") +
           std::to_string(seconds % 60) + " left";
}

TEST(TimeLeft, IsToldOnlyOnceItCanBeHonestAndNeverJumpsUp) {
    const struct {
        const char* what;
        std::function<double(double)> share;
        double first_after; // no time left before this share of the work
        double close_from;  // from this share on, within a quarter of the truth (0: never told)
    } jobs[] = {
        {"steady, 100 s", [](double t) { return t / 100; }, 0.10, 0.10},
        // The compressor's threads take their first frames: 8 % in 8 s, the rest in 12 s.
        {"slow start", [](double t) { return t < 8 ? t / 100 : 0.08 + (t - 8) * 0.92 / 12; }, 0.15,
         0.15},
        {"slows down", [](double t) { return t < 10 ? t / 20 : 0.5 + (t - 10) / 100; }, 0.10, 0.90},
        {"over in 2 s", [](double t) { return t / 2; }, 1.0, 0},
    };
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.what);
        const TimeLeftRun run = run_job(job.share);
        std::optional<double> previous;
        double previous_at = 0;
        bool told = false;
        for (const TimeLeftRun::Report& report : run.reports) {
            SCOPED_TRACE(report.elapsed);
            if (report.share < job.first_after || report.elapsed < TimeLeft::min_seconds) {
                EXPECT_FALSE(report.left);
            }
            if (!report.left) {
                EXPECT_FALSE(previous) << "a time left, once told, stays";
                continue;
            }
            told = true;
            if (previous) {
                EXPECT_LE(*report.left, *previous + (report.elapsed - previous_at) + 1e-9);
            }
            const double truth = run.end - report.elapsed;
            if (job.close_from > 0 && report.share >= job.close_from && truth > 1) {
                EXPECT_NEAR(*report.left, truth, truth / 4);
            }
            previous = report.left;
            previous_at = report.elapsed;
        }
        EXPECT_EQ(told, job.close_from > 0);
    }
}

TEST(ProgressDisplay, ShowsTheTimeLeftOnceItIsTold) {
    // 1 % a second: nothing to tell before a tenth of the work, then what is left of it.
    FakeClock time;
    ProgressDisplay display(time.clock(), [] { return 120; });
    for (int second = 1; second <= 20; ++second) {
        SCOPED_TRACE(second);
        time.advance(1000ms);
        const std::string line = display.update(second, 100, u"a.dll");
        const std::string left = second < 10 ? "--:-- left" : printed_left(100 - second);
        EXPECT_NE(line.find(left), std::string::npos) << line;
    }
}

} // namespace
