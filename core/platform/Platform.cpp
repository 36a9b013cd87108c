/*
 * Supplies the parts of the platform interface that are shared by all platforms: the log text for
 * a process's output, a default detection that asks detectInstalled once per manifest, the
 * process-wide platform object and the facts MachineInfo reports. platform() reads the test
 * substitute atomically on every call. Only when no substitute is set does it fall back to the
 * native MacPlatform, built once on first use.
 */
#include "Platform.h"

#include "MacPlatform.h"
#include "Utf8.h"

#include <juce_cryptography/juce_cryptography.h>

#include <atomic>

namespace vsk
{

juce::String ProcessResult::printedForLog() const
{
    constexpr int maxPrinted = 4000;
    const auto printed = output.trim();
    if (printed.isEmpty())
        return {};
    if (printed.length() <= maxPrinted)
        return " and printed: " + printed;
    // Example: 4500 characters of trimmed output keep the first 4000, followed by " ... (500 more
    // characters)".
    return " and printed: " + printed.substring (0, maxPrinted) + " ... (" + juce::String (printed.length() - maxPrinted)
         + " more characters)";
}

juce::String IPlatform::architecture()
{
    // Always "x64", whatever this computer's processor is.
    return "x64";
}

juce::Array<InstalledState> IPlatform::detectInstalledAll (const juce::Array<Manifest>& manifests,
                                                        const juce::StringArray& accountProductIds,
                                                        const std::atomic<bool>* stop)
{
    juce::Array<InstalledState> states;
    for (const auto& manifest : manifests)
        states.add (stop != nullptr && *stop ? InstalledState() : detectInstalled (manifest, accountProductIds));
    return states;
}

std::unique_ptr<IPlatform> createNativePlatform()
{
    return std::make_unique<MacPlatform>();
}

namespace
{
    std::atomic<IPlatform*> substitute { nullptr };
}

IPlatform& platform()
{
    if (auto* current = substitute.load())
        return *current;
    // A function-local static, so its construction happens once even when several threads call
    // platform() at the same time.
    static const std::unique_ptr<IPlatform> instance = createNativePlatform();
    return *instance;
}

void substitutePlatform (IPlatform* replacement)
{
    substitute = replacement;
}

juce::String MachineInfo::platformName()
{
    return platform().getName();
}

juce::String MachineInfo::architecture()
{
    return IPlatform::architecture();
}

juce::String MachineInfo::osDescription()
{
    return juce::SystemStats::getOperatingSystemName();
}

juce::String MachineInfo::machineId()
{
    // The system's identifier is hashed with a prefix of our own, so what goes to the vendor
    // is stable for this computer but cannot be matched with the identifier other programs see.
    static const juce::String id = []
    {
        juce::String systemId;
        // The first file whose trimmed text is non-empty wins; the device ID is used only when
        // neither file yields anything.
        for (auto* path : { "/etc/machine-id", "/var/lib/dbus/machine-id" })
        {
            systemId = Utf8::readFile (juce::File (path)).trim();
            if (systemId.isNotEmpty())
                break;
        }
        if (systemId.isEmpty())
            systemId = juce::SystemStats::getUniqueDeviceID();

        const auto material = juce::String ("VeskLicenseManager/machine-id/") + systemId;
        return juce::SHA256 (material.toUTF8()).toHexString();
    }();
    return id;
}

} // namespace vsk
