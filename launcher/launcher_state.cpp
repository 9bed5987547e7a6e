#include "launcher/launcher_state.h"

LauncherState launcher_state;

UnpackTarget unpack_target(LauncherState& state) {
    static_assert(first_file_path_capacity == record_path_capacity);
    return UnpackTarget{state.role == LauncherRole::parent,
                        state.target_dir,
                        state.first_file_path,
                        &state.cleanup_armed,
                        &state.run_dir_hold,
                        &state.stop};
}
