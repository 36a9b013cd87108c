/*
 * Gives a single set of system tool paths, built on the first call: fixed system locations on
 * Apple platforms, and elsewhere files in a folder from BuildConfig, with /bin/rm kept.
 */
#include "SystemTools.h"

#include "BuildConfig.h"

namespace vsk
{

const SystemTools& SystemTools::paths()
{
   #if defined(__APPLE__)
    static const SystemTools tools { "/usr/sbin/pkgutil", "/usr/sbin/installer", "/usr/sbin/spctl",
                                     "/usr/bin/osascript", "/bin/rm" };
   #else
    static const SystemTools tools = []
    {
        const juce::String folder (BuildConfig::standInToolsDir);
        return SystemTools { folder + "/pkgutil", folder + "/installer", folder + "/spctl",
                             folder + "/osascript", "/bin/rm" };
    }();
   #endif
    return tools;
}

} // namespace vsk
