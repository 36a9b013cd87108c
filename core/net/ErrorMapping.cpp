/*
 * Turns a failed request's ApiError into the sentence a customer sees by trying, in order: a
 * network failure, our wording for the server's error code, our wording for the HTTP status, the
 * server's own message if it passes isPresentable, and finally a generic line that carries the
 * request id when there is one.
 */
#include "ErrorMapping.h"

#include "BuildConfig.h"

#include <map>

namespace vsk
{

const juce::String ErrorMapping::badCredentials { "Incorrect email or password." };
const juce::String ErrorMapping::sessionExpired { "Your session has expired. Please log in again." };
const juce::String ErrorMapping::downloadFailed { "Unable to download installer." };

namespace
{
    const char* const serverUnreachable = "Unable to contact the VESK licensing server.";
    const char* const tooManyAttempts = "Too many attempts. Please wait a few minutes and try again.";

    // A server message longer than this, or naming one of these words, is technical output
    // (a stack trace, a database error) and is not shown to a customer.
    constexpr int longestServerMessage = 239;
    const char* const technicalWords[] = { "traceback", "exception", "sql" };

    // Statuses with no entry, such as 400 or 409, give empty, so customerMessage falls through to
    // the server's own message.
    juce::String textForStatus (int status)
    {
        switch (status)
        {
            case 401: return ErrorMapping::sessionExpired;
            case 403: return "You are not allowed to perform this action.";
            case 404: return "The requested item was not found.";
            case 429: return tooManyAttempts;
            case 500:
            case 502:
            case 503:
            case 504: return serverUnreachable;
            default: return {};
        }
    }

    // "Invalid licence key." passes. A 240-character message is refused, and so is "SQLSTATE
    // 42000", because the words match as substrings with case ignored; any message containing
    // "sql" inside a longer word is refused as well.
    bool isPresentable (const juce::String& message)
    {
        if (message.isEmpty() || message.length() > longestServerMessage)
            return false;
        for (auto* word : technicalWords)
            if (message.containsIgnoreCase (word))
                return false;
        return true;
    }
} // namespace

juce::String ErrorMapping::messageForCode (const juce::String& code)
{
    // A function-local static is initialised exactly once, and concurrent first callers wait
    // for it, so every caller sees the complete table.
    static const std::map<juce::String, juce::String> table {
        { "invalid_credentials", badCredentials },
        { "bad_credentials", badCredentials },
        { "account_disabled",
          juce::String ("This account has been disabled. Please contact ") + BuildConfig::supportEmail + "." },
        { "refresh_reused", sessionExpired },
        { "token_expired", sessionExpired },
        { "unauthenticated", sessionExpired },
        { "installer_disabled", "This installer version has been withdrawn. Please refresh and try again." },
        { "installer_not_found", downloadFailed },
        { "download_expired", downloadFailed },
        { "rate_limited", tooManyAttempts },
        { "validation_error", "The request was rejected. Please refresh and try again." },
        { "product_not_found", "Product not found." },
    };

    // The map compares juce::String exactly, so "Token_Expired" finds nothing and gives empty.
    const auto found = table.find (code);
    return found != table.end() ? found->second : juce::String();
}

juce::String ErrorMapping::customerMessage (const ApiError& error)
{
    if (error.networkError)
        return serverUnreachable;

    // The code is checked before the status, so a 400 carrying token_expired reads as an expired
    // session instead of falling through to the server's message.
    if (const auto forCode = messageForCode (error.code); forCode.isNotEmpty())
        return forCode;

    if (const auto forStatus = textForStatus (error.status); forStatus.isNotEmpty())
        return forStatus;

    if (isPresentable (error.message))
        return error.message;

    // With request id "abc" this gives "Something went wrong. Please try again (ref abc)."; with
    // no id the sentence simply ends with a period.
    return "Something went wrong. Please try again"
           + (error.requestId.isNotEmpty() ? " (ref " + error.requestId + ")." : juce::String ("."));
}

} // namespace vsk
