#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

namespace vsk
{

// A callback that a background thread hands to the message thread, while its owner may go
// away at any moment. Once cancel() has returned (the destructor calls it), nothing posted
// earlier or later reaches the callback, and a call already running has finished. Cancelling
// from inside the callback itself is allowed.
class MessageThreadCallback
{
public:
    explicit MessageThreadCallback (std::function<void()> callback);
    ~MessageThreadCallback();

    // Any thread. `afterwards` runs on the message thread right after the callback, and only
    // when the callback ran. False when nothing could be posted (no message manager).
    bool post (std::function<void()> afterwards = {});

    void cancel();

private:
    struct Shared
    {
        juce::CriticalSection lock; // held while the callback runs, so cancel() waits for it
        std::function<void()> callback;
        bool cancelled = false;
    };

    std::shared_ptr<Shared> shared;

    JUCE_DECLARE_NON_COPYABLE (MessageThreadCallback)
};

} // namespace vsk
