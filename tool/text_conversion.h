#pragma once
// UTF-8 and UTF-16 text: the tool reads file names and options as UTF-8, the payload and the
// launcher's resources hold UTF-16.

#include <filesystem>
#include <string>
#include <string_view>

// Strict UTF-8 to UTF-16 conversion: false for malformed, overlong or surrogate sequences.
bool utf8_to_utf16(std::string_view text, std::u16string& result);

// UTF-16 to UTF-8; a unit that is not part of a valid pair comes out as U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

// A path from UTF-8 text: on Windows the text is decoded as UTF-8, elsewhere its bytes are the
// path's bytes. (A path's string() on Windows gives UTF-8 back.)
std::filesystem::path utf8_path(const std::string& text);

// The value of an environment variable as UTF-8, empty when it is absent.
std::string environment_utf8(const char* name);
