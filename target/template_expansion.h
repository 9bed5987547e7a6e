#pragma once
// Expansion of path templates: literal text with {NAME} references to values of the running
// system (TEMP, HOME, PID, TIME_US, RANDOM, ...).

#include <cstddef>

// Expands template_text into output (capacity units, the NUL included). Returns false when a
// name is unknown, literal text finds no room or a system value is unavailable; the output then
// holds what was expanded before. Aborts when a value finds no room.
bool expand_template_path(wchar_t* output, const wchar_t* template_text, std::size_t capacity);

// Reports a template that could not be expanded on standard error and aborts.
[[noreturn]] void fatal_expand_error(const wchar_t* template_text);
