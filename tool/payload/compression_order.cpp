/*
 * Copies the records into a new order: the first stays in front, and the rest follow sorted by
 * keys computed once per record, before the sort.
 */
#include "tool/payload/compression_order.h"

#include "common/payload_names.h"

#include <algorithm>
#include <string>
#include <utility>

namespace {

// The part of a record's name by which it is ordered: from its last component's last dot (the
// whole component without one), then the last component, both without case.
struct OrderKey {
    std::u16string extension;
    std::u16string file_name;
};

OrderKey order_key(const std::u16string& name) {
    const std::size_t slash = name.rfind(u'\\');
    std::u16string file_name(name.begin() + (slash == std::u16string::npos ? 0 : slash + 1),
                             name.end());
    std::transform(file_name.begin(), file_name.end(), file_name.begin(), payload_name_upcase);
    const std::size_t dot = file_name.rfind(u'.');
    // Without a dot the extension is empty, so such names sort ahead of those with one; case
    // aside, a\b.tar.gz gives .gz.
    std::u16string extension(
        dot == std::u16string::npos ? file_name.end() : file_name.begin() + dot, file_name.end());
    return {std::move(extension), std::move(file_name)};
}

} // namespace

std::vector<PayloadRecord> in_compression_order(const std::vector<PayloadRecord>& records) {
    std::vector<std::pair<OrderKey, std::size_t>> keyed;
    // Record 0 takes no part in the sort; with no records or just one, the loop does not run.
    for (std::size_t i = 1; i < records.size(); ++i) {
        keyed.emplace_back(order_key(records[i].name), i);
    }
    std::sort(keyed.begin(), keyed.end(), [&records](const auto& a, const auto& b) {
        if (a.first.extension != b.first.extension) {
            return a.first.extension < b.first.extension;
        }
        if (a.first.file_name != b.first.file_name) {
            return a.first.file_name < b.first.file_name;
        }
        // Records that tie so far differ at most in folder or case. std::sort is not stable, so
        // the full name settles their order, whatever order they were given in.
        return records[a.second].name < records[b.second].name;
    });
    std::vector<PayloadRecord> ordered;
    ordered.reserve(records.size());
    if (!records.empty()) {
        ordered.push_back(records.front());
    }
    for (const auto& entry : keyed) {
        ordered.push_back(records[entry.second]);
    }
    return ordered;
}
