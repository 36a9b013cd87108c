// Stand-in for macOS installer: installs the stand-ins' packages onto the state folder's volume
// and records a receipt per component. Target "/" is the only volume it knows.
#include "StandInPackage.h"
#include "StandInState.h"

#include <iostream>
#include <set>

using namespace vsk::standin;

namespace
{
    void out (const juce::String& line) { std::cout << line << "\n"; }

    int fail (const juce::String& message, int code = 1)
    {
        std::cout.flush();
        std::cerr << "installer: Error - " << message << "\n";
        return code;
    }

    // Every file of the payload with the folders above it, relative to the install location,
    // sorted so that a folder comes before what it holds.
    juce::StringArray receiptFiles (const PackageComponent& component)
    {
        std::set<juce::String> all;
        for (const auto& file : component.files)
        {
            auto parts = juce::StringArray::fromTokens (file.path, "/", "");
            juce::String path;
            for (const auto& part : parts)
            {
                path = path.isEmpty() ? part : path + "/" + part;
                all.insert (path);
            }
        }
        juce::StringArray list;
        for (const auto& path : all)
            list.add (path);
        return list;
    }

    bool writeFile (const juce::File& destination, const juce::MemoryBlock& content)
    {
        if (! destination.getParentDirectory().createDirectory())
            return false;
        // replaceWithData deletes the file for empty content; an empty payload file is still a file.
        if (content.isEmpty())
            return destination.deleteFile() && destination.create().wasOk();
        return destination.replaceWithData (content.getData(), content.getSize());
    }

    int run (StandInState& state, const juce::StringArray& args)
    {
        juce::String packagePath, target;
        for (int i = 0; i < args.size(); ++i)
        {
            if (args[i] == "-pkg" && i + 1 < args.size())
                packagePath = args[++i];
            else if (args[i] == "-target" && i + 1 < args.size())
                target = args[++i];
            // Any other argument (-verbose, -dumplog, -allowUntrusted, a vendor's extras) is
            // accepted and has no effect; calls.log shows what arrived.
        }
        if (packagePath.isEmpty() || target.isEmpty())
        {
            std::cerr << "usage: installer -pkg PKG -target / [options]\n";
            return 1;
        }
        if (target != "/")
            return fail ("the target volume '" + target + "' is not available (this stand-in knows only '/').");
        if (const auto forced = state.installerExitCode())
            return fail ("the install was stopped with exit code " + juce::String (*forced) + " (stand-in switch).", *forced);

        if (! juce::File::isAbsolutePath (packagePath) || ! juce::File (packagePath).existsAsFile())
            return fail ("the package path specified was invalid: '" + packagePath + "'.");

        juce::String error;
        const auto package = StandInPackage::read (juce::File (packagePath), error);
        if (! package)
            return fail ("the package '" + packagePath + "' could not be read: " + error + ".");
        if (package->signature == StandInPackage::Signature::invalid)
            return fail ("the package '" + packagePath + "' has a broken signature.");

        out ("installer: Package name is " + package->title);
        out ("installer: Installing at base path /");

        const auto volume = state.volume();
        for (const auto& component : package->components)
        {
            const auto location = component.location.trimCharactersAtStart ("/").trimCharactersAtEnd ("/");
            const auto base = location.isEmpty() ? volume : volume.getChildFile (location);
            for (const auto& file : component.files)
            {
                const auto destination = base.getChildFile (file.path);
                if (! writeFile (destination, file.content))
                    return fail ("could not write " + destination.getFullPathName() + ".");
            }

            Receipt receipt;
            receipt.id = component.id;
            receipt.version = component.version;
            receipt.volume = state.volumeText();
            receipt.location = component.location;
            receipt.installTime = juce::Time::currentTimeMillis() / 1000;
            receipt.files = receiptFiles (component);
            if (! state.putReceipt (receipt))
                return fail ("could not record the receipt of " + component.id + ".");
        }

        out ("installer: The install was successful.");
        return 0;
    }
} // namespace

int main (int argc, char** argv)
{
    return StandInState::runTool ("installer", argc, argv, run);
}
