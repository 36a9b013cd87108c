#pragma once

#include <juce_core/juce_core.h>

namespace vsk
{

// Opens a web page in the default browser or a folder in the file manager, through the
// desktop's own opener (xdg-open; open on macOS). JUCE's URL::launchInDefaultBrowser and
// File::revealToUser hand the text to /bin/sh inside double quotes, so a folder called
// "$(command)" runs the command, and every call leaves a defunct child behind. Here the
// opener is started directly, with the address as its one argument, and it is reaped at once
// (it runs on as an orphan of the system, not of ours), so nothing is parsed and nothing lingers.
//
// Returns whether the opener was started; what it then does is the desktop's business.
// Callable from any thread; setProgram only while nothing is being opened.
class DesktopOpener
{
public:
    // http and https addresses only.
    static bool openUrl (const juce::URL& url);

    // An existing folder only.
    static bool openFolder (const juce::File& folder);

    // The program started for every open: by default xdg-open found on the PATH (/usr/bin/open
    // on macOS). Tests put a stand-in here; the default file restores the default.
    static void setProgram (const juce::File& program);
    static juce::File program();

private:
    static bool launch (const juce::String& argument);
};

} // namespace vsk
