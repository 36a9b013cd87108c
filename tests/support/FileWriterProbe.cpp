// Writes settings.json and catalog.json the way the program does, in a process of its own, so
// that a test can limit the file size it may write (a full disk without mounting anything) or
// kill it in the middle of a save. Both files live below $HOME, as in the program; so does the
// downloads folder.
//
// Usage: vsk_file_writer_probe settings LIMIT     saves settings with a long e-mail address
//        vsk_file_writer_probe cache LIMIT        writes the catalogue cache with large rows
//        vsk_file_writer_probe loop               saves both, again and again, until killed
//        vsk_file_writer_probe export FILE SHORT  exports a log of random lines to FILE with
//                                                 room for all of the archive but SHORT bytes
//        vsk_file_writer_probe download URL NAME  downloads URL into the downloads folder as NAME
// LIMIT is the largest file size in bytes this process may write, or -1 for none. Prints
// "saved=1" or "saved=0" once per save, except in the loop; an export prints "exported=1", or
// "exported=0" and the error; a download "downloaded=1" or "downloaded=0" and the detail.

#include "Catalog.h"
#include "DownloadManager.h"
#include "Settings.h"
#include "support/CatalogTestAccess.h"

#include <atomic>
#include <csignal>
#include <iostream>

#include <sys/resource.h>

namespace
{
void limitFileSize (long long limit)
{
    if (limit < 0)
        return;
    // Ignored, a write beyond the limit fails with EFBIG instead of killing the process.
    std::signal (SIGXFSZ, SIG_IGN);
    const rlimit size { static_cast<rlim_t> (limit), static_cast<rlim_t> (limit) };
    ::setrlimit (RLIMIT_FSIZE, &size);
}

juce::Array<juce::var> rows (juce::Random& random)
{
    juce::Array<juce::var> list;
    for (int i = 0; i < 20 + random.nextInt (40); ++i)
        list.add (vsk::ApiClient::object ({ { "license", vsk::ApiClient::object ({ { "license_id", "L-" + juce::String (i) },
                                                                                   { "notes", juce::String::repeatedString ("n", 1000) } }) },
                                            { "manifest", juce::var() } }));
    return list;
}

// The archive's full size is measured first, by an export of the same log elsewhere; the
// random lines keep it from compressing to next to nothing.
int exportLog (const juce::File& destination, long long shortfall)
{
    juce::Random random;
    vsk::Log log (vsk::Settings::logDirectory(), "vsk.log");
    for (int i = 0; i < 2000; ++i)
        log.write (vsk::Log::Level::Info, "probe", juce::String::toHexString (random.nextInt64())
                                                       + juce::String::toHexString (random.nextInt64()));

    const auto measured = vsk::Settings::appDataDirectory().getChildFile ("measured.zip");
    juce::String error;
    if (! log.exportTo (measured, error))
    {
        std::cout << "measuring failed: " << error << std::endl;
        return 1;
    }
    const auto fullSize = measured.getSize();
    measured.deleteFile();

    limitFileSize (fullSize - shortfall);
    const bool exported = log.exportTo (destination, error);
    std::cout << "exported=" << (exported ? "1" : "0 " + error) << std::endl;
    return 0;
}

int download (const juce::String& url, const juce::String& name)
{
    vsk::Log log (vsk::Settings::logDirectory(), "probe.log");
    vsk::DownloadManager downloader (log);
    std::atomic<bool> cancel { false };
    const auto result = downloader.download (url, {}, vsk::Settings::downloadsDirectory().getChildFile (name), 0, {}, cancel);
    std::cout << "downloaded=" << (result.ok ? "1" : "0 " + result.detail) << std::endl;
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const juce::String mode = argc > 1 ? argv[1] : "";
    if (! ((mode == "settings" || mode == "cache") && argc == 3) && ! (mode == "loop" && argc == 2)
        && ! ((mode == "export" || mode == "download") && argc == 4))
    {
        std::cerr << "usage: vsk_file_writer_probe settings LIMIT | cache LIMIT | loop | export FILE SHORTFALL | download URL NAME\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    if (mode == "export")
        return exportLog (juce::File (juce::String (argv[2])), juce::String (argv[3]).getLargeIntValue());
    if (mode == "download")
        return download (juce::String (argv[2]), juce::String (argv[3]));

    juce::Random random;
    vsk::Settings settings;
    vsk::Log log (vsk::Settings::logDirectory(), "probe.log");
    vsk::ApiClient api (settings, log);
    vsk::Catalog catalog (api, log, vsk::Settings::cacheDirectory());
    vsk::User user;
    user.id = "u-1";
    catalog.setAccount (user);

    if (mode == "loop")
    {
        for (;;)
        {
            settings.setLastEmail (juce::String::repeatedString ("x", random.nextInt (4000)) + "@example.com");
            settings.save();
            vsk::test::CatalogTestAccess::writeCache (catalog, rows (random));
        }
    }

    limitFileSize (juce::String (argv[2]).getLargeIntValue());
    bool saved = false;
    if (mode == "settings")
    {
        settings.setLastEmail (juce::String::repeatedString ("x", 20000) + "@example.com");
        saved = settings.save();
    }
    else
    {
        saved = vsk::test::CatalogTestAccess::writeCache (catalog, rows (random));
    }
    std::cout << "saved=" << (saved ? 1 : 0) << std::endl;
    return 0;
}
