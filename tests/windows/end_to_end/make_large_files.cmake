# cmake -DDIRECTORY=dir -DCOUNT=n -DMIB=m -P make_large_files.cmake
# Writes the files f00.bin, f01.bin, ... (COUNT of them, at most 100) of MIB MiB each into
# DIRECTORY: a folder whose unpacking takes a while, for the console interrupt tests.
string(REPEAT "the quick brown fox jumps over the lazy dog, 0123456789 times\n" 16384 mebibyte)
string(REPEAT "${mebibyte}" ${MIB} contents)
file(MAKE_DIRECTORY "${DIRECTORY}")
math(EXPR last "${COUNT} - 1")
foreach(index RANGE ${last})
    if(index LESS 10)
        set(index "0${index}")
    endif()
    file(WRITE "${DIRECTORY}/f${index}.bin" "${contents}")
endforeach()
