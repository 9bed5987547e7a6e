#include "launcher/launcher_state.h"

LauncherState launcher_state;
