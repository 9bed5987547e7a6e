// Stands in for the cross compiler and the resource compiler in the build tool's native tests,
// which run before any launcher SDK exists. It does what the build tool needs of each step, and
// no more:
//   -c SOURCE -o OBJECT     copies SOURCE to OBJECT (the tests' payload.S.in is just
//                           "@PAYLOAD_FILE@", so payload.o holds the payload's path);
//   -static ... -o EXE      writes a minimal PE image with one section that carries the payload
//                           named by the payload.o among the arguments, behind the marker that
//                           `list` looks for; with FAKE_TOOLCHAIN_FAIL set it writes half an
//                           image and fails instead;
//   anything else -o FILE   writes an empty FILE (the resource compiler's object).

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_all(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    return static_cast<bool>(out);
}

void put_le(std::string& image, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        image[at + i] = static_cast<char>(value >> (8 * i));
    }
}

std::string pe_image(const std::string& payload) {
    constexpr std::size_t pe = 0x40;
    constexpr std::size_t raw_offset = 0x200;
    const std::string_view marker{"bruvik-onefile payload\0\0", 24};
    std::string section(marker);
    section.append(8, '\0');
    put_le(section, marker.size(), payload.size(), 8);
    section += payload;
    std::string image(raw_offset, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    put_le(image, 0x3C, pe, 4);
    image.replace(pe, 4, std::string_view("PE\0\0", 4));
    put_le(image, pe + 4, 0x8664, 2); // machine
    put_le(image, pe + 6, 1, 2);      // one section
    put_le(image, pe + 20, 0, 2);     // no optional header
    const std::size_t header = pe + 24;
    image.replace(header, 6, ".rdata");
    put_le(image, header + 8, section.size(), 4);  // virtual size
    put_le(image, header + 16, section.size(), 4); // raw size
    put_le(image, header + 20, raw_offset, 4);     // raw offset
    return image + section;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string output;
    std::string source;
    std::string payload_object;
    bool link = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-o" && i + 1 < arguments.size()) {
            output = arguments[++i];
        } else if (argument == "-c" && i + 1 < arguments.size()) {
            source = arguments[++i];
        } else if (argument == "-static") {
            link = true;
        } else if (argument.size() >= 9 && argument.ends_with("payload.o")) {
            payload_object = argument;
        }
    }
    if (output.empty()) {
        return 2;
    }
    if (!source.empty()) {
        return write_all(output, read_all(source)) ? 0 : 1;
    }
    if (!link) {
        return write_all(output, "") ? 0 : 1;
    }
    const std::string image = pe_image(read_all(read_all(payload_object)));
    if (std::getenv("FAKE_TOOLCHAIN_FAIL") != nullptr) {
        write_all(output, image.substr(0, image.size() / 2));
        return 1;
    }
    return write_all(output, image) ? 0 : 1;
}
