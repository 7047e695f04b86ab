// Filled in with its dialog.

#include "tests/console/ConsoleTestSupport.h"
