// Includes a header of the payload layer: the layers below it must not see it.
#include "payload/payload_reader.h"
