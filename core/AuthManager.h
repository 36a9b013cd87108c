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

// The sign-in session: signs the customer in and out, asks for a password-reset link, ends
// the session locally when the server no longer accepts it, and decides what is remembered
// (the remember-me choice and last e-mail address in the settings, the refresh token in the
// secure store while remember-me is on, also after every token renewal).
//
// Network work runs on a job pool of one thread, in submission order; results come back on
// the message thread, and signing in or out is also broadcast as a change message.
class AuthManager : public juce::ChangeBroadcaster
{
public:
    struct Result
    {
        bool ok = false;
        juce::String message; // the text to show; empty after a successful sign-in or sign-out
        ApiError error;       // the failure of a sign-in; default otherwise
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

    // Keeps the refresh token in the secure store while remember-me is on. Runs on whichever
    // worker signed in or renewed the tokens.
    void persistRefreshToken (const TokenSet& tokens);

    void runAsync (std::function<Result()> work, Callback done);

    static constexpr int shutdownWaitMs = 4000;

private:
    ApiClient& api;
    Settings& settings;
    Log& log;

public:
    // True from a successful sign-in until sign-out or session loss; read directly by views.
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
