#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

namespace vsk::standin
{

// The environment variable that names the stand-ins' state folder. Without it every stand-in
// refuses to run, so nothing ever falls back to a shared or real location.
inline constexpr const char* stateFolderVariable = "VESK_STANDIN_ROOT";

// One installation receipt, as the installer stand-in records it.
struct Receipt
{
    juce::String id;
    juce::String version;
    juce::String volume;   // the folder that target "/" stands for, ending in "/"
    juce::String location; // relative to the volume, as the package gave it
    juce::int64 installTime = 0; // seconds since the epoch
    juce::StringArray files;     // relative to volume + location; folders before their contents

    juce::var toJson() const;
    static Receipt fromJson (const juce::var& json);
};

// A public key that the stand-ins trust to sign packages, and what they say about its owner.
struct TrustedKey
{
    juce::String name;
    juce::String teamId;
    juce::String publicKeyHex;
    bool notarized = false;

    juce::var toJson() const;
    static TrustedKey fromJson (const juce::var& json);
};

// The stand-ins' whole world, inside one folder:
//   volume/          what the installer's target volume "/" stands for
//   receipts.json    the receipts database
//   trust.json       the trust store of signing keys
//   calls.log        one JSON array per stand-in run: the tool's name, then its arguments
//   switches/        test switches: "cancel-admin-prompt" (present: osascript answers as if the
//                    user cancelled the password prompt), "installer-exit-code" (a number other
//                    than 0: the installer stops with that exit code before installing anything),
//                    "hold-admin-prompt" (present: osascript waits as if its password prompt were
//                    open, until the switch is removed or 120 s have passed)
// Changes are made under a lock file and written whole, so concurrent stand-ins do not lose them.
class StandInState
{
public:
    explicit StandInState (const juce::File& rootFolder);

    // The folder named by VESK_STANDIN_ROOT; nullopt and a message when unset or not a folder.
    static std::optional<StandInState> fromEnvironment (juce::String& error);

    // The frame of every stand-in program: finds the state folder (or refuses with a message on
    // standard error and exit code 78), records the call, then runs the body with the arguments.
    static int runTool (const char* toolName, int argc, char** argv,
                        const std::function<int (StandInState&, const juce::StringArray&)>& body);

    const juce::File& root() const { return rootFolder; }
    juce::File volume() const { return rootFolder.getChildFile ("volume"); }
    juce::String volumeText() const { return volume().getFullPathName() + "/"; }

    juce::Array<Receipt> receipts() const; // sorted by id
    std::optional<Receipt> receipt (const juce::String& id) const;
    bool putReceipt (const Receipt& receipt); // replaces one with the same id
    bool forgetReceipt (const juce::String& id); // false when there is none

    juce::Array<TrustedKey> trustedKeys() const;
    std::optional<TrustedKey> trustedKey (const juce::String& publicKeyHex) const;
    bool addTrustedKey (const TrustedKey& key); // replaces one with the same public key

    void recordCall (const juce::String& toolName, const juce::StringArray& arguments) const;
    juce::Array<juce::StringArray> calls() const;
    void clearCalls() const;

    bool cancelsAdminPrompt() const;
    void setCancelsAdminPrompt (bool cancel) const;
    bool holdsAdminPrompt() const;
    void setHoldsAdminPrompt (bool hold) const;
    std::optional<int> installerExitCode() const;
    void setInstallerExitCode (std::optional<int> code) const;

private:
    juce::var readJson (const char* name) const;
    bool writeJson (const char* name, const juce::var& value) const;
    juce::File switchFile (const char* name) const { return rootFolder.getChildFile ("switches").getChildFile (name); }
    void setSwitch (const char* name, bool on) const;

    juce::File rootFolder;
};

} // namespace vsk::standin
