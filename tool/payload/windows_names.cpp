/*
 * Turns the name rules of common/payload_names.h into one-line messages. check_windows_names()
 * first tests the names one by one with payload_name_fault(), then looks for two that collide with
 * payload_name_clash(), and stops at the first problem. Both helpers return an empty string when
 * there is nothing to report, and error is written only on a refusal. Names enter the messages
 * through quoted_name(), so a control character in one cannot break the line.
 */
#include "tool/payload/windows_names.h"

#include "common/payload_names.h"
#include "tool/text_conversion.h"

#include <cstdint>
#include <cstdio>

namespace {

// Cuts the name into runs at control characters and converts each run as a whole, so that
// surrogate pairs stay together. The units a, tab, b become a<0x09>b.
std::string shown(std::u16string_view name) {
    std::string text;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        // The loop goes one step past the last unit to flush the final run; the length test comes
        // first because name[i] does not exist there.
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

} // namespace

std::string quoted_name(std::u16string_view name) {
    // Built by appending: GCC 12 warns wrongly about a text literal put before a string with +.
    std::string text = "'";
    text += shown(name);
    text += "'";
    return text;
}

std::string payload_name_fault(std::u16string_view name) {
    const PayloadNameCheck check = check_payload_name(name.data(), name.size());
    // Taken before the fault is looked at, so component_start must lie within the name for every
    // result, none included: substr() throws for a start past the end.
    const std::string component =
        quoted_name(name.substr(check.component_start, check.component_length));
    switch (check.fault) {
    case PayloadNameFault::none:
        return {};
    case PayloadNameFault::empty:
        return "the name is empty";
    case PayloadNameFault::too_long:
        return "the name has " + std::to_string(name.size()) +
               " UTF-16 units; the launcher takes at most " + std::to_string(record_name_max_units);
    case PayloadNameFault::absolute:
        return "an absolute name (it begins with '\\' or a drive); names are relative to the run "
               "directory";
    case PayloadNameFault::empty_component:
        return "an empty component (two '\\' in a row, or one at an end)";
    case PayloadNameFault::dot_component:
        return "a " + component + " component, which would name another folder";
    case PayloadNameFault::long_component:
        return "a component of " + std::to_string(check.component_length) +
               " UTF-16 units; Windows takes at most " +
               std::to_string(record_component_max_units) + " in one file or folder name";
    case PayloadNameFault::trailing_dot:
        return component + " ends in a dot, which Windows drops from a name";
    case PayloadNameFault::trailing_blank:
        return component + " ends in a blank, which Windows drops from a name";
    case PayloadNameFault::device:
        return component + " names a device on Windows, not a file";
    // Leaves the switch instead of returning, because the message depends on the unit itself and
    // is put together below.
    case PayloadNameFault::forbidden_unit:
        break;
    }
    const char16_t unit = name[check.unit_at];
    if (unit < 0x20) {
        char text[64];
        std::snprintf(text, sizeof text, "the control character 0x%02X is not allowed in a name",
                      static_cast<unsigned>(unit));
        return text;
    }
    std::string text = "'";
    text += static_cast<char>(unit);
    text += "' is not allowed in a name";
    if (unit == u'/') {
        text += " (components are separated by '\\')";
    }
    return text;
}

std::string payload_name_clash(const std::vector<std::u16string>& names, std::size_t& named) {
    // The search works on indices, so its result tells which two names clash and which of them
    // came first.
    std::vector<std::uint32_t> order(names.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    const auto name_of = [&names](std::uint32_t i) {
        return PayloadName{names[i].data(), names[i].size()};
    };
    std::uint32_t file = 0;
    std::uint32_t other = 0;
    if (!find_payload_name_clash(order.data(), static_cast<std::uint32_t>(order.size()), name_of,
                                 file, other)) {
        return {};
    }
    // Equal lengths mean the same name twice, apart from case. Otherwise names[file] is taken as a
    // file whose name is also a folder on the way to names[other].
    if (names[file].size() == names[other].size()) {
        // The later one is named: the earlier one came first and would be overwritten.
        named = std::max(file, other);
        const std::u16string& earlier = names[std::min(file, other)];
        if (earlier == names[named]) {
            return "the name appears twice, and one file would overwrite the other";
        }
        return "it and " + quoted_name(earlier) +
               " differ only in case, and one would overwrite the other";
    }
    named = file;
    // As many leading units of the other name as the file's name has. For the file Data and the
    // other name data\x.txt this gives data, which is not equal to Data, so the message about case
    // is returned.
    const std::u16string_view folder =
        std::u16string_view(names[other]).substr(0, names[file].size());
    if (folder == names[file]) {
        return "it is also the folder of " + quoted_name(names[other]) +
               ", and a file and a folder cannot have one name";
    }
    return "it and the folder " + quoted_name(folder) +
           " differ only in case, and a file and a folder cannot have one name";
}

bool check_windows_names(const std::vector<PayloadRecord>& records, const std::string& folder,
                         std::string& error) {
    // Returns false whatever the reason, so that a caller can set the message and return in one
    // statement.
    const auto refuse = [&](const std::u16string& name, const std::string& why) {
        error = quoted_name(name) + " of " + folder + " cannot be unpacked on Windows: " + why;
        return false;
    };
    std::vector<std::u16string> names;
    names.reserve(records.size());
    for (const PayloadRecord& record : records) {
        const std::string fault = payload_name_fault(record.name);
        if (!fault.empty()) {
            return refuse(record.name, fault);
        }
        names.push_back(record.name);
    }
    // Clashes are looked for only after every name has passed by itself. named has a meaning only
    // when clash is not empty.
    std::size_t named = 0;
    const std::string clash = payload_name_clash(names, named);
    return clash.empty() || refuse(names[named], clash);
}
