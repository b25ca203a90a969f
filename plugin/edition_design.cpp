// The module as designed: UEF 0.0 to 0.9, by the design's interpreter.
#include "plugin/module_edition.h"

const Edition kModuleEdition = Edition::Design;
char moduleDescription[] = "Cassabel v0.9 (29/10/2006)";
