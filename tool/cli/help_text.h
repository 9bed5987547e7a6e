#pragma once
// The tool's help: the overview, and for each command its usage lines, its description, the
// texts of its options and its footer. The layout they are shown in is tool/cli/command_help.h.

// The overview, for no command, help and --help.
extern const char usage_text[];

// The options that build and pack share.
extern const char main_text[];
extern const char level_text[];
extern const char threads_text[];
extern const char no_checksum_text[];
extern const char single_frame_text[];
extern const char quiet_text[];
extern const char run_text[];
extern const char run_args_text[];
extern const char environment_text[];

// build.
extern const char build_usage[];
extern const char build_description[];
extern const char build_output_text[];
extern const char payload_text[];
extern const char company_text[];
extern const char product_text[];
extern const char version_text[];
extern const char description_text[];
extern const char icon_text[];
extern const char console_text[];
extern const char gui_text[];
extern const char target_dir_text[];
extern const char cache_text[];
extern const char build_sdk_text[];
extern const char target_dir_footer[];

// pack.
extern const char pack_usage[];
extern const char pack_description[];
extern const char pack_output_text[];
extern const char pack_sdk_text[];

// list and verify.
extern const char list_usage[];
extern const char list_description[];
extern const char verify_usage[];
extern const char verify_description[];

// info and extract.
extern const char info_usage[];
extern const char info_description[];
extern const char extract_usage[];
extern const char extract_description[];
extern const char extract_output_text[];

// Every command.
extern const char progress_text[];
extern const char help_text[];
