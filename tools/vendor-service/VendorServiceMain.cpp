// vsk-vendor-service: a local stand-in for the vendor's API with a demo account, so that the
// manager can be seen working on a machine without a vendor account. See --help.
#include "DemoCatalogue.h"
#include "DemoState.h"
#include "ProcessRunner.h"
#include "SystemTools.h"
#include "Utf8.h"
#include "VendorService.h"

#include <csignal>
#include <iostream>
#include <mutex>
#include <optional>

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

using namespace vsk;

namespace
{
    // Printed to standard output on --help, and to standard error after any argument error.
    const char* const usageText =
        "usage: vsk-vendor-service [options]\n"
        "  --port N              listen on 127.0.0.1:N (default 0: any free port)\n"
        "  --download-rate RATE  cap package downloads at RATE bytes per second (suffix k or m; default none)\n"
        "  --latency MS          wait MS milliseconds before every answer (default 0)\n"
        "  --token-lifetime S    access tokens expire after S seconds (default 900)\n"
        "  --products N          the demo account owns N numbered copies of the demo's products, each with a picture\n"
        "                        (1 to 1000; default: the demo's own eight)\n"
        "  --fresh               remove the demo state folder and start over\n"
        "  --ready-file FILE     once serving, write VESK_API_BASE=... and VESK_STANDIN_ROOT=... lines to FILE\n"
        "  --exit-with-parent    stop when the process that started this one ends\n"
        "The first two lines on standard output are the same KEY=value lines; then one line per request.\n";

    struct Arguments
    {
        VendorService::Options service;
        int tokenLifetimeSeconds = 900;
        int productCount = 0; // 0: the demo's own products
        bool fresh = false;
        bool exitWithParent = false;
        juce::File readyFile;
    };

    // say is also the service's log function and so runs on worker threads; the lock keeps lines
    // whole, and endl flushes so a script reading the pipe sees each line at once.
    std::mutex outputLock;

    void say (const juce::String& line)
    {
        const std::lock_guard<std::mutex> guard (outputLock);
        std::cout << line << std::endl;
    }

    // Returns the code so main can return fail(...) directly; argument errors return 2 themselves.
    int fail (const juce::String& message, int code = 1)
    {
        std::cerr << "vsk-vendor-service: " << message << std::endl;
        return code;
    }

    // A whole non-negative number, optionally followed by k (KiB) or m (MiB) when allowed.
    std::optional<juce::int64> numberArgument (const juce::String& text, bool withUnit)
    {
        auto digits = text;
        juce::int64 unit = 1;
        // The suffix counts only for --download-rate, in either case: "64k" gives 65536, "2m"
        // gives 2097152.
        if (withUnit && text.endsWithIgnoreCase ("k"))
            unit = 1024;
        else if (withUnit && text.endsWithIgnoreCase ("m"))
            unit = 1024 * 1024;
        if (unit != 1)
            digits = text.dropLastCharacters (1);
        // At most 12 digits keeps the value below 10^12, so even times 1048576 it stays under
        // about 1.05e18, inside int64; signs, decimal points and a bare "k" are refused.
        if (digits.isEmpty() || digits.length() > 12 || ! digits.containsOnly ("0123456789"))
            return std::nullopt;
        return digits.getLargeIntValue() * unit;
    }

    // A relative path is taken from the working folder, which must have a name that text can spell.
    std::optional<juce::File> fileArgument (const juce::String& text)
    {
        if (juce::File::isAbsolutePath (text))
            return juce::File (text);
        const auto folder = Utf8::workingFolder();
        // With no usable working folder the caller reports the error instead of guessing a path.
        return folder ? std::optional<juce::File> (folder->getChildFile (text)) : std::nullopt;
    }

    std::optional<Arguments> parse (const juce::StringArray& args, juce::String& error)
    {
        Arguments parsed;
        for (int i = 0; i < args.size(); ++i)
        {
            const auto& name = args[i];
            // Only these two take no value; every other name, known or not, consumes the next
            // argument.
            if (name == "--fresh")
                parsed.fresh = true;
            else if (name == "--exit-with-parent")
                parsed.exitWithParent = true;
            else if (i + 1 >= args.size())
            {
                error = "missing value after " + name;
                return std::nullopt;
            }
            else
            {
                const auto value = args[++i];
                // Parsed before the name is checked, so an unknown option with a non-numeric value
                // is reported as "not a number"; for --ready-file the result is ignored.
                const auto number = numberArgument (value, name == "--download-rate");
                if (name == "--ready-file")
                {
                    const auto file = fileArgument (value);
                    if (! file)
                    {
                        error = "the working folder's path is no valid UTF-8; give an absolute path after " + name;
                        return std::nullopt;
                    }
                    parsed.readyFile = *file;
                }
                else if (! number)
                {
                    error = "not a number for " + name + ": " + value;
                    return std::nullopt;
                }
                else if (name == "--port" && *number <= 65535)
                    parsed.service.port = (int) *number;
                else if (name == "--download-rate")
                    parsed.service.bytesPerSecond = *number;
                else if (name == "--latency" && *number <= 60000)
                    parsed.service.latencyMs = (int) *number;
                else if (name == "--token-lifetime" && *number >= 1 && *number <= 7 * 24 * 3600)
                    parsed.tokenLifetimeSeconds = (int) *number;
                else if (name == "--products" && *number >= 1 && *number <= DemoCatalogue::maxProducts)
                    parsed.productCount = (int) *number;
                else
                {
                    error = "unknown option or value out of range: " + name + " " + value;
                    return std::nullopt;
                }
            }
        }
        return parsed;
    }

    // Installs the seeded product's older release with the stand-ins' installer, as if it had
    // been there before the manager was first opened.
    void seedFirstUse (const DemoState& state, const DemoCatalogue& catalogue)
    {
        const auto& product = DemoCatalogue::seededProduct();
        // The first listed release is the one installed.
        const auto package = catalogue.packageFile (product, product.releases.front());
        const auto run = ProcessRunner::run ({ SystemTools::paths().installer, "-pkg", package.getFullPathName(), "-target", "/" }, 60000);
        // Only a run that started and exited 0 marks the state seeded, so a failed attempt is
        // tried again on the next start.
        if (run.started && run.exitCode == 0)
            state.markSeeded();
        else // on standard error: the first lines of standard output are for scripts
            std::cerr << "vsk-vendor-service: could not pre-install " << product.name << ": "
                      << (run.error.isNotEmpty() ? run.error : run.output.trim()) << std::endl;
    }

    bool writeReadyFile (const juce::File& file, const juce::String& text)
    {
        // Written beside the target and then moved, so a script waiting for the file finds it only
        // once its text is complete.
        const auto temporary = file.getSiblingFile (file.getFileName() + ".part");
        return temporary.replaceWithText (text, false, false, "\n") && temporary.moveFileTo (file);
    }

    juce::String rateText (juce::int64 bytesPerSecond)
    {
        return bytesPerSecond > 0 ? "downloads capped at " + juce::File::descriptionOfSizeInBytes (bytesPerSecond) + "/s"
                                  : juce::String ("downloads at full speed");
    }
} // namespace

int main (int argc, char** argv)
{
    juce::StringArray args;
    // From 1, skipping the program's own name.
    for (int i = 1; i < argc; ++i)
    {
        // Text that stands for other bytes would name another file.
        if (! Utf8::isValid (argv[i]))
        {
            std::cerr << "vsk-vendor-service: an argument is no valid UTF-8\n" << usageText;
            return 2;
        }
        args.add (Utf8::decode (argv[i]));
    }

    // Checked after the UTF-8 test and before parsing, so --help anywhere, even as another
    // option's value, prints usage and exits 0.
    if (args.contains ("--help"))
    {
        std::cout << usageText;
        return 0;
    }

    juce::String error;
    const auto parsed = parse (args, error);
    if (! parsed)
    {
        std::cerr << "vsk-vendor-service: " << error << "\n" << usageText;
        return 2;
    }

    if (parsed->exitWithParent)
    {
        const auto parent = getppid();
        // The kernel sends SIGTERM when the parent ends; if it ended before this call, the process
        // was already reparented and getppid differs from the value read before.
        prctl (PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            return 0; // the parent is already gone
    }

    // SIGINT and SIGTERM are taken by sigwait below, not by whichever thread they hit.
    sigset_t stopSignals;
    sigemptyset (&stopSignals);
    sigaddset (&stopSignals, SIGINT);
    sigaddset (&stopSignals, SIGTERM);
    // Blocked before any other thread exists, so threads started later inherit the mask and both
    // signals stay pending until sigwait takes them.
    pthread_sigmask (SIG_BLOCK, &stopSignals, nullptr);

    DemoState state (DemoState::defaultFolder());
    if (! state.open (parsed->fresh, error))
        return fail (error);
    // The stand-ins this program runs find their state here.
    setenv (standin::stateFolderVariable, state.root().getFullPathName().toRawUTF8(), 1);

    VendorModel model;
    model.setTokenLifetime (parsed->tokenLifetimeSeconds);
    VendorService service (model, parsed->service, say);
    // Bound before publishing, because the catalogue needs the origin with the real port.
    if (! service.bind())
        return fail ("cannot listen on 127.0.0.1:" + juce::String (parsed->service.port) + " (is it taken?)");

    DemoCatalogue catalogue (state, parsed->productCount);
    if (! catalogue.publish (model, service.origin(), error))
        return fail (error);
    // Seeding happens once per state folder; --fresh removes the folder and so seeds again.
    if (! state.isSeeded())
        seedFirstUse (state, catalogue);

    // Started only after publishing and seeding, so the first request already finds the whole
    // catalogue.
    if (! service.start())
        return fail ("the server did not start");

    const auto apiBase = service.origin() + VendorModel::apiRoot;
    const auto keys = "VESK_API_BASE=" + apiBase + "\nVESK_STANDIN_ROOT=" + state.root().getFullPathName();
    // These are the first two lines on standard output, which scripts read; the ready file gets
    // the same text.
    say (keys);
    say ("VESK demo vendor service on " + apiBase + " (127.0.0.1 only). Sign in with " + DemoCatalogue::email
         + " and the password " + DemoCatalogue::password + ".");
    say (juce::String ((int) catalogue.offered().size()) + " products, manager release "
         + DemoCatalogue::managerRelease().version + "; tokens live " + juce::String (parsed->tokenLifetimeSeconds) + " s, "
         + rateText (parsed->service.bytesPerSecond) + ", " + juce::String (parsed->service.latencyMs) + " ms added latency.");
    say ("Demo state (receipts, trust store, install volume): " + state.root().getFullPathName());

    // Written only once serving, so the file's appearance means the service answers; if it cannot
    // be written the service is stopped and the program exits with 1.
    if (parsed->readyFile != juce::File() && ! writeReadyFile (parsed->readyFile, keys + "\n"))
    {
        service.stop();
        return fail ("cannot write " + parsed->readyFile.getFullPathName());
    }

    int signal = 0;
    // Returns on SIGINT or SIGTERM, including the SIGTERM sent when the parent ends under
    // --exit-with-parent.
    sigwait (&stopSignals, &signal);
    say ("stopping");
    service.stop();
    return 0;
}
