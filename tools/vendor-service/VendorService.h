#pragma once

#include "VendorModel.h"
#include "VendorServer.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vsk
{

// The vendor model on the network: plain HTTP on 127.0.0.1 only, served by a VendorServer
// (so slow or silent clients cannot starve the others), with the two knobs a person watching the manager wants: a fixed delay before every
// answer, and a cap on how fast packages flow (so progress can be watched and cancelled).
// Each request ends in one line for the caller's log: method, path without query (queries
// may carry download tokens), status, size and time; never a header or a body.
class VendorService
{
public:
    struct Options
    {
        int port = 0;                   // 0: any free port
        int latencyMs = 0;              // added before every answer
        juce::int64 bytesPerSecond = 0; // cap on package downloads; 0: none
    };

    VendorService (VendorModel& model, Options options, std::function<void (const juce::String&)> logLine);
    ~VendorService();

    // Binds 127.0.0.1; false when the port is taken or cannot be bound.
    bool bind();
    int port() const { return boundPort; }
    juce::String origin() const;

    // Serves on a thread of its own until stop().
    bool start();
    // Ends waits and throttled downloads at once, then stops serving.
    void stop();

private:
    void handle (const httplib::Request& request, httplib::Response& response);
    void stream (const VendorReply& reply, httplib::Response& response);
    void logRequest (const httplib::Request& request, const httplib::Response& response);
    bool pause (int milliseconds); // false when stopping

    VendorModel& model;
    Options options;
    std::function<void (const juce::String&)> logLine;

    std::unique_ptr<VendorServer> server;
    std::thread thread;
    int boundPort = 0;

    std::mutex lock;
    std::condition_variable stopping;
    bool stopped = false;

    JUCE_DECLARE_NON_COPYABLE (VendorService)
};

} // namespace vsk
