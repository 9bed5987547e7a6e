#pragma once
// The smallest Windows image files that the build tool takes for what they claim to be: a
// launcher that it can add sections to, a program for --run, a library for --main. One section
// of file data at 0x400, mapped at 0x1000; a library's one export lies in it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

struct ImageShape {
    std::uint16_t machine = 0x8664;
    bool pe32_plus = true;
    bool dll = false;
    std::uint16_t subsystem = 2;       // GUI
    const char* export_name = nullptr; // the one export, by name
};

inline std::string windows_image(const ImageShape& shape = {}) {
    const auto put = [](std::string& image, std::size_t at, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            image[at + i] = static_cast<char>(value >> (8 * i));
        }
    };
    std::string image(0x600, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    put(image, 0x3C, 0x40, 4);
    image.replace(0x40, 4, std::string("PE\0\0", 4));
    put(image, 0x44, shape.machine, 2);
    put(image, 0x46, 1, 2);                      // one section
    put(image, 0x54, 0xF0, 2);                   // optional header size
    put(image, 0x56, shape.dll ? 0x2022 : 0, 2); // characteristics
    const std::size_t optional = 0x58;
    put(image, optional, shape.pe32_plus ? 0x20B : 0x10B, 2);
    put(image, optional + 32, 0x1000, 4); // section alignment
    put(image, optional + 36, 0x200, 4);  // file alignment
    put(image, optional + 56, 0x2000, 4); // size of image
    put(image, optional + 60, 0x400, 4);  // size of headers
    put(image, optional + 68, shape.subsystem, 2);
    put(image, optional + 108, 16, 4); // data directories
    const std::size_t section = optional + 0xF0;
    image.replace(section, 5, ".text");
    put(image, section + 8, shape.export_name ? 0x100 : 0x10, 4); // virtual size
    put(image, section + 12, 0x1000, 4);                          // address
    put(image, section + 16, 0x200, 4);                           // file size
    put(image, section + 20, 0x400, 4);                           // file offset
    if (shape.export_name != nullptr) {
        put(image, optional + 112, 0x1000, 4); // the export directory
        put(image, optional + 116, 0x100, 4);
        put(image, 0x400 + 24, 1, 4);      // one name
        put(image, 0x400 + 32, 0x1030, 4); // the name table
        put(image, 0x430, 0x1040, 4);      // the name
        std::memcpy(&image[0x440], shape.export_name, std::strlen(shape.export_name));
    }
    return image;
}

// A program for --run: a 64-bit console program unless shape says otherwise.
inline std::string console_program() {
    ImageShape shape;
    shape.subsystem = 3;
    return windows_image(shape);
}

// A main library for --main: a 64-bit DLL that exports run_code.
inline std::string main_library_image() {
    ImageShape shape;
    shape.dll = true;
    shape.export_name = "run_code";
    return windows_image(shape);
}
