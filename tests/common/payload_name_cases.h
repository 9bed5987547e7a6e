#pragma once
// Names that a payload must not hold and names that it may, as one table for every place that
// applies the name rule (common/payload_names.h): the build tool packing a folder, `verify` and
// `build --payload` reading a payload, and both of the launcher's readers. Each case's names
// are the records after main.dll, in this order, which is also the order in which the tool packs
// them (so that of two names for one file the later one is named).
// tests/tool/payload/make_name_fixtures writes each case as a payload of either form for the
// launcher's tests.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct PayloadNameCase {
    std::vector<std::u16string_view> names;
    // The name that the tool's message names; empty when every name must pass.
    std::u16string_view refused;
    // A phrase of the tool's reason.
    const char* why;
};

// A name of 1023 units in components of 255, each within what a file system takes.
inline std::u16string longest_name() {
    std::u16string name;
    for (char letter : {'p', 'q', 'r', 's'}) {
        name += name.empty() ? u"" : u"\\";
        name += std::u16string(255, static_cast<char16_t>(letter));
    }
    return name;
}

inline const std::vector<PayloadNameCase>& payload_name_cases() {
    static const std::u16string longest = longest_name();
    // One unit more than a file system takes in a component, as a file and as a folder.
    static const std::u16string long_file = std::u16string(256, u'f');
    static const std::u16string long_folder = u"sub\\" + std::u16string(256, u'd') + u"\\x.txt";
    static const std::vector<PayloadNameCase> cases = {
        // Out of the run directory.
        {{u"../../victim.txt"}, u"../../victim.txt", "'/' is not allowed in a name"},
        {{u"..\\..\\victim.txt"}, u"..\\..\\victim.txt", "a '..' component"},
        {{u"sub\\..\\..\\..\\victim.txt"}, u"sub\\..\\..\\..\\victim.txt", "a '..' component"},
        {{u"\\victim.txt"}, u"\\victim.txt", "an absolute name"},
        {{u"C:victim.txt"}, u"C:victim.txt", "an absolute name"},
        // Names that Windows maps onto another name.
        {{u"a.txt."}, u"a.txt.", "'a.txt.' ends in a dot"},
        {{u"a.txt "}, u"a.txt ", "'a.txt ' ends in a blank"},
        {{u"main.dll."}, u"main.dll.", "'main.dll.' ends in a dot"},
        {{u"./a.txt"}, u"./a.txt", "'/' is not allowed in a name"},
        {{u".\\a.txt"}, u".\\a.txt", "a '.' component"},
        {{u"sub/b.txt"}, u"sub/b.txt", "'/' is not allowed in a name"},
        {{u"a\\\\b"}, u"a\\\\b", "an empty component"},
        {{u"sub\\"}, u"sub\\", "an empty component"},
        {{std::u16string_view(u"a\0b", 3)},
         std::u16string_view(u"a\0b", 3),
         "the control character 0x00"},
        {{u"tab\tname"}, u"tab\tname", "the control character 0x09"},
        {{u"a.txt:stream"}, u"a.txt:stream", "':' is not allowed"},
        {{u"what?.txt"}, u"what?.txt", "'?' is not allowed"},
        {{u"pic*.txt"}, u"pic*.txt", "'*' is not allowed"},
        // Devices.
        {{u"NUL"}, u"NUL", "'NUL' names a device"},
        {{u"nul.txt"}, u"nul.txt", "'nul.txt' names a device"},
        {{u"sub\\AUX.dll"}, u"sub\\AUX.dll", "'AUX.dll' names a device"},
        {{u"COM1"}, u"COM1", "'COM1' names a device"},
        {{u"com0.log"}, u"com0.log", "'com0.log' names a device"},
        {{u"Lpt9.tar.gz"}, u"Lpt9.tar.gz", "'Lpt9.tar.gz' names a device"},
        {{u"LPT\u00b2"}, u"LPT\u00b2", "'LPT\u00b2' names a device"},
        {{u"cOn .txt"}, u"cOn .txt", "'cOn .txt' names a device"},
        {{u"CONIN$"}, u"CONIN$", "'CONIN$' names a device"},
        {{u"conout$"}, u"conout$", "'conout$' names a device"},
        {{u"sub\\CONOUT$"}, u"sub\\CONOUT$", "'CONOUT$' names a device"},
        {{u"CONIN$\\x.txt"}, u"CONIN$\\x.txt", "'CONIN$' names a device"},
        {{u"Conout$.log"}, u"Conout$.log", "'Conout$.log' names a device"},
        // Longer components than a file system takes.
        {{long_file}, long_file, "a component of 256 UTF-16 units"},
        {{long_folder}, long_folder, "a component of 256 UTF-16 units"},
        // Two names for one file: the same name, case pairs in three scripts, a file and a
        // folder.
        {{u"same.txt", u"same.txt"}, u"same.txt", "the name appears twice"},
        {{u"A.BIN", u"a.bin"}, u"a.bin", "it and 'A.BIN' differ only in case"},
        {{u"\u00c4PFEL.txt", u"\u00e4pfel.txt"}, u"\u00e4pfel.txt", "differ only in case"},
        {{u"\u0391lpha.txt", u"\u03b1lpha.txt"}, u"\u03b1lpha.txt", "differ only in case"},
        {{u"\u0410.txt", u"\u0430.txt"}, u"\u0430.txt", "differ only in case"},
        {{u"data", u"DATA\\x.txt"}, u"data", "it and the folder 'DATA' differ only in case"},
        {{u"Data\\x.txt", u"data"}, u"data", "a file and a folder cannot have one name"},
        // Names that must pass.
        {{u"a..b.txt", u".hidden", u"inner  spaces here.txt", u"\U0001d11e music.txt",
          u"CONSOLE.txt", u"COM10.log", u"lpt", u"nul_", u"CONIN", u"conout$x.txt", u"CONIN$$",
          longest},
         u"",
         ""},
        // NTFS keeps U+00DF apart from "ss" and "SS"; folders that differ in case are one.
        {{u"stra\u00dfe.txt", u"strasse.txt", u"STRASSE\\x.txt", u"Sub\\a.txt", u"SUB\\b.txt"},
         u"",
         ""},
    };
    return cases;
}
