#include "tool/windows_names.h"

#include "tool/text_conversion.h"

#include <cstdio>
#include <map>
#include <string_view>

namespace {

// The name as a message shows it: a control character would break the one line, so each is
// written as <0xNN>.
std::string shown(std::u16string_view name) {
    std::string text;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] < 0x20) {
            text += utf16_to_utf8(name.substr(start, i - start));
            if (i < name.size()) {
                char code[16];
                std::snprintf(code, sizeof code, "<0x%02X>", static_cast<unsigned>(name[i]));
                text += code;
            }
            start = i + 1;
        }
    }
    return text;
}

// The name shown in single quotes. (Built by appending: GCC 12 warns wrongly about a text
// literal put before a string with +.)
std::string in_quotes(std::u16string_view name) {
    std::string text = "'";
    text += shown(name);
    text += "'";
    return text;
}

char16_t upper_case(char16_t unit) {
    const auto in = [unit](char16_t first, char16_t last) { return unit >= first && unit <= last; };
    if (in(u'a', u'z') || (in(0x00E0, 0x00FE) && unit != 0x00F7)) {
        return static_cast<char16_t>(unit - 0x20);
    }
    if (unit == 0x00FF) {
        return 0x0178;
    }
    // Latin Extended-A: upper case letters at even units, the lower case one after each; from
    // U+0139 on and from U+0179 on at odd units. U+0130 and U+0131 (dotted and dotless I),
    // U+0138 (kra), U+0149 and U+017F have no partner there.
    const bool lower_at_odd = in(0x0100, 0x012F) || in(0x0132, 0x0137) || in(0x014A, 0x0177);
    const bool lower_at_even = in(0x0139, 0x0148) || in(0x0179, 0x017E);
    if ((lower_at_odd && unit % 2 == 1) || (lower_at_even && unit % 2 == 0)) {
        return static_cast<char16_t>(unit - 1);
    }
    return unit;
}

bool is_device_name(std::u16string_view component) {
    // The device is named by what comes before the first dot, blanks at its end not counted.
    std::u16string_view base = component.substr(0, component.find(u'.'));
    while (!base.empty() && base.back() == u' ') {
        base.remove_suffix(1);
    }
    const std::u16string upper = upper_case_name(std::u16string(base));
    if (upper == u"CON" || upper == u"PRN" || upper == u"AUX" || upper == u"NUL") {
        return true;
    }
    if (upper.size() != 4 ||
        (upper.compare(0, 3, u"COM") != 0 && upper.compare(0, 3, u"LPT") != 0)) {
        return false;
    }
    const char16_t number = upper[3];
    return (number >= u'1' && number <= u'9') || number == 0x00B9 || number == 0x00B2 ||
           number == 0x00B3;
}

// What makes one component of a name impossible on Windows; empty when nothing does.
std::string component_fault(std::u16string_view component) {
    for (const char16_t unit : component) {
        if (unit < 0x20) {
            char text[64];
            std::snprintf(text, sizeof text,
                          "the control character 0x%02X is not allowed in a name",
                          static_cast<unsigned>(unit));
            return text;
        }
        if (std::u16string_view(u"<>:\"|?*").find(unit) != std::u16string_view::npos) {
            std::string text = "'";
            text += static_cast<char>(unit);
            return text + "' is not allowed in a name";
        }
    }
    if (!component.empty() && (component.back() == u'.' || component.back() == u' ')) {
        return in_quotes(component) + " ends in " + (component.back() == u'.' ? "a dot" : "a blank") +
               ", which Windows drops from a name";
    }
    if (is_device_name(component)) {
        return in_quotes(component) + " names a device on Windows, not a file";
    }
    return {};
}

} // namespace

std::u16string upper_case_name(const std::u16string& name) {
    std::u16string upper = name;
    for (char16_t& unit : upper) {
        unit = upper_case(unit);
    }
    return upper;
}

bool check_windows_names(const std::vector<PayloadRecord>& records, const std::string& folder,
                         std::string& error) {
    const auto refuse = [&](const std::u16string& name, const std::string& why) {
        error = in_quotes(name) + " of " + folder + " cannot be unpacked on Windows: " + why;
        return false;
    };
    for (const PayloadRecord& record : records) {
        std::size_t start = 0;
        while (start <= record.name.size()) {
            std::size_t end = record.name.find(u'\\', start);
            end = end == std::u16string::npos ? record.name.size() : end;
            const std::string fault =
                component_fault(std::u16string_view(record.name).substr(start, end - start));
            if (!fault.empty()) {
                return refuse(record.name, fault);
            }
            start = end + 1;
        }
    }

    // Every file's name and every folder on its way, without case, with the name as it is.
    std::map<std::u16string, const std::u16string*> files;
    std::map<std::u16string, std::u16string> folders;
    for (const PayloadRecord& record : records) {
        const std::u16string upper = upper_case_name(record.name);
        const auto [file, added] = files.emplace(upper, &record.name);
        if (!added) {
            return refuse(record.name, "it and " + in_quotes(*file->second) +
                                           " differ only in case, and one would overwrite the "
                                           "other");
        }
        for (std::size_t at = upper.find(u'\\'); at != std::u16string::npos;
             at = upper.find(u'\\', at + 1)) {
            folders.emplace(upper.substr(0, at), record.name.substr(0, at));
        }
    }
    for (const auto& [upper, name] : files) {
        const auto folder_name = folders.find(upper);
        if (folder_name != folders.end()) {
            return refuse(*name, "it and the folder " + in_quotes(folder_name->second) +
                                     " differ only in case, and a file and a folder cannot "
                                     "have one name");
        }
    }
    return true;
}
