// The archive edition: UEF 0.0 to 0.9 as designed, 0.10 and higher minors with the exact engine.
#include "plugin/module_edition.h"

const Edition kModuleEdition = Edition::Archive;
char moduleDescription[] = "Cassabel v0.9 archive edition (UEF 0.10)";
