// Makes one leak of an odd size, on purpose, on the install worker's thread, and ends normally.
// Run only in a tree built with AddressSanitizer, where LeakSanitizer must report it: no
// suppression may hide a leak that the worker makes (cmake/sanitizers/lsan.supp).

#include "support/InstallServices.h"
#include "support/ScopedPlatform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
constexpr size_t leakSize = 4093; // the size that the test expects the report to name

std::atomic<char*> lastBlock { nullptr };

// Detection as the uninstall asks for it first, on the worker: it leaks one block there and
// says the product is not installed.
struct LeakingDetection : vsk::test::ScopedPlatform
{
    vsk::InstalledState detectInstalled (const vsk::Manifest&, const juce::StringArray&) override
    {
        const auto* thread = juce::Thread::getCurrentThread();
        if (thread != nullptr && thread->getThreadName() == "VskInstall" && ! leaked.exchange (true))
        {
            auto* block = new char[leakSize];
            std::memset (block, 0x5a, leakSize);
            lastBlock = block;   // a store that must happen, so the block must be made
            lastBlock = nullptr; // and nothing points to it any more
        }
        return {};
    }

    std::atomic<bool> leaked { false };
};
} // namespace

int main()
{
    ::setenv ("DISPLAY", vsk::test::unreachableDisplay, 1);
    juce::ScopedJuceInitialiser_GUI juce;

    bool leaked = false;
    {
        LeakingDetection platform;
        vsk::test::InstallServices services;
        bool done = false;
        services.startUninstall ([&done] (vsk::InstallManager::Outcome) { done = true; });
        leaked = vsk::test::pumpUntil ([&done] { return done; }, 60000) && platform.leaked;
    }

    // Before the leak report, which is written at exit.
    std::fprintf (stderr, leaked ? "leaked %zu bytes on the install worker\n" : "no leak made on the install worker\n",
                  leakSize);
    std::fflush (stderr);
    return leaked ? 0 : 1;
}
