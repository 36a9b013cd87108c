#include "AuthManager.h"

#include "ErrorMapping.h"
#include "MessageThread.h"
#include "SecureStore.h"

namespace vsk
{

AuthManager::AuthManager (ApiClient& apiToUse, Settings& settingsToUse, Log& logToUse)
    : api (apiToUse), settings (settingsToUse), log (logToUse)
{
    api.setTokensRefreshedListener ([this] (const TokenSet& tokens) { persistRefreshToken (tokens); });
}

AuthManager::~AuthManager()
{
    // Under the client's renewal lock: a renewal running on our pool thread finishes its
    // listener call first, and no later renewal reaches this object.
    api.setTokensRefreshedListener (nullptr);

    // Queued jobs are dropped; a running one gets 4 s. Should it still be in an exchange after
    // that, the exchange is stopped and the short rest of the job waited for: the job uses this
    // object, whereas a pool destroyed with a running job kills its thread.
    if (! pool.removeAllJobs (true, shutdownWaitMs))
    {
        stopping = true;
        pool.removeAllJobs (true, -1);
    }

    masterReference.clear();
}

void AuthManager::runAsync (std::function<Result()> work, Callback done)
{
    juce::WeakReference<AuthManager> weak (this);

    pool.addJob ([weak, work = std::move (work), done = std::move (done)]
    {
        const auto result = work();
        juce::MessageManager::callAsync ([weak, done, result]
        {
            if (weak.get() != nullptr && done)
                done (result);
        });
    });
}

void AuthManager::login (const juce::String& email, const juce::String& password, bool rememberMe, Callback done)
{
    VSK_ASSERT_MESSAGE_THREAD;
    // Decided before anything goes to the network, so a remembered session of an earlier
    // sign-in never outlives a sign-in without remember-me.
    settings.setRememberMe (rememberMe);
    settings.setLastEmail (rememberMe ? email.trim() : juce::String());
    settings.save();
    if (! rememberMe)
        SecureStore::erase();

    runAsync (
        [this, email, password, rememberMe]
        {
            Result result;
            const auto response = api.login (email, password, rememberMe, &stopping);

            if (response.succeeded())
            {
                setUser (User::fromJson (jobj (response.json, "user")));
                loggedIn = true;
                if (rememberMe)
                    persistRefreshToken (api.getTokens());
                log.write (Log::Level::Info, "auth", "login ok");
                result.ok = true;
                return result;
            }

            result.error = response.error();
            result.message = (response.status == 400 || response.status == 401)
                                 ? juce::String (ErrorMapping::badCredentials)
                                 : ErrorMapping::customerMessage (result.error);
            log.write (Log::Level::Info, "auth",
                       "login failed: " + (response.networkError ? juce::String ("network") : result.error.code));
            return result;
        },
        [this, done = std::move (done)] (Result result)
        {
            if (result.ok)
                sendChangeMessage();
            if (done)
                done (result);
        });
}

void AuthManager::logout (Callback done)
{
    VSK_ASSERT_MESSAGE_THREAD;
    runAsync (
        [this]
        {
            api.logout (&stopping); // the server's answer does not matter: the session ends here
            SecureStore::erase();
            loggedIn = false;
            setUser ({});
            log.write (Log::Level::Info, "auth", "logged out");

            Result result;
            result.ok = true;
            return result;
        },
        [this, done = std::move (done)] (Result result)
        {
            sendChangeMessage();
            if (done)
                done (result);
        });
}

void AuthManager::requestPasswordReset (const juce::String& email, Callback done)
{
    VSK_ASSERT_MESSAGE_THREAD;
    runAsync (
        [this, email]
        {
            const auto response = api.passwordReset (email, &stopping);

            // 404 as well: whether an account exists is not something to reveal.
            Result result;
            result.ok = response.status == 404 || response.succeeded();
            result.message = result.ok ? juce::String ("If an account exists for that email, a password reset link has been sent.")
                                       : ErrorMapping::customerMessage (response.error());
            return result;
        },
        std::move (done));
}

void AuthManager::sessionLost()
{
    VSK_ASSERT_MESSAGE_THREAD;
    loggedIn = false;
    setUser ({});
    api.clearTokens();
    sendChangeMessage();
}

User AuthManager::getUser() const
{
    const juce::ScopedLock sl (userLock);
    return user;
}

void AuthManager::setUser (const User& newUser)
{
    const juce::ScopedLock sl (userLock);
    user = newUser;
}

void AuthManager::persistRefreshToken (const TokenSet& tokens)
{
    if (! settings.getRememberMe())
        return;

    if (tokens.refreshToken.isEmpty())
    {
        SecureStore::erase();
        return;
    }

    juce::String error;
    if (! SecureStore::store (tokens.refreshToken, error))
        log.write (Log::Level::Warn, "auth", "could not persist the session: " + error);
}

} // namespace vsk
