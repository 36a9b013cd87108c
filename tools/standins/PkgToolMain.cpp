// vsk-pkgtool: makes signing keys, trusts them in the stand-ins' trust store, and builds and
// signs the stand-ins' installer packages from a folder.
//
//   vsk-pkgtool keygen KEY.pem
//   vsk-pkgtool trust KEY.pem --name NAME --team TEAMID [--notarized]    (uses VESK_STANDIN_ROOT)
//   vsk-pkgtool build FOLDER OUT.pkg [--sign KEY.pem]
//
// FOLDER holds package.json: {"title": "...", "components": [{"id": "...", "version": "...",
// "location": "Library/Audio/Plug-Ins/VST3", "root": "sub-folder with the component's files"}]}.
#include "StandInPackage.h"
#include "StandInState.h"
#include "Utf8.h"

#include <iostream>

using namespace vsk::standin;

namespace
{
    int usage()
    {
        std::cerr << "usage:\n"
                     "  vsk-pkgtool keygen KEY.pem\n"
                     "  vsk-pkgtool trust KEY.pem --name NAME --team TEAMID [--notarized]\n"
                     "  vsk-pkgtool build FOLDER OUT.pkg [--sign KEY.pem]\n";
        return 2;
    }

    int fail (const juce::String& message)
    {
        std::cerr << "vsk-pkgtool: " << message << "\n";
        return 1;
    }

    // A relative path is taken from the working folder, which must have a name that text can
    // spell; otherwise it names no file.
    juce::File fileArgument (const juce::String& text)
    {
        if (juce::File::isAbsolutePath (text))
            return juce::File (text);
        const auto folder = vsk::Utf8::workingFolder();
        if (! folder)
        {
            std::cerr << "vsk-pkgtool: the working folder's path is no valid UTF-8; give absolute paths\n";
            return {};
        }
        return folder->getChildFile (text);
    }

    juce::String optionValue (const juce::StringArray& args, const char* name)
    {
        const auto index = args.indexOf (name);
        return index >= 0 ? args[index + 1] : juce::String();
    }

    int keygen (const juce::StringArray& args)
    {
        if (args.size() != 2)
            return usage();
        const auto key = SigningKey::generate();
        juce::String error;
        if (! key.save (fileArgument (args[1]), error))
            return fail (error);
        std::cout << key.publicKeyHex() << "\n";
        return 0;
    }

    int trust (const juce::StringArray& args)
    {
        const auto name = optionValue (args, "--name"), team = optionValue (args, "--team");
        if (args.size() < 6 || name.isEmpty() || team.isEmpty())
            return usage();

        juce::String error;
        auto state = StandInState::fromEnvironment (error);
        if (! state)
            return fail (error);
        const auto key = SigningKey::load (fileArgument (args[1]), error);
        if (! key.isValid())
            return fail (error);

        TrustedKey trusted;
        trusted.name = name;
        trusted.teamId = team;
        trusted.publicKeyHex = key.publicKeyHex();
        trusted.notarized = args.contains ("--notarized");
        if (! state->addTrustedKey (trusted))
            return fail ("cannot write the trust store in " + state->root().getFullPathName());
        return 0;
    }

    int build (const juce::StringArray& args)
    {
        if (args.size() != 3 && ! (args.size() == 5 && args[3] == "--sign"))
            return usage();

        juce::String error;
        SigningKey key;
        if (args.size() == 5 && ! (key = SigningKey::load (fileArgument (args[4]), error)).isValid())
            return fail (error);

        const auto package = StandInPackage::fromFolder (fileArgument (args[1]), error);
        if (! package)
            return fail (error);
        if (! package->write (fileArgument (args[2]), key.isValid() ? &key : nullptr, error))
            return fail (error);
        return 0;
    }
} // namespace

int main (int argc, char** argv)
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
    {
        // Text that stands for other bytes would name another file.
        if (! vsk::Utf8::isValid (argv[i]))
            return fail ("an argument is no valid UTF-8");
        args.add (vsk::Utf8::decode (argv[i]));
    }

    if (args[0] == "keygen")
        return keygen (args);
    if (args[0] == "trust")
        return trust (args);
    if (args[0] == "build")
        return build (args);
    return usage();
}
