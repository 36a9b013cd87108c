#pragma once

#include "support/TestSupport.h"

#include "SigningKey.h"
#include "StandInPackage.h"
#include "StandInState.h"

#include <optional>
#include <utility>
#include <vector>

namespace vsk::test
{

class FakeVendorServer;

// A signer of packages: a key made for this test run and the name and team the trust store
// gives it (when it is trusted at all).
struct SigningIdentity
{
    juce::String name;
    juce::String teamId;
    bool notarized = false;
    standin::SigningKey key;
};

// A private world for the stand-ins of the macOS tools: a fresh state folder, with
// VESK_STANDIN_ROOT pointing at it for the fixture's lifetime. Everything the stand-ins install,
// record or remove stays inside it. Typical use:
//
//   StandInSystem system;
//   const auto vendor = system.createIdentity ("Vesk Audio", "VESK123456", true);
//   const auto pkg = system.buildPackage ("Foo.pkg",
//       { StandInSystem::component ("com.vesk.foo.vst3", "1.2.0", "Library/Audio/Plug-Ins/VST3",
//                                   { { "Foo.vst3/Contents/Info.plist", "..." } }) }, &vendor);
//   platform.runElevatedAndWait (pkg, {});             // installs into system.volume()
//   system.receipt ("com.vesk.foo.vst3")->version;     // "1.2.0"
class StandInSystem
{
public:
    StandInSystem();

    // The folder of this build's stand-in programs (pkgutil, installer, spctl, osascript, vsk-pkgtool).
    static juce::File toolsFolder();

    const juce::File& root() const { return folder.path(); }
    // What the installer's target volume "/" stands for; onVolume ("Library/x") is a path on it.
    juce::File volume() const { return stateFolder.volume(); }
    juce::File onVolume (const juce::String& relativePath) const { return volume().getChildFile (relativePath); }
    standin::StandInState& state() { return stateFolder; }

    // A new Ed25519 key; when trusted, the trust store names it "Developer ID Installer: name (teamId)"
    // and spctl accepts its packages only when notarized.
    SigningIdentity createIdentity (const juce::String& name, const juce::String& teamId, bool notarized,
                                    bool trusted = true);

    // A component with text files at paths relative to its install location.
    static standin::PackageComponent component (const juce::String& id, const juce::String& version,
                                                const juce::String& location,
                                                const std::vector<std::pair<juce::String, juce::String>>& files);

    // Writes a package into the state folder's "packages" sub-folder (unsigned when signer is null).
    juce::File buildPackage (const juce::String& fileName, const juce::Array<standin::PackageComponent>& components,
                             const SigningIdentity* signer);

    // Builds a package of one component, a plug-in bundle (say "Comp.vst3", holding its version
    // in Contents/Info.plist) for the VST3 folder, signed by `signer` (unsigned when null); the
    // fake vendor serves it as the product's download grant, naming `expectedTeam` as the
    // signer's team. The file name defaults to the bundle's name, "-", the version and ".pkg".
    // Returns the grant.
    juce::var offerPackage (FakeVendorServer& server, const juce::String& productId, const juce::String& componentId,
                            const juce::String& bundle, const juce::String& version, const SigningIdentity* signer,
                            const juce::String& expectedTeam, const juce::String& fileName = {});

    // A copy of a signed package with one payload file's content changed and the signature kept.
    juce::File tamperedCopy (const juce::File& package);

    // Records a receipt directly, as if a package had installed it (volume: volume()).
    void addReceipt (const juce::String& id, const juce::String& version, const juce::String& location = {},
                     const juce::StringArray& files = {});
    juce::StringArray receiptIds() const;
    std::optional<standin::Receipt> receipt (const juce::String& id) const { return stateFolder.receipt (id); }

    // The arguments of every run of one stand-in ("pkgutil", "installer", ...), oldest first.
    juce::Array<juce::StringArray> calls (const juce::String& tool) const;
    void clearCalls() { stateFolder.clearCalls(); }

    void cancelAdminPrompt (bool cancel) { stateFolder.setCancelsAdminPrompt (cancel); }
    // While held, osascript waits as if its password prompt were open (its call is already in calls()).
    void holdAdminPrompt (bool hold) { stateFolder.setHoldsAdminPrompt (hold); }
    void setInstallerExitCode (std::optional<int> code) { stateFolder.setInstallerExitCode (code); }

private:
    TempDir folder;
    ScopedEnv rootVariable;
    standin::StandInState stateFolder;
};

} // namespace vsk::test
