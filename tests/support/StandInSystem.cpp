#include "support/StandInSystem.h"

#include "ApiClient.h"
#include "BuildConfig.h"
#include "support/FakeVendorServer.h"

#include <gtest/gtest.h>

namespace vsk::test
{

// Members are built in declaration order with folder first, so folder.path() is ready here. On
// destruction the state goes first, then the variable is restored, then the folder is removed.
StandInSystem::StandInSystem()
    : rootVariable (standin::stateFolderVariable, folder.path().getFullPathName()),
      stateFolder (folder.path())
{
}

juce::File StandInSystem::toolsFolder()
{
    return juce::File (BuildConfig::standInToolsDir);
}

SigningIdentity StandInSystem::createIdentity (const juce::String& name, const juce::String& teamId, bool notarized,
                                               bool trusted)
{
    // Each call makes a fresh key. Only trusted identities reach the trust store, so an untrusted
    // one signs with a key the store never lists.
    SigningIdentity identity { name, teamId, notarized, standin::SigningKey::generate() };
    if (trusted)
        stateFolder.addTrustedKey ({ name, teamId, identity.key.publicKeyHex(), notarized });
    return identity;
}

standin::PackageComponent StandInSystem::component (const juce::String& id, const juce::String& version,
                                                    const juce::String& location,
                                                    const std::vector<std::pair<juce::String, juce::String>>& files)
{
    standin::PackageComponent component { id, version, location, {} };
    for (const auto& [path, text] : files)
        component.files.add ({ path, juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()) });
    return component;
}

juce::var StandInSystem::offerPackage (FakeVendorServer& server, const juce::String& productId,
                                      const juce::String& componentId, const juce::String& bundle,
                                      const juce::String& version, const SigningIdentity* signer,
                                      const juce::String& expectedTeam, const juce::String& fileName)
{
    // Example: bundle "Comp.vst3" and version "1.2.0" give "Comp-1.2.0.pkg".
    const auto name = fileName.isNotEmpty() ? fileName
                                            : bundle.upToLastOccurrenceOf (".", false, false) + "-" + version + ".pkg";
    // The single file holds just the version text, at the bundle's Contents/Info.plist under the
    // VST3 folder.
    const auto package = buildPackage (
        name, { component (componentId, version, "Library/Audio/Plug-Ins/VST3", { { bundle + "/Contents/Info.plist", version } }) },
        signer);
    juce::MemoryBlock bytes;
    package.loadFileAsData (bytes);

    auto grant = server.servePackage (name, bytes, version);
    // The signature info always says notarized and names expectedTeam, whatever signer was used. A
    // test can therefore make the promised team differ from the real one.
    grant.getDynamicObject()->setProperty (
        "signature_info", ApiClient::object ({ { "type", "apple" }, { "team_id", expectedTeam }, { "notarized", true } }));
    server.setGrant (productId, grant);
    return grant;
}

juce::File StandInSystem::buildPackage (const juce::String& fileName,
                                        const juce::Array<standin::PackageComponent>& components,
                                        const SigningIdentity* signer)
{
    // Packages land inside the temporary root, so they are removed with the fixture.
    const auto packages = root().getChildFile ("packages");
    packages.createDirectory();
    const auto file = packages.getChildFile (fileName);

    // The title is the file name without its extension, for example "Foo" for "Foo.pkg".
    standin::StandInPackage package;
    package.title = fileName.upToLastOccurrenceOf (".", false, false);
    package.components = components;

    juce::String error;
    // A failed write only records a test failure; the path is returned either way.
    if (! package.write (file, signer != nullptr ? &signer->key : nullptr, error))
        ADD_FAILURE() << "cannot build " << fileName << ": " << error;
    return file;
}

juce::File StandInSystem::tamperedCopy (const juce::File& package)
{
    const auto copy = package.getSiblingFile ("tampered-" + package.getFileName());
    juce::ZipFile original (package);
    juce::ZipFile::Builder builder;
    bool changed = false;
    // Only the first entry under payload/ gets a "!" appended. Every entry is recompressed at
    // level 6 with the current time, and all other entries keep their bytes.
    for (int i = 0; i < original.getNumEntries(); ++i)
    {
        const auto name = original.getEntry (i)->filename;
        std::unique_ptr<juce::InputStream> stream (original.createStreamForEntry (i));
        juce::MemoryBlock content;
        stream->readIntoMemoryBlock (content);
        if (! changed && name.startsWith ("payload/"))
        {
            content.append ("!", 1);
            changed = true;
        }
        builder.addEntry (new juce::MemoryInputStream (content, true), 6, name, juce::Time::getCurrentTime());
    }
    EXPECT_TRUE (changed) << "no payload file to change in " << package.getFullPathName();

    // JUCE's FileOutputStream appends to an existing file, so any earlier copy is deleted first.
    copy.deleteFile();
    juce::FileOutputStream out (copy);
    EXPECT_TRUE (out.openedOk() && builder.writeToStream (out, nullptr));
    return copy;
}

void StandInSystem::addReceipt (const juce::String& id, const juce::String& version, const juce::String& location,
                                const juce::StringArray& files)
{
    standin::Receipt receipt;
    receipt.id = id;
    receipt.version = version;
    receipt.volume = stateFolder.volumeText();
    receipt.location = location;
    // Install time is in whole seconds since the epoch.
    receipt.installTime = juce::Time::currentTimeMillis() / 1000;
    receipt.files = files;
    EXPECT_TRUE (stateFolder.putReceipt (receipt));
}

juce::StringArray StandInSystem::receiptIds() const
{
    juce::StringArray ids;
    for (const auto& receipt : stateFolder.receipts())
        ids.add (receipt.id);
    return ids;
}

juce::Array<juce::StringArray> StandInSystem::calls (const juce::String& tool) const
{
    juce::Array<juce::StringArray> runs;
    // Each logged call starts with the tool's name. The loop copy drops it, so {"pkgutil",
    // "--pkgs"} becomes {"--pkgs"}.
    for (auto call : stateFolder.calls())
    {
        if (call[0] != tool)
            continue;
        call.remove (0);
        runs.add (call);
    }
    return runs;
}

} // namespace vsk::test
