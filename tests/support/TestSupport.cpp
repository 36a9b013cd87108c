/*
 * Implements the RAII helpers the tests share: a uniquely named temporary folder removed with its
 * contents, environment variables and signal actions restored on scope exit, and a temporary HOME.
 * It also provides functions that pump the JUCE message loop until a condition holds or a time
 * passes, plus small file and signal-mask utilities.
 */
#include "support/TestSupport.h"

#include <cstdlib>
#include <ftw.h>
#include <unistd.h>

namespace vsk::test
{

// The first 8 characters of a UUID make the name, and getNonexistentChildFile alters it if it is
// taken anyway.
TempDir::TempDir()
    : dir (juce::File::getSpecialLocation (juce::File::tempDirectory)
               .getNonexistentChildFile ("vsk-test-" + juce::Uuid().toString().substring (0, 8), {}, false))
{
    dir.createDirectory();
}

namespace
{
    // Returning 0 keeps nftw walking past a failed remove. With FTW_DEPTH each folder comes after
    // its contents, so it is already empty when removed.
    int removeEntry (const char* path, const struct stat*, int, struct FTW*)
    {
        ::remove (path);
        return 0; // on to the next: whatever stays, stays
    }
} // namespace

TempDir::~TempDir()
{
    // By the names' bytes, without following links: a test may leave a name here that is no
    // valid UTF-8, and JUCE's own folder listing reads such a name past its end.
    ::nftw (dir.getFullPathName().toRawUTF8(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

namespace
{
    std::optional<juce::String> currentValue (const char* name)
    {
        if (const char* value = std::getenv (name))
            return juce::String::fromUTF8 (value);
        return std::nullopt;
    }

    void setValue (const char* name, const std::optional<juce::String>& value)
    {
        if (value.has_value())
            ::setenv (name, value->toRawUTF8(), 1);
        else
            ::unsetenv (name);
    }
} // namespace

// The old value, or its absence, is taken before the change, so the destructor unsets a variable
// that did not exist before.
ScopedEnv::ScopedEnv (const char* variable, std::optional<juce::String> value)
    : name (variable), previous (currentValue (variable))
{
    setValue (variable, value);
}

ScopedEnv::~ScopedEnv()
{
    setValue (name.toRawUTF8(), previous);
}

ScopedIgnoredSignal::ScopedIgnoredSignal (int signalNumber) : number (signalNumber)
{
    // previous keeps the old action for the destructor to put back.
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset (&ignored.sa_mask);
    ::sigaction (number, &ignored, &previous);
}

ScopedIgnoredSignal::~ScopedIgnoredSignal()
{
    ::sigaction (number, &previous, nullptr);
}

bool maskHolds (const juce::String& sigIgnMask, int signalNumber)
{
    // Bit n-1 stands for signal n: mask "1000" is 0x1000, bit 12, so the function returns true for
    // signal 13.
    return ((juce::uint64) sigIgnMask.trim().getHexValue64() >> (signalNumber - 1)) & 1;
}

// Unsetting XDG_CONFIG_HOME makes lookups that follow the XDG rules fall back to the temporary
// HOME's .config.
TempHome::TempHome()
    : homeEnv ("HOME", home.path().getFullPathName()),
      xdgConfigEnv ("XDG_CONFIG_HOME", std::nullopt)
{
}

bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    auto* mm = juce::MessageManager::getInstance();
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        // At the deadline the condition gets one last check, so a late success still counts. Until
        // then the loop dispatches messages in 5 ms slices.
        if (juce::Time::getMillisecondCounter() >= deadline)
            return condition();
        mm->runDispatchLoopUntil (5);
    }
    return true;
}

void pumpFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

juce::StringArray readLines (const juce::File& file)
{
    juce::StringArray lines;
    lines.addLines (file.loadFileAsString());
    // Passing false keeps lines made only of whitespace; only fully empty lines are removed.
    lines.removeEmptyStrings (false);
    return lines;
}

bool makeLink (const juce::File& link, const juce::File& target)
{
    // The target is stored as given and need not exist; the call fails if something already exists
    // at the link's path.
    return ::symlink (target.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()) == 0;
}

} // namespace vsk::test
