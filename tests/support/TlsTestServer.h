#pragma once

#include "support/TestSupport.h"

#include <juce_core/juce_core.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace httplib
{
class SSLServer;
}

namespace vsk::test
{

// An https server on 127.0.0.1 with a certificate made for this run (names 127.0.0.1 and
// localhost, valid for a day). Nothing trusts it unless a test says so through
// HttpTransportTestAccess::ScopedTrust. GET answers are set per path.
class TlsTestServer
{
public:
    TlsTestServer();
    ~TlsTestServer();

    juce::String origin() const; // "https://127.0.0.1:PORT"
    juce::String url (const juce::String& path) const { return origin() + path; }
    juce::File certificateFile() const { return folder / "certificate.pem"; }

    void redirect (const juce::String& path, const juce::String& location);
    void serve (const juce::String& path, const juce::MemoryBlock& bytes);
    int count (const juce::String& path) const;

private:
    TempDir folder;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    mutable std::mutex lock;
    std::map<juce::String, int> counts;

    JUCE_DECLARE_NON_COPYABLE (TlsTestServer)
};

} // namespace vsk::test
