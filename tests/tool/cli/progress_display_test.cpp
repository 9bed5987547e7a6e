// The progress line as a terminal shows it: what it says, that it fits the width, and when the
// display redraws it, driven by a clock of the test's own.

#include "tool/cli/progress_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
        progress_line(50'000'000, 200'000'000, 10.0, u"lib\\a.dll", 120, false);
    EXPECT_EQ(line.rfind("packing  25% [#####---------------]", 0), 0u) << line;
    EXPECT_TRUE(holds(line, "50.0 of 200.0 MB")) << line;
    EXPECT_TRUE(holds(line, "  5.0 MB/s")) << line;
    EXPECT_TRUE(holds(line, " 0:30 left")) << line;
    EXPECT_EQ(line.substr(line.size() - 9), "lib\\a.dll") << line;

    // Rounded down: 100% only when everything is done.
    EXPECT_TRUE(holds(progress_line(999, 1000, 1.0, u"", 120, false), "packing  99%"));
    // Over an hour left.
    EXPECT_TRUE(
        holds(progress_line(1'000'000, 1'000'000'000, 10.0, u"", 120, false), "2:46:30 left"));
    // Nothing compressed yet: no rate and no time to tell.
    const std::string start = progress_line(0, 1000, 0.3, u"main.dll", 120, false);
    EXPECT_TRUE(holds(start, "packing   0% [--------------------]")) << start;
    EXPECT_TRUE(holds(start, "--.- MB/s  --:-- left  main.dll")) << start;
}

TEST(ProgressLine, TheFinishedLineTellsTheTimeTakenAndNoFile) {
    const std::string line = progress_line(200'000'000, 200'000'000, 74.0, u"x.dll", 120, true);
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
                progress_line(123'456'789, 987'654'321, 12.5, long_name, c.columns, finished);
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
    EXPECT_TRUE(holds(progress_line(1, 2, 1.0, long_name, 200, false),
                      "  plugins\\platforms\\\xE6\xBC\xA2\xE5\xAD\x97 caf\xC3\xA9\\"));
    EXPECT_TRUE(holds(progress_line(1, 2, 1.0, long_name, 80, false), "  ...")) << "80";
}

TEST(ProgressLine, ControlCharactersInANameAreNotPassedToTheTerminal) {
    const std::string line =
        progress_line(1, 2, 1.0, u"evil\x1B]0;title\a\r\n\x7F\x9Bname.dll", 120, false);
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
    EXPECT_EQ(first, redrawn(progress_line(20, 100, 0.2, u"a.dll", 100, false)));
    time.advance(100ms);
    EXPECT_EQ(display.update(30, 100, u"b.dll"), "");
    time.advance(100ms);
    // The width is asked anew for every redraw: the terminal may have been resized.
    columns = 50;
    const std::string second = display.update(40, 100, u"b.dll");
    EXPECT_EQ(second, redrawn(progress_line(40, 100, 0.4, u"b.dll", 50, false)));
    time.advance(10ms);
    EXPECT_EQ(display.update(100, 100, u""), "");

    time.advance(1000ms);
    EXPECT_EQ(display.finish(100), redrawn(progress_line(100, 100, 1.41, u"", 50, true)) + "\n");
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

} // namespace
