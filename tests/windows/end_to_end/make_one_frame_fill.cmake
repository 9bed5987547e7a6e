# cmake -DDIRECTORY=dir -P make_one_frame_fill.cmake
# Writes DIRECTORY/fill.bin so that the record stream of DIRECTORY, which holds main.dll and
# nothing else, is exactly one indexed frame long: 32 MiB. Each record takes its name's
# UTF-16 units, a 0x0000 unit and a 64-bit size besides its contents; the stream ends with an
# empty name.
file(SIZE "${DIRECTORY}/main.dll" main_size)
math(EXPR fill_size "33554432 - (2 * 8 + 10 + ${main_size}) - (2 * 8 + 10) - 2")
string(REPEAT "0123456789abcdef" 65536 mebibyte)
string(REPEAT "${mebibyte}" 31 contents)
math(EXPR rest "${fill_size} - 31 * 1048576")
string(SUBSTRING "${mebibyte}" 0 ${rest} tail)
file(WRITE "${DIRECTORY}/fill.bin" "${contents}${tail}")
