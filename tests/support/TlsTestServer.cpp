#include "support/TlsTestServer.h"

#include "support/LoopbackConnections.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>


namespace vsk::test
{

namespace
{
    // Owns the certificate and key only for the constructor's scope; OpenSSL's free calls do
    // nothing on null, so a half-made pair is released as well.
    struct Credentials
    {
        X509* certificate = nullptr;
        EVP_PKEY* key = nullptr;

        ~Credentials()
        {
            X509_free (certificate);
            EVP_PKEY_free (key);
        }
    };

    bool addExtension (X509* certificate, int nid, const char* value)
    {
        // Subject and issuer context are both the certificate itself, as the certificate is
        // self-signed; -1 appends the extension at the end, and X509_add_ext stores its own copy,
        // so the local one is freed whether or not it was added.
        X509V3_CTX context;
        X509V3_set_ctx_nodb (&context);
        X509V3_set_ctx (&context, certificate, certificate, nullptr, nullptr, 0);
        auto* extension = X509V3_EXT_conf_nid (nullptr, &context, nid, value);
        const bool added = extension != nullptr && X509_add_ext (certificate, extension, -1) == 1;
        X509_EXTENSION_free (extension);
        return added;
    }

    // A self-signed certificate that is its own authority, so trusting the file trusts the server.
    bool makeCredentials (Credentials& made)
    {
        // The && chain stops at the first failing step, leaving whatever was made to Credentials.
        // Version 2 is X.509 v3, which extensions need; validity runs from an hour back to a day
        // ahead; the issuer set to the subject name, CA:TRUE and keyCertSign make it its own
        // authority.
        made.key = EVP_EC_gen ("P-256");
        made.certificate = X509_new();
        if (made.key == nullptr || made.certificate == nullptr)
            return false;

        auto* c = made.certificate;
        auto* name = X509_get_subject_name (c);
        return X509_set_version (c, 2) == 1 && ASN1_INTEGER_set (X509_get_serialNumber (c), 1) == 1
               && X509_gmtime_adj (X509_getm_notBefore (c), -3600) != nullptr
               && X509_gmtime_adj (X509_getm_notAfter (c), 24 * 3600) != nullptr
               && X509_set_pubkey (c, made.key) == 1
               && X509_NAME_add_entry_by_txt (name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*> ("127.0.0.1"), -1, -1, 0) == 1
               && X509_set_issuer_name (c, name) == 1
               && addExtension (c, NID_basic_constraints, "critical,CA:TRUE")
               && addExtension (c, NID_key_usage, "critical,digitalSignature,keyCertSign")
               && addExtension (c, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")
               && X509_sign (c, made.key, EVP_sha256()) > 0;
    }

    bool writeCertificate (X509* certificate, const juce::File& file)
    {
        // BIO_free accepts null, so a file that could not be opened still reaches the single
        // cleanup line.
        auto* out = BIO_new_file (file.getFullPathName().toRawUTF8(), "w");
        const bool written = out != nullptr && PEM_write_bio_X509 (out, certificate) == 1;
        BIO_free (out);
        return written;
    }
} // namespace

TlsTestServer::TlsTestServer()
{
    Credentials credentials;
    const bool made = makeCredentials (credentials) && writeCertificate (credentials.certificate, certificateFile());
    // jassert stops only debug builds; in any build the early return leaves server null and port
    // 0.
    jassert (made);
    if (! made)
        return;

    server = std::make_unique<httplib::SSLServer> (credentials.certificate, credentials.key);
    // The port is the one serveOnLoopback reports for the listening server; a test needs it
    // positive for origin and url to reach anything.
    port = serveOnLoopback (*server, thread);
    jassert (port > 0);
}

TlsTestServer::~TlsTestServer()
{
    if (server != nullptr)
        stopServing (*server, thread, port);
}

juce::String TlsTestServer::origin() const
{
    return "https://127.0.0.1:" + juce::String (port);
}

void TlsTestServer::redirect (const juce::String& path, const juce::String& location)
{
    // The request is counted before the 302 is set, so once count reports it, the redirect was
    // already asked for.
    server->Get (path.toStdString(), [this, path, location] (const httplib::Request&, httplib::Response& response)
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            ++counts[path];
        }
        response.status = 302;
        response.set_header ("Location", location.toStdString());
    });
}

void TlsTestServer::serve (const juce::String& path, const juce::MemoryBlock& bytes)
{
    // The lambda holds its own copy of bytes, so the caller's block may go away after serve
    // returns.
    server->Get (path.toStdString(), [this, path, bytes] (const httplib::Request&, httplib::Response& response)
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            ++counts[path];
        }
        response.set_content (static_cast<const char*> (bytes.getData()), bytes.getSize(), "application/octet-stream");
    });
}

int TlsTestServer::count (const juce::String& path) const
{
    const std::lock_guard<std::mutex> hold (lock);
    // find rather than operator[], so asking about a path never requested answers 0 without adding
    // an entry; the mutex is mutable so this const reader can still hold it.
    const auto found = counts.find (path);
    return found != counts.end() ? found->second : 0;
}

} // namespace vsk::test
