/*
 * Returns the PELKO_VERSION_STRING macro through a C-linkage function.
 */
#include "pelkoVersion.h"

extern "C" const char* PELKOVersionString(void) { return PELKO_VERSION_STRING; }
