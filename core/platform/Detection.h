#pragma once

#include "Platform.h"

namespace vsk
{

// Questions about a product's presence that the install worker asks after an operation.
struct Detection
{
    // True when the platform no longer finds the product installed, judged among the account's
    // products as the uninstall judged it.
    static bool verifyRemoved (const Manifest& manifest, const juce::StringArray& accountProductIds)
    {
        return ! platform().detectInstalled (manifest, accountProductIds).installed;
    }
};

} // namespace vsk
