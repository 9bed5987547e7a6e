# Settings for the Windows (cross) configuration: libzstd, static linking, GoogleTest under
# Wine, and the embedding of payloads into executables.

set(BRUVIK_ZSTD_ROOT "${CMAKE_SOURCE_DIR}/build/deps/zstd-windows" CACHE PATH
    "libzstd built for x86_64-w64-mingw32 by scripts/setup")
if(NOT EXISTS "${BRUVIK_ZSTD_ROOT}/lib/libzstd.a")
    message(FATAL_ERROR "libzstd for Windows not found in ${BRUVIK_ZSTD_ROOT}: run scripts/setup")
endif()
add_library(zstd_windows STATIC IMPORTED GLOBAL)
set_target_properties(zstd_windows PROPERTIES
    IMPORTED_LOCATION "${BRUVIK_ZSTD_ROOT}/lib/libzstd.a"
    INTERFACE_INCLUDE_DIRECTORIES "${BRUVIK_ZSTD_ROOT}/include")
# The build tool's libzstd compresses on many threads; the launcher's only decodes and stays
# without thread support.
set(BRUVIK_ZSTD_MT_ROOT "${CMAKE_SOURCE_DIR}/build/deps/zstd-windows-mt" CACHE PATH
    "multithreaded libzstd built for x86_64-w64-mingw32 by scripts/setup")
if(NOT EXISTS "${BRUVIK_ZSTD_MT_ROOT}/lib/libzstd.a")
    message(FATAL_ERROR "multithreaded libzstd for Windows not found in ${BRUVIK_ZSTD_MT_ROOT}: run scripts/setup")
endif()
add_library(zstd_windows_mt STATIC IMPORTED GLOBAL)
set_target_properties(zstd_windows_mt PROPERTIES
    IMPORTED_LOCATION "${BRUVIK_ZSTD_MT_ROOT}/lib/libzstd.a"
    INTERFACE_INCLUDE_DIRECTORIES "${BRUVIK_ZSTD_MT_ROOT}/include")

# The native build (build tool, test payload writer): built first, used to make payloads.
set(BRUVIK_NATIVE_BUILD "${CMAKE_SOURCE_DIR}/build/tool" CACHE PATH "The native build tree")
set(BRUVIK_ONEFILE_TOOL "${BRUVIK_NATIVE_BUILD}/tool/bruvik-onefile")

# Every Windows executable imports system DLLs only.
add_link_options(-static)
add_compile_options(-Wall -Wextra)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/wine-run")

set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory("${BRUVIK_GTEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
include(GoogleTest)

# bruvik_embed_payload(TARGET PAYLOAD_FILE [SYMBOL name])
# Links PAYLOAD_FILE into TARGET. Without SYMBOL: as a launcher's payload, in the payload section
# where the launcher finds it (common/image_sections.h). With SYMBOL: as the byte array SYMBOL
# in the read-only data with the 64-bit length SYMBOL_size, for programs that hold payloads of
# their own. The bytes are pulled in by the assembler (.incbin), so a large payload costs no
# generated source of its size.
function(bruvik_embed_payload target payload)
    cmake_parse_arguments(arg "" "SYMBOL" "" ${ARGN})
    get_filename_component(payload "${payload}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    set(PAYLOAD_FILE "${payload}")
    if(arg_SYMBOL)
        set(PAYLOAD_SYMBOL "${arg_SYMBOL}")
        set(asm "${CMAKE_CURRENT_BINARY_DIR}/${target}_${arg_SYMBOL}.S")
        configure_file("${CMAKE_SOURCE_DIR}/resources/payload.S.in" "${asm}" @ONLY)
    else()
        set(asm "${CMAKE_CURRENT_BINARY_DIR}/${target}_payload_section.S")
        configure_file("${CMAKE_SOURCE_DIR}/resources/payload_section.S.in" "${asm}" @ONLY)
    endif()
    set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${payload}")
    target_sources(${target} PRIVATE "${asm}")
endfunction()

# bruvik_add_gtest(NAME SOURCES...): a GoogleTest executable run under Wine by CTest. Tests are
# listed when CTest runs, with the Wine server already up (scripts/test).
function(bruvik_add_gtest name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE bruvik_test_support gtest)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
        PROPERTIES TIMEOUT 300)
endfunction()

# bruvik_layer(TARGET FOLDER [SEES folders...])
# The static library TARGET of one layer of the launcher, made of FOLDER's sources, which see
# the headers of FOLDER and of the SEES folders, the layers below, and nothing else: each
# library gets an include root of its own that holds links to just these folders, so that an
# upward include fails to compile. Which libraries it links is the caller's
# target_link_libraries: the allowed arrows.
function(bruvik_layer target folder)
    cmake_parse_arguments(arg "" "" "SEES" ${ARGN})
    set(root "${CMAKE_BINARY_DIR}/layers/${folder}")
    file(MAKE_DIRECTORY "${root}")
    foreach(seen IN LISTS arg_SEES folder)
        if(NOT IS_SYMLINK "${root}/${seen}")
            file(CREATE_LINK "${CMAKE_SOURCE_DIR}/${seen}" "${root}/${seen}" SYMBOLIC)
        endif()
    endforeach()
    add_library(${target} STATIC)
    target_include_directories(${target} PUBLIC "${root}")
endfunction()

# bruvik_set_build_strings(TARGET [COMPANY text] [PRODUCT text] [VERSION a.b.c.d])
# Gives TARGET its five build-time strings, in the strings section where the launcher reads them.
# One generated header holds them as UTF-8 string literals; the source that lays out the section
# and the version resource both include it, so the code and the resources cannot disagree.
function(bruvik_set_build_strings target)
    cmake_parse_arguments(arg "" "COMPANY;PRODUCT;VERSION;DESCRIPTION" "" ${ARGN})
    if(NOT DEFINED arg_COMPANY)
        set(arg_COMPANY "bruvik")
    endif()
    if(NOT DEFINED arg_PRODUCT)
        set(arg_PRODUCT "${target}")
    endif()
    if(NOT DEFINED arg_VERSION)
        set(arg_VERSION "1.0.0.0")
    endif()
    if(NOT DEFINED arg_DESCRIPTION)
        set(arg_DESCRIPTION "${arg_PRODUCT}")
    endif()
    foreach(text IN ITEMS "${arg_COMPANY}" "${arg_PRODUCT}" "${arg_DESCRIPTION}")
        if(text MATCHES "[\"\\]")
            message(FATAL_ERROR "bruvik_set_build_strings: no quotes or backslashes in '${text}'")
        endif()
    endforeach()
    if(NOT arg_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
        message(FATAL_ERROR "bruvik_set_build_strings: VERSION must be A.B.C.D, not '${arg_VERSION}'")
    endif()
    string(REPLACE "." "," version_commas "${arg_VERSION}")
    set(BUILD_COMPANY "${arg_COMPANY}")
    set(BUILD_PRODUCT "${arg_PRODUCT}")
    set(BUILD_VERSION "${arg_VERSION}")
    set(BUILD_VERSION_COMMAS "${version_commas}")
    set(BUILD_DESCRIPTION "${arg_DESCRIPTION}")
    set(BUILD_FILE_NAME "${target}.exe")
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_build_strings")
    configure_file("${CMAKE_SOURCE_DIR}/resources/build_config.h.in" "${dir}/build_config.h" @ONLY)
    target_sources(${target} PRIVATE "${CMAKE_SOURCE_DIR}/resources/build_strings.cpp")
    target_include_directories(${target} PRIVATE "${dir}")
endfunction()
