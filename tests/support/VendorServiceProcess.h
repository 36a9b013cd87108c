#pragma once

#include "support/TestSupport.h"

#include <sys/types.h>

namespace vsk::test
{

// The demo vendor service (vsk-vendor-service) as a separate process, started the way
// scripts/run starts it: any free port, a ready file naming the API base and the stand-ins'
// state folder, and an end together with its parent. XDG_STATE_HOME points into a scratch
// folder of the fixture while it starts (or at the test's own folder, to share one state
// between several runs), so the demo's state (receipts, trust store, install volume) lives
// there and nowhere else. Its standard output and error go to a file.
//
//     VendorServiceProcess service ({ "--token-lifetime", "5" });
//     ASSERT_TRUE (service.isReady()) << service.output();
//     ScopedEnv base ("VESK_API_BASE", service.apiBase());
class VendorServiceProcess
{
public:
    explicit VendorServiceProcess (const juce::StringArray& extraArguments = {}, const juce::File& stateHome = {});
    ~VendorServiceProcess();

    bool isReady() const { return apiBaseUrl.isNotEmpty(); }
    juce::String apiBase() const { return apiBaseUrl; }
    int port() const;
    juce::File standInRoot() const { return standIns; }
    // The folder that holds everything the service writes.
    const juce::File& scratch() const { return folder.path(); }

    bool isRunning();
    juce::String output() const;
    // SIGTERM, then waits up to ten seconds; the exit code, or -1 when it had to be killed.
    int stop();

private:
    TempDir folder;
    pid_t pid = -1;
    juce::String apiBaseUrl;
    juce::File standIns;
    int exitCode = -1;

    JUCE_DECLARE_NON_COPYABLE (VendorServiceProcess)
};

} // namespace vsk::test
