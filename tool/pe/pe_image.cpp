/*
 * Grows a PE32+ executable held in one byte string and finds sections by name. read_pe_image comes
 * first, since it stores the header offsets that the other functions taking a PeImage rely on;
 * they stay valid because new data goes to the end. Each add_section updates the counts and sizes
 * that the next one starts from, and finish_pe_image comes last, as a later change would make its
 * checksum stale. find_pe_section needs no PeImage and works on plain bytes, with the same header
 * check.
 */
#include "tool/pe/pe_image.h"

#include "common/little_endian.h"
#include "tool/little_endian_writing.h"
#include "tool/pe/pe_layout.h"

#include <algorithm>
#include <cstring>

namespace {

// Rounds up to a multiple and keeps exact ones: with an alignment of 0x200, 0x201 becomes 0x400
// and 0x200 stays. The alignment is a divisor, so it must not be zero.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

std::uint64_t field(const PeImage& image, std::size_t at, int count) {
    return read_le(image.bytes, at, count);
}

// Read from the header at each call, so sections already added are counted.
std::uint64_t section_count(const PeImage& image) {
    return field(image, image.pe_offset + number_of_sections_at, 2);
}

// Locates the headers of file; false with a message when it is no PE32+ executable.
bool locate_headers(std::string_view file, std::size_t& pe, std::size_t& optional,
                    std::size_t& table, std::string& error) {
    error = "not a Windows executable";
    // The DOS header is 0x40 bytes long and its last field, at 0x3C, gives the place of the
    // signature.
    if (file.size() < 0x40 || file.substr(0, 2) != "MZ") {
        return false;
    }
    pe = static_cast<std::size_t>(read_le(file, 0x3C, 4));
    // An offset past the end is ruled out first, so the subtraction cannot wrap.
    if (pe > file.size() || file.size() - pe < 4 + coff_header_size ||
        file.substr(pe, 4) != std::string_view("PE\0\0", 4)) {
        return false;
    }
    optional = pe + 4 + coff_header_size;
    const std::uint64_t optional_size = read_le(file, pe + optional_size_at, 2);
    table = optional + static_cast<std::size_t>(optional_size);
    const std::uint64_t sections = read_le(file, pe + number_of_sections_at, 2);
    // The optional header must reach the data directories and the section table must end inside
    // the file. Once both hold, the magic's two bytes are known to be there.
    if (optional_size < directories_at || table + section_header_size * sections > file.size() ||
        read_le(file, optional, 2) != pe32_plus_magic) {
        return false;
    }
    return true;
}

} // namespace

bool read_pe_image(std::string bytes, PeImage& image, std::string& error) {
    image.bytes = std::move(bytes);
    if (!locate_headers(image.bytes, image.pe_offset, image.optional_offset, image.table_offset,
                        error)) {
        return false;
    }
    const std::size_t size = image.bytes.size();
    std::uint64_t end = field(image, image.optional_offset + size_of_headers_at, 4);
    for (std::uint64_t i = 0; i < section_count(image); ++i) {
        const std::size_t header = image.table_offset + section_header_size * i;
        const std::uint64_t raw_size = field(image, header + raw_size_at, 4);
        const std::uint64_t raw_offset = field(image, header + raw_offset_at, 4);
        // A section without file data takes no room in the file, so its offset is not checked.
        if (raw_size == 0) {
            continue;
        }
        if (raw_offset > size || raw_size > size - raw_offset) {
            error = "a section's data lies outside the file";
            return false;
        }
        end = std::max(end, raw_offset + raw_size);
    }
    const std::size_t directories = image.optional_offset + directories_at;
    // Entry 4 exists only when the directory count is above 4. Each entry is a 4-byte address and
    // a 4-byte size, and the +4 picks the size.
    if (field(image, image.optional_offset + number_of_directories_at, 4) >
            security_directory_index &&
        field(image, directories + 8 * security_directory_index + 4, 4) != 0) {
        error = "the executable is signed; sections cannot be added to it";
        return false;
    }
    // Since end starts at the stated size of the headers, this also turns away a file shorter than
    // its headers claim to be.
    if (end != size) {
        error = "data follows the executable's last section";
        return false;
    }
    return true;
}

std::uint32_t next_section_address(const PeImage& image) {
    const std::uint64_t alignment = field(image, image.optional_offset + section_alignment_at, 4);
    std::uint64_t end = field(image, image.optional_offset + size_of_headers_at, 4);
    for (std::uint64_t i = 0; i < section_count(image); ++i) {
        const std::size_t header = image.table_offset + section_header_size * i;
        // File padding can make the raw size the larger one, and memory without file data the
        // virtual size, so the larger counts.
        const std::uint64_t size = std::max(field(image, header + virtual_size_at, 4),
                                            field(image, header + raw_size_at, 4));
        end = std::max(end, field(image, header + virtual_address_at, 4) + size);
    }
    // A last section at 0x3000 with size 0x1234 ends at 0x4234, which an alignment of 0x1000 turns
    // into 0x5000.
    return static_cast<std::uint32_t>(align_up(end, alignment));
}

bool add_section(PeImage& image, const char (&name)[8], std::string_view data,
                 std::uint32_t characteristics, std::string& error) {
    const std::size_t optional = image.optional_offset;
    const std::uint64_t count = section_count(image);
    const std::size_t header = image.table_offset + section_header_size * count;
    // The new header must fit before the first byte of any section's file data.
    std::uint64_t first_data = field(image, optional + size_of_headers_at, 4);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t other = image.table_offset + section_header_size * i;
        if (field(image, other + raw_size_at, 4) != 0) {
            first_data = std::min(first_data, field(image, other + raw_offset_at, 4));
        }
    }
    // With the table at 0x188 and five sections, the new header runs from 0x250 to 0x278, which
    // fits when the first data lies at 0x400.
    if (header + section_header_size > first_data) {
        error = "the launcher's headers leave no room for another section";
        return false;
    }
    const std::uint64_t section_alignment = field(image, optional + section_alignment_at, 4);
    const std::uint64_t file_alignment = field(image, optional + file_alignment_at, 4);
    const std::uint64_t address = next_section_address(image);
    const std::uint64_t raw_offset = align_up(image.bytes.size(), file_alignment);
    const std::uint64_t raw_size = align_up(data.size(), file_alignment);
    // These header fields are 32 bits wide. Both refusals come before the first change, so a
    // failed call leaves the image as it was.
    if (address + align_up(data.size(), section_alignment) > 0xFFFFFFFFu ||
        raw_offset + raw_size > 0xFFFFFFFFu) {
        error = "the executable would exceed 4 GiB";
        return false;
    }

    // This first resize pads the old end up to the file alignment, and the second pads the new
    // data. data must not point into image.bytes, which may move here.
    image.bytes.resize(raw_offset, '\0');
    image.bytes.append(data);
    image.bytes.resize(raw_offset + raw_size, '\0');

    std::memcpy(&image.bytes[header], name, sizeof name);
    // The virtual size is the length without padding, which lets find_pe_section cut the padding
    // off again.
    write_le(image.bytes, header + virtual_size_at, data.size(), 4);
    write_le(image.bytes, header + virtual_address_at, address, 4);
    write_le(image.bytes, header + raw_size_at, raw_size, 4);
    write_le(image.bytes, header + raw_offset_at, raw_offset, 4);
    // Relocations, line numbers and their counts stay zero.
    write_le(image.bytes, header + characteristics_at, characteristics, 4);

    write_le(image.bytes, image.pe_offset + number_of_sections_at, count + 1, 2);
    // SizeOfImage has to be a multiple of the section alignment, so the end of the new last
    // section is rounded up.
    write_le(image.bytes, optional + size_of_image_at,
             align_up(address + data.size(), section_alignment), 4);
    const std::uint64_t initialized = field(image, optional + size_of_initialized_data_at, 4);
    write_le(image.bytes, optional + size_of_initialized_data_at, initialized + raw_size, 4);
    return true;
}

void set_data_directory(PeImage& image, int index, std::uint32_t address, std::uint32_t size) {
    const std::size_t entry = image.optional_offset + directories_at + 8 * index;
    write_le(image.bytes, entry, address, 4);
    write_le(image.bytes, entry + 4, size, 4);
}

void finish_pe_image(PeImage& image) {
    // Cleared before the checksum is computed, because the stamp is among the summed bytes.
    write_le(image.bytes, image.pe_offset + time_date_stamp_at, 0, 4);
    const std::size_t checksum = image.optional_offset + checksum_at;
    write_le(image.bytes, checksum, pe_checksum(image.bytes, checksum), 4);
}

std::uint32_t pe_checksum(std::string_view file, std::size_t checksum_offset) {
    std::uint64_t sum = 0;
    const std::size_t size = file.size();
    for (std::size_t at = 0; at < size; at += 2) {
        // The cast keeps bytes from 0x80 up from being sign-extended. In a file of odd length the
        // last byte forms a word with a zero high half.
        std::uint64_t word = static_cast<unsigned char>(file[at]);
        if (at + 1 < size) {
            word |= static_cast<std::uint64_t>(static_cast<unsigned char>(file[at + 1])) << 8;
        }
        // The field is four bytes wide and so covers two words; the match needs an even
        // checksum_offset.
        if (at == checksum_offset || at == checksum_offset + 2) {
            word = 0;
        }
        sum += word;
        // The carry goes back in at the low end: 0xFFFF + 2 = 0x10001 becomes 2.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + size);
}

bool find_pe_section(std::string_view file, const char (&name)[8], std::string_view& data,
                     std::string& error) {
    std::size_t pe = 0;
    std::size_t optional = 0;
    std::size_t table = 0;
    if (!locate_headers(file, pe, optional, table, error)) {
        return false;
    }
    const std::uint64_t count = read_le(file, pe + number_of_sections_at, 2);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t header = table + section_header_size * i;
        // All eight bytes are compared, padding included, so a name that merely begins another one
        // does not match. The first match decides.
        if (file.substr(header, sizeof name) != std::string_view(name, sizeof name)) {
            continue;
        }
        const std::uint64_t raw_size = read_le(file, header + raw_size_at, 4);
        const std::uint64_t raw_offset = read_le(file, header + raw_offset_at, 4);
        if (raw_offset > file.size() || raw_size > file.size() - raw_offset) {
            error = "a section's data lies outside the file";
            return false;
        }
        const std::uint64_t size = std::min(raw_size, read_le(file, header + virtual_size_at, 4));
        data = file.substr(static_cast<std::size_t>(raw_offset), static_cast<std::size_t>(size));
        return true;
    }
    // A name that fills all eight bytes has no terminator, hence the bounded length.
    // find_payload_in_executable tests for the start of this message.
    error = "no section " + std::string(name, strnlen(name, sizeof name));
    return false;
}
