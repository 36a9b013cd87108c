/*
 * Keeps the callback in a state block shared by the owner and every pending message, so a message
 * that outlives its owner still finds the lock and the cancelled flag; each message runs the
 * callback only while not cancelled.
 */
#include "MessageThreadCallback.h"

namespace vsk
{

MessageThreadCallback::MessageThreadCallback (std::function<void()> callback)
    : shared (std::make_shared<Shared>())
{
    shared->callback = std::move (callback);
}

MessageThreadCallback::~MessageThreadCallback()
{
    cancel();
}

bool MessageThreadCallback::post (std::function<void()> afterwards)
{
    return juce::MessageManager::callAsync ([state = shared, afterwards = std::move (afterwards)]
    {
        // Re-entrant lock: the callback may cancel, or destroy its owner, from inside itself.
        const juce::ScopedLock sl (state->lock);
        if (state->cancelled || state->callback == nullptr)
            return;
        state->callback();
        if (afterwards != nullptr && ! state->cancelled)
            afterwards();
    });
}

void MessageThreadCallback::cancel()
{
    // Taking the lock first makes cancel() wait for a callback running on another thread to
    // finish.
    const juce::ScopedLock sl (shared->lock);
    shared->cancelled = true;
}

} // namespace vsk
