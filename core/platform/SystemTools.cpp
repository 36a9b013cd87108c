#include "SystemTools.h"

#include "BuildConfig.h"

namespace vsk
{

const SystemTools& SystemTools::paths()
{
   #if defined(__APPLE__)
    static const SystemTools tools { "/usr/sbin/pkgutil", "/usr/sbin/installer", "/usr/sbin/spctl",
                                     "/usr/bin/osascript",
                                     juce::String (BuildConfig::helperToolsDir) + "/vsk-remove" };
   #else
    // The lambda runs at once, so the const static is built in a single thread-safe
    // initialisation.
    static const SystemTools tools = []
    {
        const juce::String folder (BuildConfig::standInToolsDir);
        return SystemTools { folder + "/pkgutil", folder + "/installer", folder + "/spctl",
                             folder + "/osascript", juce::String (BuildConfig::helperToolsDir) + "/vsk-remove" };
    }();
   #endif
    return tools;
}

} // namespace vsk
