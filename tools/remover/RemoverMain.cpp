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
#include "Utf8.h"

#include <cstring>
#include <iostream>

int main (int argc, char** argv)
{
    if (argc < 3 || std::strcmp (argv[1], "--home") != 0)
    {
        std::cerr << "usage: vsk-remove --home FOLDER ENTRY...\n";
        return 2;
    }

    // A home folder that no text can spell gives the guard none: entries below "~" are left.
    const auto guard = vsk::RemovalGuard::forThisComputer (vsk::Utf8::isValid (argv[2]) ? vsk::Utf8::decode (argv[2]) : juce::String());
    bool allGone = true;
    for (int i = 3; i < argc; ++i)
    {
        const auto entry = vsk::Utf8::decode (argv[i]);
        // Its decoded text would name another place than the bytes do.
        const auto removal = vsk::Utf8::isValid (argv[i]) ? vsk::SafeRemover::remove (guard, entry)
                                                          : vsk::SafeRemover::Removal { false, "not valid UTF-8" };
        if (! removal.gone)
        {
            allGone = false;
            std::cerr << "left: " << entry.toStdString() << " (" << removal.reason.toStdString() << ")\n";
        }
    }
    return allGone ? 0 : 3;
}
