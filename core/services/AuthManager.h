#pragma once

#include "ApiClient.h"
#include "Log.h"
#include "Models.h"
#include "Settings.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>

namespace vsk
{

// Who is signed in, and what of it survives the program. The views only ever see a yes or no
// and a message: the tokens stay in the API client, and the refresh token reaches the secure
// store only while the customer asked to be remembered (every renewal replaces it there, or
// the stored one would be stale after the first). Signing out always succeeds locally, whatever
// the server says, because a customer who pressed "Log out" must not stay signed in.
//
// Requests run one after another on a thread of its own, never on the message thread; results
// and the change broadcast arrive back on the message thread.
class AuthManager : public juce::ChangeBroadcaster
{
public:
    struct Result
    {
        bool ok = false;
        juce::String message; // what to show the customer; nothing to show when all went well
        ApiError error;       // why a sign-in was refused, for callers that need the code
    };

    using Callback = std::function<void (Result)>;

    AuthManager (ApiClient& api, Settings& settings, Log& log);
    ~AuthManager() override;

    void login (const juce::String& email, const juce::String& password, bool rememberMe, Callback done);
    void logout (Callback done);
    void requestPasswordReset (const juce::String& email, Callback done);

    // The server no longer accepts the session: signed out locally, without a request, and
    // the stored refresh token is kept.
    void sessionLost();

    User getUser() const;

    // Called on whichever worker has just received tokens (sign-in or renewal), so the stored
    // token is never older than the one the session uses. Does nothing while remember-me is off.
    void persistRefreshToken (const TokenSet& tokens);

    void runAsync (std::function<Result()> work, Callback done);

    static constexpr int shutdownWaitMs = 4000;

private:
    ApiClient& api;
    Settings& settings;
    Log& log;

public:
    // Atomic so that views can read it at any time without a lock.
    std::atomic<bool> loggedIn { false };

private:
    void setUser (const User& newUser);

    mutable juce::CriticalSection userLock;
    User user;
    std::atomic<bool> stopping { false }; // raised by the destructor once its wait has run out
    juce::ThreadPool pool { 1 };

    JUCE_DECLARE_WEAK_REFERENCEABLE (AuthManager)
    JUCE_DECLARE_NON_COPYABLE (AuthManager)
};

} // namespace vsk
