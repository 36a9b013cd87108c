#pragma once

#include "Models.h"

#include <atomic>
#include <memory>

namespace vsk
{

// What one child process did. Success means started and exit code 0, nothing else: a run that
// timed out or died by a signal is given a code that can never be mistaken for 0.
struct ProcessResult
{
    bool started = false;
    int exitCode = -1;
    juce::String output; // standard output and standard error, joined in the order written
    juce::String error;  // a text for the user or the log when the run failed

    // " and printed: " and the output, cut to what a log line can carry; empty when it printed
    // nothing. For a failed run, what it printed is often the only trace of why.
    juce::String printedForLog() const;
};

// What detection found for one product on this computer.
struct InstalledState
{
    bool installed = false;
    juce::String version;  // "unknown" when installed without a known version
    juce::StringArray paths; // the manifest's marker paths that exist, as written there
    juce::String detail;   // "receipt " + the package id read last
};

// Everything the system asks of the operating system beyond files and HTTP.
class IPlatform
{
public:
    virtual ~IPlatform() = default;

    virtual juce::String getName() const = 0;
    virtual juce::String getComputerName() const = 0;
    virtual bool isElevated() const = 0;
    virtual ProcessResult runElevatedAndWait (const juce::File& package, const juce::String& extraArguments) = 0;
    virtual ProcessResult runElevatedDetached (const juce::File& package, const juce::String& extraArguments) = 0;
    virtual ProcessResult runAndWait (const juce::StringArray& command, int timeoutMs) = 0;
    virtual bool openUrl (const juce::String& url) = 0;
    [[nodiscard]] virtual bool verifyInstallerSignature (const juce::File& package, const SignatureInfo& expected, juce::String& detail) = 0;
    // By its id alone a product owns only the receipts one label under it ("com.vesk.x.vst3");
    // a deeper one ("com.vesk.x.mono.vst3") only when its manifest names it, in pkg_ids or
    // forget_pkg_ids. accountProductIds: the ids of every product the customer's account owns,
    // as the catalogue knows them, compared trimmed and in any letter case. A receipt equal to
    // one of them or under it belongs to that product, never to a product with a shorter id:
    // "com.vesk.x.pro.vst3" is X Pro's, not X's, even when X's manifest names it. A list that
    // misses a product lets a product one label shorter claim a receipt named exactly as the
    // missing one ("com.vesk.x.pro"); one with a product too many only makes them claim less.
    virtual InstalledState detectInstalled (const Manifest& manifest, const juce::StringArray& accountProductIds) = 0;
    // The same for several products, in their order, each exactly as detectInstalled finds it;
    // a platform may share what the products have in common, such as the list of receipts.
    // Once *stop is raised no further query starts, and the states that come back are
    // incomplete: only a caller that is giving up may raise it, and it then uses none of them.
    virtual juce::Array<InstalledState> detectInstalledAll (const juce::Array<Manifest>& manifests,
                                                            const juce::StringArray& accountProductIds,
                                                            const std::atomic<bool>* stop = nullptr);
    // Removes what detectInstalled with the same account would count as the product's.
    // Entries that exist, or could not be looked at, and that the removal refused to touch are
    // added to skipped, each with its reason; the uninstall then fails and forgets nothing.
    // A remove_paths entry that is, lies inside or holds a path that another package's receipt
    // lists is not the product's: it stays and, once the administrator command has run, is added
    // to skipped with the reason "listed by another package's receipt: " and that package's id;
    // it does not fail the uninstall, which removes the product's own files and forgets its
    // receipts all the same. One that
    // could not be checked so (more paths than can be asked about, a name that is no valid
    // UTF-8, pkgutil not answering) counts as refused. Receipt ids that the manifest names but
    // that are not the product's own, and deeper ids under the product's that it does not name,
    // are never forgotten and are added to keptReceipts, each with its reason. When it fails, logDetail
    // gets what support needs beyond error: what the administrator command printed, or what is
    // wrong with its helper.
    [[nodiscard]] virtual bool uninstall (const Manifest& manifest, const juce::StringArray& accountProductIds,
                            const InstalledState& state, juce::String& error,
                            juce::StringArray* skipped = nullptr, juce::StringArray* keptReceipts = nullptr,
                            juce::String* logDetail = nullptr) = 0;
    // Only options that cannot change which package is installed, where, or whether it is
    // trusted; every other word is left out and added to dropped.
    virtual juce::String installerArguments (const Manifest& manifest, juce::StringArray* dropped = nullptr) = 0;
    virtual juce::StringArray runningApplications (const juce::StringArray& names) = 0;

    static juce::String architecture();
};

std::unique_ptr<IPlatform> createNativePlatform();

// One instance, made on first use, serves every thread: the platform keeps no state of its own.
IPlatform& platform();

// Makes platform() answer with `substitute`, or with the native object again for nullptr. For
// tests only (tests/support/ScopedPlatform.h), which cannot otherwise see the questions the
// native object never asks here, such as which audio applications run: the substitute must
// outlive every call made while it is in place.
void substitutePlatform (IPlatform* substitute);

// Small facts about this computer.
struct MachineInfo
{
    static juce::String platformName();
    static juce::String architecture();
    static juce::String osDescription();
    static juce::String machineId();
};

} // namespace vsk
