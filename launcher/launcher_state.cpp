#include "launcher/launcher_state.h"

// Named only here and by the console handler (launcher/cleanup.cpp).
LauncherState launcher_state;

LauncherState& console_reached_state() {
    return launcher_state;
}

UnpackTarget unpack_target(LauncherState& state) {
    return UnpackTarget{state.target_dir, &state.cleanup_armed, &state.run_dir_hold, &state.stop};
}
