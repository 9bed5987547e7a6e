/*
 * Gives the header's extern declaration its single definition, in static storage.
 */
#include "common/launcher_state.h"

LauncherState launcher_state;
