/*
 * Lays out a complete resource section as one byte string for a known address. version_resource
 * builds the version block from nested nodes, and its result can be passed to resource_section as
 * the version argument. resource_section cuts the icon file into images, lists the resources in
 * tree order, computes the size of each table level, then writes tables, data entries and data
 * front to back. The views in its lists point into the caller's strings and a local group, so
 * these must stay unchanged until the last copy. The offsets hold only while the size formulas
 * match what the append steps write.
 */
#include "tool/pe/resource_section.h"

#include "common/little_endian.h"
#include "tool/little_endian_writing.h"
#include "tool/text_conversion.h"

#include <string_view>
#include <vector>

namespace {

constexpr std::uint32_t rt_icon = 3;
constexpr std::uint32_t rt_group_icon = 14;
constexpr std::uint32_t rt_version = 16;
constexpr std::uint32_t rt_manifest = 24;
constexpr std::uint32_t language_en_us = 0x0409;
constexpr std::uint32_t subdirectory_flag = 0x80000000u;

// Rounds the size up to a multiple of four: 30 becomes 32, and 32 stays 32.
void pad_to_four(std::string& bytes) {
    bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
}

// The terminating zero unit is written too, so an empty text still takes two bytes.
void append_utf16(std::string& bytes, const std::string& utf8) {
    std::u16string units;
    utf8_to_utf16(utf8, units);
    for (char16_t unit : units) {
        append_le(bytes, unit, 2);
    }
    append_le(bytes, 0, 2);
}

// One node of the version block: length, value length, type, key, padding, value, then the
// children, each starting on a four-byte boundary. The length counts the node without the
// padding that may follow it.
std::string version_node(const std::string& key, std::string_view value, std::uint64_t value_length,
                         bool text, const std::vector<std::string>& children) {
    // Room for the three 16-bit header fields, filled in last because the length is known only
    // once the children are in.
    std::string node(6, '\0');
    append_utf16(node, key);
    pad_to_four(node);
    node.append(value);
    for (const std::string& child : children) {
        // Padding goes before a child, so the parent's length ends with its last child. As the
        // child starts on a boundary, the padding it computed from its own start stays right
        // inside the parent.
        pad_to_four(node);
        node += child;
    }
    write_le(node, 0, node.size(), 2);
    write_le(node, 2, value_length, 2);
    write_le(node, 4, text ? 1 : 0, 2);
    return node;
}

// The value length counts UTF-16 units with the final zero, not bytes. CompanyName with the value
// AB: 6 + 24 bytes of header and key, padded to 32, plus 6 bytes of value give length 38 and value
// length 3.
std::string string_entry(const std::string& key, const std::string& value) {
    std::string units;
    append_utf16(units, value);
    return version_node(key, units, units.size() / 2, true, {});
}

struct IconImage {
    std::string_view entry; // the 16-byte ICONDIRENTRY
    std::string_view data;
};

// The images are views into file, which must outlive them. The message is set before the checks,
// so it is there even on success: only the result tells whether the icon was read.
bool read_icon(const std::string& file, std::vector<IconImage>& images, std::string& error) {
    const auto le = [&file](std::size_t at, int count) { return read_le(file, at, count); };
    error = "the icon is not an .ico file";
    if (file.size() < 6 || le(0, 2) != 0 || le(2, 2) != 1 || le(4, 2) == 0) {
        return false;
    }
    const std::uint64_t count = le(4, 2);
    if (file.size() < 6 + 16 * count) {
        return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t entry = static_cast<std::size_t>(6 + 16 * i);
        const std::uint64_t size = le(entry + 8, 4);
        const std::uint64_t offset = le(entry + 12, 4);
        // The offset is compared first, so the subtraction cannot wrap. In a file of 100 bytes,
        // offset 90 with size 20 is refused because only 10 bytes are left.
        if (size == 0 || offset > file.size() || size > file.size() - offset) {
            return false;
        }
        images.push_back({std::string_view(file).substr(entry, 16),
                          std::string_view(file).substr(offset, size)});
    }
    return true;
}

struct Resource {
    std::uint32_t type;
    std::uint32_t id;
    std::string_view data;
};

// Writes 16 bytes, the table header size that the formulas in resource_section count on.
void append_directory_header(std::string& bytes, std::size_t id_entries) {
    // Characteristics, TimeDateStamp, version: zero, so that the same inputs give the same bytes.
    bytes.append(12, '\0');
    append_le(bytes, 0, 2); // named entries
    append_le(bytes, id_entries, 2);
}

} // namespace

std::string version_resource(const VersionStrings& strings) {
    std::string fixed;
    const std::uint64_t version_ms = (strings.numbers[0] << 16) | strings.numbers[1];
    const std::uint64_t version_ls = (strings.numbers[2] << 16) | strings.numbers[3];
    append_le(fixed, 0xFEEF04BD, 4); // signature
    append_le(fixed, 0x00010000, 4); // structure version
    append_le(fixed, version_ms, 4); // file version
    append_le(fixed, version_ls, 4);
    append_le(fixed, version_ms, 4); // product version
    append_le(fixed, version_ls, 4);
    append_le(fixed, 0x3F, 4);       // VS_FFI_FILEFLAGSMASK
    append_le(fixed, 0, 4);          // flags
    append_le(fixed, 0x00040004, 4); // VOS_NT_WINDOWS32
    append_le(fixed, 1, 4);          // VFT_APP
    append_le(fixed, 0, 4);          // subtype
    append_le(fixed, 0, 4);          // date
    append_le(fixed, 0, 4);

    // The key joins language 0x0409 and code page 0x04B0, which is 1200, in hexadecimal. It must
    // name the same pair as the translation entry below.
    const std::string table =
        version_node("040904B0", {}, 0, true,
                     {string_entry("CompanyName", strings.company),
                      string_entry("FileDescription", strings.description),
                      string_entry("FileVersion", strings.file_version),
                      string_entry("InternalName", strings.internal_name),
                      string_entry("OriginalFilename", strings.original_filename),
                      string_entry("ProductName", strings.product),
                      string_entry("ProductVersion", strings.file_version)});
    std::string translation;
    append_le(translation, language_en_us, 2);
    append_le(translation, 1200, 2); // Unicode
    // This value is binary, so its length is given in bytes: 4.
    const std::string var = version_node("Translation", translation, translation.size(), false, {});
    return version_node("VS_VERSION_INFO", fixed, fixed.size(), false,
                        {version_node("StringFileInfo", {}, 0, true, {table}),
                         version_node("VarFileInfo", {}, 0, true, {var})});
}

bool resource_section(const std::string& manifest, const std::string& icon_file,
                      const std::string& version, std::uint32_t address, std::string& section,
                      std::string& error) {
    std::vector<IconImage> images;
    if (!read_icon(icon_file, images, error)) {
        return false;
    }
    // The group lists the images as the .ico file does, each entry's file offset replaced by the
    // image's resource id.
    std::string group;
    append_le(group, 0, 2);
    append_le(group, 1, 2);
    append_le(group, images.size(), 2);
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Twelve of the 16 bytes are kept and a two-byte id replaces the four-byte offset, so a
        // group entry has 14 bytes. The id i + 1 must match the one given to the icon resource
        // below.
        group.append(images[i].entry.substr(0, 12));
        append_le(group, i + 1, 2);
    }

    // In the order of the tree: types, then ids, ascending.
    std::vector<Resource> resources;
    for (std::size_t i = 0; i < images.size(); ++i) {
        resources.push_back({rt_icon, static_cast<std::uint32_t>(i + 1), images[i].data});
    }
    resources.push_back({rt_group_icon, 1, group});
    resources.push_back({rt_version, 1, version});
    resources.push_back({rt_manifest, 1, manifest});

    std::vector<std::uint32_t> types;
    for (const Resource& resource : resources) {
        // Comparing with the last type is enough because resources of one type stand next to each
        // other.
        if (types.empty() || types.back() != resource.type) {
            types.push_back(resource.type);
        }
    }
    // Three levels of tables (type, id, language), then the data entries, then the data.
    const std::size_t root_size = 16 + 8 * types.size();
    const std::size_t id_tables_size = 16 * types.size() + 8 * resources.size();
    const std::size_t language_tables_size = 24 * resources.size();
    const std::size_t entries_at = root_size + id_tables_size + language_tables_size;
    std::size_t data_at = entries_at + 16 * resources.size();

    std::string bytes;
    append_directory_header(bytes, types.size());
    std::size_t id_table_at = root_size;
    for (std::uint32_t type : types) {
        std::size_t ids = 0;
        for (const Resource& resource : resources) {
            ids += resource.type == type ? 1 : 0;
        }
        append_le(bytes, type, 4);
        // The flag marks an offset to another table, counted from the section's start. In the
        // example above the icon type gets 48 and the next type 48 + 16 + 2 * 8 = 80.
        append_le(bytes, subdirectory_flag | id_table_at, 4);
        id_table_at += 16 + 8 * ids;
    }
    std::size_t language_table_at = root_size + id_tables_size;
    for (std::uint32_t type : types) {
        std::size_t ids = 0;
        for (const Resource& resource : resources) {
            ids += resource.type == type ? 1 : 0;
        }
        append_directory_header(bytes, ids);
        for (const Resource& resource : resources) {
            if (resource.type == type) {
                append_le(bytes, resource.id, 4);
                append_le(bytes, subdirectory_flag | language_table_at, 4);
                // A language table has one entry, hence 16 + 8 bytes.
                language_table_at += 24;
            }
        }
    }
    for (std::size_t i = 0; i < resources.size(); ++i) {
        append_directory_header(bytes, 1);
        append_le(bytes, language_en_us, 4);
        // Without the flag the offset leads to a data entry. The tables written here follow the
        // list order, which matches the offsets given out by type above only because the list is
        // grouped by type.
        append_le(bytes, entries_at + 16 * i, 4);
    }
    for (const Resource& resource : resources) {
        data_at = (data_at + 7) / 8 * 8;
        // Unlike the table offsets, this is an address in the loaded image, so the section's own
        // address is added.
        append_le(bytes, address + data_at, 4);
        append_le(bytes, resource.data.size(), 4);
        append_le(bytes, 0, 4); // code page
        append_le(bytes, 0, 4);
        data_at += resource.data.size();
    }
    for (const Resource& resource : resources) {
        // The same rounding to eight as in the loop above, or the addresses already written would
        // miss their data.
        bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
        bytes.append(resource.data);
    }
    section = std::move(bytes);
    return true;
}
