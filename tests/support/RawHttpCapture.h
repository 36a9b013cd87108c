#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vsk::test
{

// A minimal HTTP listener on 127.0.0.1 that keeps every request byte for byte, for the tests
// that care about what a parsed request loses: the order of the header lines and the exact
// body. It answers each request with 200 and "{}" and closes the connection.
class RawHttpCapture
{
public:
    RawHttpCapture();
    ~RawHttpCapture();

    int port() const { return listeningPort; }
    juce::String baseUrl() const; // "http://127.0.0.1:PORT/api/v2"

    std::vector<juce::String> requests() const; // request line, header lines and body, as received
    juce::String lastRequest() const;

    // The header lines of a raw request, in the order sent, without the request line.
    static juce::StringArray headerLines (const juce::String& rawRequest);
    static juce::String bodyOf (const juce::String& rawRequest);

private:
    void serve();
    void serveConnection (int connection);

    int listener = -1;
    int listeningPort = 0;
    std::atomic<bool> stopping { false };
    std::thread thread;
    mutable std::mutex lock;
    std::vector<juce::String> received;

    JUCE_DECLARE_NON_COPYABLE (RawHttpCapture)
};

} // namespace vsk::test
