// SPDX-License-Identifier: MIT
// A system that keeps no reads in flight: there is no table of its calls,
// and the decision (readsinflight.cpp) asks nothing.
#include "readsinflight.h"

InFlightSystem *inFlightSystem()
{
    return nullptr;
}
