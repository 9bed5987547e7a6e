#pragma once
// The five strings fixed when an executable is built. Each executable defines them in a
// generated source, from the same configuration that fills its version information.

extern "C" const wchar_t build_company[];
extern "C" const wchar_t build_product[];
extern "C" const wchar_t build_version[];
extern "C" const wchar_t build_file_version[];
extern "C" const wchar_t build_product_version[];
