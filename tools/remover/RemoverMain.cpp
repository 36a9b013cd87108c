// vsk-remove --home FOLDER ENTRY...
//
// The one program the uninstall runs with administrator rights to delete files. A plain rm would
// follow a folder that another process of the user swapped for a link while the password prompt
// was open; this applies the removal guard again at the moment of removal and walks by
// descriptors (core/platform/SafeRemover). The home folder comes as an argument because the privileged
// shell's environment need not be the user's.
//
// Exit code 0: every entry is gone (or was never there). 3: some are left, each named on
// standard error as "left: ENTRY (REASON)". 2: the arguments were not understood.
#include "RemovalGuard.h"
#include "SafeRemover.h"

#include <iostream>

int main (int argc, char** argv)
{
    if (argc < 3 || juce::String (argv[1]) != "--home")
    {
        std::cerr << "usage: vsk-remove --home FOLDER ENTRY...\n";
        return 2;
    }

    const auto guard = vsk::RemovalGuard::forThisComputer (juce::String::fromUTF8 (argv[2]));
    bool allGone = true;
    for (int i = 3; i < argc; ++i)
    {
        const auto entry = juce::String::fromUTF8 (argv[i]);
        const auto removal = vsk::SafeRemover::remove (guard, entry);
        if (! removal.gone)
        {
            allGone = false;
            std::cerr << "left: " << entry.toStdString() << " (" << removal.reason.toStdString() << ")\n";
        }
    }
    return allGone ? 0 : 3;
}
