// One JSON line on standard output for each outcome extmanager reports.
#pragma once

#include "hostos/cf.h"

namespace orvane {

// Writes the object as compact JSON, then a line feed, and flushes standard output, so that the
// desktop application sees the line at once. Main thread only.
void emit(const cf::Dictionary& object);

}  // namespace orvane
