#include "support/VendorServiceProcess.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vsk::test
{

namespace
{
    constexpr int readyTimeoutMs = 60000; // it builds and signs every package first
} // namespace

VendorServiceProcess::VendorServiceProcess (const juce::StringArray& extraArguments, const juce::File& stateHome)
{
    const auto readyFile = folder / "ready";
    juce::StringArray arguments { VSK_VENDOR_SERVICE, "--port", "0", "--ready-file", readyFile.getFullPathName(),
                                  "--exit-with-parent" };
    arguments.addArray (extraArguments);

    // storage keeps the strings alive while argv points into them; argv ends with the null entry
    // posix_spawn requires.
    std::vector<std::string> storage;
    for (const auto& argument : arguments)
        storage.push_back (argument.toStdString());
    std::vector<char*> argv;
    for (auto& argument : storage)
        argv.push_back (argument.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 1, (folder / "output.txt").getFullPathName().toRawUTF8(),
                                      O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // dup2 runs after the open of descriptor 1, so standard error lands in the same output file.
    posix_spawn_file_actions_adddup2 (&actions, 1, 2);

    {
        // XDG_STATE_HOME is set only around the spawn: the child takes its environment from
        // environ at that moment, and the parent's value comes back when the scope closes. A
        // default File means the scratch folder's own state folder.
        const ScopedEnv stateVariable ("XDG_STATE_HOME", (stateHome != juce::File() ? stateHome : folder / "state").getFullPathName());
        // A failed spawn leaves pid -1, so the wait below ends at once and isReady stays false.
        if (posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
    }
    posix_spawn_file_actions_destroy (&actions);

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) readyTimeoutMs;
    // Polls every 20 ms for up to 60 s, ending early once the child has exited, which isRunning
    // notices and records.
    while (pid > 0 && ! readyFile.existsAsFile() && juce::Time::getMillisecondCounter() < deadline && isRunning())
        juce::Thread::sleep (20);

    // Value is the text after the first '='; when neither key shows up, apiBaseUrl stays empty and
    // isReady is false.
    for (const auto& line : readLines (readyFile))
    {
        if (line.startsWith ("VESK_API_BASE="))
            apiBaseUrl = line.fromFirstOccurrenceOf ("=", false, false);
        else if (line.startsWith ("VESK_STANDIN_ROOT="))
            standIns = juce::File (line.fromFirstOccurrenceOf ("=", false, false));
    }
}

VendorServiceProcess::~VendorServiceProcess()
{
    stop();
}

int VendorServiceProcess::port() const
{
    // Reads the text after the last ':' of the API base as an integer; with no base the empty text
    // reads as 0.
    return apiBaseUrl.fromLastOccurrenceOf (":", false, false).getIntValue();
}

bool VendorServiceProcess::isRunning()
{
    if (pid <= 0)
        return false;
    int status = 0;
    // waitpid with WNOHANG answers 0 while the child still runs; any other answer counts as ended,
    // and a child ended by a signal gets exit code -1.
    if (waitpid (pid, &status, WNOHANG) == 0)
        return true;
    exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    pid = -1;
    return false;
}

juce::String VendorServiceProcess::output() const
{
    return (folder / "output.txt").loadFileAsString();
}

int VendorServiceProcess::stop()
{
    // A child already ended returns the code recorded when it was reaped.
    if (! isRunning())
        return exitCode;

    kill (pid, SIGTERM);
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (isRunning() && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (10);
    if (isRunning())
    {
        kill (pid, SIGKILL);
        // The blocking waitpid reaps the killed child so no defunct process is left behind.
        waitpid (pid, nullptr, 0);
        pid = -1;
        exitCode = -1;
    }
    return exitCode;
}

} // namespace vsk::test
