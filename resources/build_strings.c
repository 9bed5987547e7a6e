/* The launcher's five build-time strings, widened from the generated build_config.h. */
#include <wchar.h>

#include "build_config.h"

#define WIDE_(text) L"" text
#define WIDE(text) WIDE_(text)

const wchar_t build_company[] = WIDE(BUILD_COMPANY);
const wchar_t build_product[] = WIDE(BUILD_PRODUCT);
const wchar_t build_version[] = WIDE(BUILD_VERSION);
const wchar_t build_file_version[] = WIDE(BUILD_VERSION);
const wchar_t build_product_version[] = WIDE(BUILD_VERSION);
