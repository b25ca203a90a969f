// The measuring pass over both engines.
#include "signal/tape_measure.h"

bool measureTape(const char*, Edition edition, TapeMeasure& measure) {
    measure = TapeMeasure();
    measure.edition = edition;
    return true;
}
