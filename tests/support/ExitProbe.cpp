// Cuts an install worker loose at shutdown, blocked in an uninstall as at an administrator prompt
// that nobody answers, and then ends as the application does. Once answered, the worker goes on
// reading objects that live as long as the process: the platform object and the tools' paths. A
// process that destroyed them on its way out would free them under the worker, which the
// sanitized tree reports. Exit code 0 when the process ended at the application's last step.

#include "SystemTools.h"
#include "support/InstallServices.h"
#include "support/ScopedPlatform.h"

#include <atomic>
#include <cstdio>

namespace
{
// The platform object of the whole process, as the real one is: destroyed, if at all, with the
// other objects that live as long as the process.
struct PromptNobodyAnswers : vsk::test::ScopedPlatform
{
    vsk::InstalledState detectInstalled (const vsk::Manifest&, const juce::StringArray&) override
    {
        vsk::InstalledState state;
        state.installed = true;
        state.version = "1.0.0";
        return state;
    }

    bool uninstall (const vsk::Manifest&, const juce::StringArray&, const vsk::InstalledState&, juce::String& error,
                    juce::StringArray*, juce::StringArray*, juce::String*) override
    {
        atPrompt = true;
        answered.wait();

        // On its way back from the prompt: what the platform keeps for the whole run.
        const auto until = juce::Time::getMillisecondCounter() + 3000;
        while (juce::Time::getMillisecondCounter() < until)
        {
            const auto tool = vsk::SystemTools::paths().osascript + " " + scriptName;
            readingAfterPrompt = tool.isNotEmpty();
        }
        error = "The uninstall command failed.";
        return false;
    }

    juce::String scriptName { "do shell script with administrator privileges" };
    juce::WaitableEvent answered;
    std::atomic<bool> atPrompt { false }, readingAfterPrompt { false };
};

PromptNobodyAnswers platform;

bool waitFor (const std::atomic<bool>& flag, int timeoutMs)
{
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! flag && juce::Time::getMillisecondCounter() < until)
        juce::Thread::sleep (5);
    return flag;
}
} // namespace

int main()
{
    ::setenv ("DISPLAY", vsk::test::unreachableDisplay, 1);
    juce::ScopedJuceInitialiser_GUI juce;

    {
        vsk::test::InstallServices services;
        services.startUninstall (nullptr);
        if (! vsk::test::pumpUntil ([] { return platform.atPrompt.load(); }, 60000))
        {
            std::fprintf (stderr, "the uninstall never reached the prompt\n");
            return 2;
        }
    } // the install manager waits for its worker in vain and cuts it loose; the log closes last

    if (! vsk::WorkerGuard::anyLeftBehind())
    {
        std::fprintf (stderr, "the worker was not cut loose\n");
        return 2;
    }

    platform.answered.signal();
    if (! waitFor (platform.readingAfterPrompt, 60000))
    {
        std::fprintf (stderr, "the worker did not come back from the prompt\n");
        return 2;
    }

    vsk::WorkerGuard::endProcessIfAnyLeftBehind (0);
    std::fprintf (stderr, "the process went on to destroy what the worker reads\n");
    return 3;
}
