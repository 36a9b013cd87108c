/*
 * Wraps an OpenSSL Ed25519 key in a shared pointer that frees it with EVP_PKEY_free, and covers
 * generation, PEM load and save, raw public-key export as hex, one-shot signing and verification.
 * Public keys cross the interface only as hex text. fromHex turns that text back into the raw
 * bytes that verify and fingerprint need. Failures give an empty result (an invalid key, an empty
 * block or string, or false) rather than throwing, so callers check isValid, isEmpty or the bool.
 */
#include "SigningKey.h"

#include <juce_cryptography/juce_cryptography.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace vsk::standin
{

namespace
{
    // Raw size of an Ed25519 public key: publicKeyHex reads into a buffer of this size, and verify
    // rejects any other decoded length.
    constexpr size_t publicKeyBytes = 32;

    // Owns one digest context for a single sign or verify and frees it when it leaves scope;
    // copying is deleted so the context is freed exactly once. ctx is null if allocation failed,
    // which both callers check.
    struct DigestContext
    {
        DigestContext() : ctx (EVP_MD_CTX_new()) {}
        ~DigestContext() { EVP_MD_CTX_free (ctx); }
        DigestContext (const DigestContext&) = delete;
        DigestContext& operator= (const DigestContext&) = delete;
        EVP_MD_CTX* ctx;
    };

    std::optional<juce::MemoryBlock> fromHex (const juce::String& hex)
    {
        // Refuses empty, odd-length and non-hex text, so only well-formed hex reaches
        // loadFromHexString.
        if (hex.isEmpty() || hex.length() % 2 != 0 || ! hex.containsOnly ("0123456789abcdefABCDEF"))
            return std::nullopt;
        juce::MemoryBlock block;
        block.loadFromHexString (hex);
        return block;
    }
} // namespace

SigningKey::SigningKey (evp_pkey_st* adopted) : key (adopted, EVP_PKEY_free) {}

SigningKey SigningKey::generate()
{
    // A null result from key generation leaves the key invalid, which isValid then reports.
    return SigningKey (EVP_PKEY_Q_keygen (nullptr, nullptr, "ED25519"));
}

SigningKey SigningKey::load (const juce::File& file, juce::String& error)
{
    juce::MemoryBlock pem;
    if (! file.loadFileAsData (pem))
    {
        error = "cannot read the key file " + file.getFullPathName();
        return {};
    }

    BIO* bio = BIO_new_mem_buf (pem.getData(), (int) pem.getSize());
    // The memory BIO only lends the file's bytes for parsing, so it is freed right after; a failed
    // BIO or a failed parse leaves loaded null.
    EVP_PKEY* loaded = bio != nullptr ? PEM_read_bio_PrivateKey (bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free (bio);

    // Any key type other than Ed25519 is freed and refused, so a valid SigningKey always holds an
    // Ed25519 key.
    if (loaded == nullptr || EVP_PKEY_get_id (loaded) != EVP_PKEY_ED25519)
    {
        EVP_PKEY_free (loaded);
        error = "not an Ed25519 private key: " + file.getFullPathName();
        return {};
    }
    return SigningKey (loaded);
}

bool SigningKey::save (const juce::File& file, juce::String& error) const
{
    if (! isValid())
    {
        error = "no key to save";
        return false;
    }

    BIO* bio = BIO_new (BIO_s_mem());
    char* data = nullptr;
    long size = 0;
    // BIO_get_mem_data points data into the BIO's own buffer, so the bytes must be written out
    // before BIO_free runs.
    if (bio != nullptr && PEM_write_bio_PrivateKey (bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1)
        size = BIO_get_mem_data (bio, &data);

    bool ok = false;
    if (size > 0)
    {
        // O_TRUNC overwrites an existing file; the 0600 mode applies only when this call creates
        // the file.
        const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0)
        {
            ok = ::write (fd, data, (size_t) size) == (ssize_t) size;
            // close runs even after a short write, and a failing close also counts as a failed
            // save.
            ok = (::close (fd) == 0) && ok;
        }
    }
    BIO_free (bio);

    if (! ok)
        error = "cannot write the key file " + file.getFullPathName();
    return ok;
}

juce::String SigningKey::publicKeyHex() const
{
    unsigned char raw[publicKeyBytes];
    size_t length = sizeof (raw);
    // An invalid key or a failed export gives an empty string; otherwise the 32 raw bytes become
    // 64 hex digits with no separators.
    if (! isValid() || EVP_PKEY_get_raw_public_key (key.get(), raw, &length) != 1)
        return {};
    return juce::String::toHexString (raw, (int) length, 0);
}

juce::MemoryBlock SigningKey::sign (const juce::MemoryBlock& message) const
{
    DigestContext context;
    size_t length = 0;
    const auto* bytes = static_cast<const unsigned char*> (message.getData());
    // Ed25519 signs the whole message in one pass with no separate digest, hence the null digest
    // type; the first EVP_DigestSign call, with no output buffer, only reports the signature
    // length.
    if (! isValid() || context.ctx == nullptr
        || EVP_DigestSignInit (context.ctx, nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign (context.ctx, nullptr, &length, bytes, message.getSize()) != 1)
        return {};

    juce::MemoryBlock signature (length);
    if (EVP_DigestSign (context.ctx, static_cast<unsigned char*> (signature.getData()), &length, bytes,
                        message.getSize()) != 1)
        return {};
    // The second call stores the actual signature size in length, so the block is trimmed to it.
    signature.setSize (length);
    return signature;
}

bool SigningKey::verify (const juce::String& publicKeyHex, const juce::MemoryBlock& message,
                         const juce::MemoryBlock& signature)
{
    const auto raw = fromHex (publicKeyHex);
    // Non-hex keys, keys of the wrong length and empty signatures fail before any OpenSSL call.
    if (! raw || raw->getSize() != publicKeyBytes || signature.isEmpty())
        return false;

    std::unique_ptr<EVP_PKEY, decltype (&EVP_PKEY_free)> publicKey (
        EVP_PKEY_new_raw_public_key (EVP_PKEY_ED25519, nullptr, static_cast<const unsigned char*> (raw->getData()),
                                     raw->getSize()),
        EVP_PKEY_free);

    DigestContext context;
    return publicKey != nullptr && context.ctx != nullptr
        && EVP_DigestVerifyInit (context.ctx, nullptr, nullptr, nullptr, publicKey.get()) == 1
        && EVP_DigestVerify (context.ctx, static_cast<const unsigned char*> (signature.getData()), signature.getSize(),
                             static_cast<const unsigned char*> (message.getData()), message.getSize())
               == 1;
}

juce::String SigningKey::fingerprint (const juce::String& publicKeyHex)
{
    const auto raw = fromHex (publicKeyHex);
    // Hashes the decoded raw bytes, not the hex text; invalid hex gives an empty string, which
    // pkgutil's certificate listing would print as an empty fingerprint line.
    return raw ? juce::SHA256 (*raw).toHexString() : juce::String();
}

} // namespace vsk::standin
