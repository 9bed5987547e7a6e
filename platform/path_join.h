#pragma once
// join_path belongs to the path rules; this header stays for the files that include it by this
// name.
#include "platform/path.h"
