#pragma once

#include "Platform.h"

namespace vsk
{

// Questions about a product's presence that the install worker asks after an operation.
struct Detection
{
    // True when the platform no longer finds the product installed.
    static bool verifyRemoved (const Manifest& manifest) { return ! platform().detectInstalled (manifest).installed; }
};

} // namespace vsk
