#include "launcher/cleaner.h"

// Alone in its object file, so that a test build can link its own definition instead.
void before_cleaner_removal() {}
