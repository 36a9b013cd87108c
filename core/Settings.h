#pragma once

#include <juce_core/juce_core.h>

namespace vsk
{

// The one configuration store: a JSON object kept in memory and persisted whole as
// "settings.json" in the application-data folder. It also names the application's folders
// and decides which API base URL the whole system talks to.
//
// Written on the message thread (start-up, sign-in) and read from every worker that makes
// API requests, so every access to the object goes through one lock.
class Settings
{
public:
    Settings();

    void load();
    void save();

    juce::var get (const juce::String& key, const juce::var& defaultValue) const;

    juce::String getClientId() const;

    static bool isAcceptableApiBase (const juce::String& url, juce::String& reason);
    juce::String getApiBase() const;
    bool isApiBaseOverridden() const;

    juce::String getLastEmail() const;
    void setLastEmail (const juce::String& email);

    bool getRememberMe() const;
    void setRememberMe (bool remember);

    static juce::File appDataDirectory();
    static juce::File cacheDirectory();
    static juce::File logDirectory();
    static juce::File downloadsDirectory();

    static juce::String defaultApiBase();

private:
    void set (const juce::Identifier& key, const juce::var& value);

    juce::File file;
    juce::var data;
    juce::CriticalSection lock;

    JUCE_DECLARE_NON_COPYABLE (Settings)
};

} // namespace vsk
