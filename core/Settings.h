#pragma once

#include <juce_core/juce_core.h>

namespace vsk
{

// Everything the program remembers between runs that is not a secret, and the places where it
// keeps its files. Keys it does not know are kept and written back, so a newer version's
// settings survive a run of an older one. It is also the one judge of which server the program
// may talk to: an override from the environment or the file that fails that judgement is
// ignored rather than trusted.
//
// The message thread writes (start-up, sign-in) while workers read the server address and the
// client id for every request; one lock covers the object, and saves queue on a second one so
// that no reader waits for the disk.
class Settings
{
public:
    Settings();

    void load();

    // Writes the settings whole, replacing the file only once the new content is safely on the
    // disk; false when it could not be written (the old file then stays as it was).
    bool save();

    juce::var get (const juce::String& key, const juce::var& defaultValue) const;

    juce::String getClientId() const;

    [[nodiscard]] static bool isAcceptableApiBase (const juce::String& url, juce::String& reason);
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
    juce::CriticalSection saveLock; // saves in the order they were asked for; readers never wait for the disk

    JUCE_DECLARE_NON_COPYABLE (Settings)
};

} // namespace vsk
