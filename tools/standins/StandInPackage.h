#pragma once

#include "SigningKey.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace vsk::standin
{

// One file of a component's payload, at a path relative to the component's install location.
struct PackageFile
{
    juce::String path; // "/"-separated, e.g. "Foo.vst3/Contents/Info.plist"
    juce::MemoryBlock content;
};

// One component of a package: what becomes one receipt.
struct PackageComponent
{
    juce::String id;
    juce::String version;
    juce::String location; // relative to the target volume, e.g. "Library/Audio/Plug-Ins/VST3"
    juce::Array<PackageFile> files;
};

// The stand-ins' installer package: a zip archive holding
//   Distribution.json    {"format", "title", "components": [{"id", "version", "location", "payload"}]}
//   payload/<n>/...      the files of component n
//   Signature.json       {"public_key", "signature"} (absent in an unsigned package)
// The Ed25519 signature covers the name and SHA-256 digest of every other entry, so no entry can
// be changed, added or removed without breaking it. Whether the key is trusted is not the
// package's business: that is the trust store's (StandInState).
class StandInPackage
{
public:
    enum class Signature
    {
        none,    // no Signature.json
        valid,   // verifies with the public key it names
        invalid, // present but does not verify, or malformed
    };

    juce::String title;
    juce::Array<PackageComponent> components;

    // After read(): what the signature entry says.
    Signature signature = Signature::none;
    juce::String signerPublicKeyHex;

    // Writes the package; signed when a valid key is given.
    [[nodiscard]] bool write (const juce::File& destination, const SigningKey* key, juce::String& error) const;

    // Reads and checks a package: its structure (entry names, description, payload) and its
    // signature against the key it names. nullopt and an error text when it is not a readable package.
    static std::optional<StandInPackage> read (const juce::File& file, juce::String& error);

    // Builds the description from a folder holding "package.json"
    //   {"title": "...", "components": [{"id", "version", "location", "root": "sub-folder"}]}
    // where each component's files are everything below its root sub-folder.
    static std::optional<StandInPackage> fromFolder (const juce::File& folder, juce::String& error);

    // A path inside a package (entry name, install location, payload path) that stays where it
    // is put: relative, "/"-separated, no empty, "." or ".." parts, no control characters.
    static bool isSafeRelativePath (const juce::String& path);
};

} // namespace vsk::standin
