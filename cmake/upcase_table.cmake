# The upper case of every UTF-16 unit that has one, as the file system compares names: the
# simple uppercase mappings of the Basic Multilingual Plane from the Unicode Character Database
# (Debian's unicode-data), one unit to one unit. Written at configure time into
# <build>/generated/payload_name_upcase.inc, a list of {unit, upper} pairs in ascending order,
# so that no third-party data lies in this tree and both builds of the tool and the launcher get
# the same table.
set(BRUVIK_UNICODE_DATA /usr/share/unicode/UnicodeData.txt
    CACHE FILEPATH "The Unicode Character Database's UnicodeData.txt (Debian's unicode-data)")
if(NOT EXISTS "${BRUVIK_UNICODE_DATA}")
    message(FATAL_ERROR "${BRUVIK_UNICODE_DATA} not found: run scripts/setup")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BRUVIK_UNICODE_DATA}")

# Fields: code;name;category;combining;bidi;decomposition;decimal;digit;numeric;mirrored;
# old name;comment;uppercase;lowercase;titlecase
set(field "[^;]*;")
set(mapping "^([0-9A-F][0-9A-F][0-9A-F][0-9A-F]);${field}${field}${field}${field}${field}${field}")
string(APPEND mapping "${field}${field}${field}${field}${field}([0-9A-F][0-9A-F][0-9A-F][0-9A-F]);")
file(STRINGS "${BRUVIK_UNICODE_DATA}" lines REGEX "${mapping}")
set(pairs "")
set(count 0)
foreach(line IN LISTS lines)
    string(REGEX REPLACE "${mapping}.*" "    {0x\\1, 0x\\2},\n" pair "${line}")
    string(APPEND pairs "${pair}")
    math(EXPR count "${count} + 1")
endforeach()
if(count LESS 1000)
    message(FATAL_ERROR "${BRUVIK_UNICODE_DATA}: only ${count} uppercase mappings found")
endif()
set(BRUVIK_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${BRUVIK_GENERATED_DIR}/payload_name_upcase.inc"
    CONTENT "// Generated from ${BRUVIK_UNICODE_DATA} by cmake/upcase_table.cmake: ${count} pairs.\n${pairs}")
