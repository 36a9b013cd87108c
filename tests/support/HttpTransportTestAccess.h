#pragma once

#include "HttpTransport.h"

namespace vsk::test
{

struct HttpTransportTestAccess
{
    // Makes every exchange of this process trust only the given certificate (a test server's
    // own) while it exists.
    class ScopedTrust
    {
    public:
        explicit ScopedTrust (const juce::File& certificate) { trustOnly (certificate.getFullPathName()); }
        ~ScopedTrust() { trustOnly ({}); }

    private:
        JUCE_DECLARE_NON_COPYABLE (ScopedTrust)
    };

    static void trustOnly (const juce::String& certificateFile) { HttpTransport::setTestTrustFile (certificateFile); }
};

} // namespace vsk::test
