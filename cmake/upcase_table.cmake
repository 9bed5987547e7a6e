# The upper case of every UTF-16 unit that has one, as the file system compares names: the
# simple uppercase mappings of the Basic Multilingual Plane from the Unicode Character Database
# (Debian's unicode-data) that make case pairs, one unit to one unit. Written at configure time into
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
# old name;comment;uppercase;lowercase;titlecase. A unit is mapped only onto an upper case whose
# lower case is that unit again, a case pair: the file system leaves alone the units whose upper
# case belongs to another ("ı", "ſ", "ς", "µ", the title case digraphs), and so does the system's
# ordinal comparison without case.
set(code "([0-9A-F][0-9A-F][0-9A-F][0-9A-F])")
set(field "[^;]*;")
string(REPEAT "${field}" 11 to_comment)
set(upper_mapping "^${code};${to_comment}${code};")
set(lower_mapping "^${code};${to_comment}${field}${code};")
file(STRINGS "${BRUVIK_UNICODE_DATA}" lower_lines REGEX "${lower_mapping}")
foreach(line IN LISTS lower_lines)
    string(REGEX REPLACE "${lower_mapping}.*" "\\1;\\2" pair "${line}")
    list(GET pair 0 unit)
    list(GET pair 1 lower)
    set(lower_of_${unit} "${lower}")
endforeach()
file(STRINGS "${BRUVIK_UNICODE_DATA}" upper_lines REGEX "${upper_mapping}")
set(pairs "")
set(count 0)
foreach(line IN LISTS upper_lines)
    string(REGEX REPLACE "${upper_mapping}.*" "\\1;\\2" pair "${line}")
    list(GET pair 0 unit)
    list(GET pair 1 upper)
    if("${lower_of_${upper}}" STREQUAL "${unit}")
        string(APPEND pairs "    {0x${unit}, 0x${upper}},\n")
        math(EXPR count "${count} + 1")
    endif()
endforeach()
if(count LESS 1000)
    message(FATAL_ERROR "${BRUVIK_UNICODE_DATA}: only ${count} uppercase mappings found")
endif()
set(BRUVIK_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${BRUVIK_GENERATED_DIR}/payload_name_upcase.inc"
    CONTENT "// Generated from ${BRUVIK_UNICODE_DATA} by cmake/upcase_table.cmake: ${count} pairs.\n${pairs}")
