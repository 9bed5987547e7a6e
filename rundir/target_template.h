#pragma once
// The target template that this executable expands into its run directory: the one that the
// build tool stored in it (build --target-dir, --cache), checked there, or the default one. Its
// last folder name is the name form of the directories it makes, which is what tells them from
// anything else beside them.

// The default, for an executable that stores none.
constexpr wchar_t default_target_template[] = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";

// The template stored in the image, else the default; lives as long as the process.
const wchar_t* built_target_template();

// Whether template_text makes a new directory for every run: it names a per-run variable of
// common/template_variables.h ({PID}, {TIME_US}, {RANDOM}, {TIME}). One that does not is a cache.
bool is_per_run_template(const wchar_t* template_text);

// The template's last folder name: the text after its last backslash.
const wchar_t* template_last_name(const wchar_t* template_text);

// Whether name is of the form of last_name, a template's last folder name that ends at its NUL:
// literal text as it stands, {PID} and {TIME} decimal digits, {TIME_US} six digits, {RANDOM}
// eleven base64url characters, {COMPANY} and {PRODUCT} their build-time values, the versions
// any four dot-separated numbers and {PAYLOAD_ID} any 32 lowercase hexadecimal digits, so that
// the directories of other versions and payloads of the same product match too. Case counts:
// the launcher makes its names exactly as the template spells them.
bool matches_name_form(const wchar_t* name, const wchar_t* last_name);
