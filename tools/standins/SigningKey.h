#pragma once

#include <juce_core/juce_core.h>

#include <memory>

struct evp_pkey_st;

namespace vsk::standin
{

// An Ed25519 key that signs the stand-ins' packages. Made at run time (tests and demos keep no
// private key anywhere but in their own temporary folders); public keys travel as hex text.
class SigningKey
{
public:
    SigningKey() = default;

    static SigningKey generate();
    // Reads a PEM private key written by save(); an invalid key and an error text on failure.
    static SigningKey load (const juce::File& file, juce::String& error);
    // Writes the private key as PEM, readable by its owner only.
    [[nodiscard]] bool save (const juce::File& file, juce::String& error) const;

    bool isValid() const { return key != nullptr; }
    juce::String publicKeyHex() const;
    juce::MemoryBlock sign (const juce::MemoryBlock& message) const;

    static bool verify (const juce::String& publicKeyHex, const juce::MemoryBlock& message,
                        const juce::MemoryBlock& signature);
    // A short name for a public key: the SHA-256 of its raw bytes, in hex.
    static juce::String fingerprint (const juce::String& publicKeyHex);

private:
    explicit SigningKey (evp_pkey_st* adopted);
    std::shared_ptr<evp_pkey_st> key;
};

} // namespace vsk::standin
