// Stand-in for macOS osascript, for exactly one kind of script:
//   do shell script "COMMAND" with administrator privileges
// It undoes the string escaping (\\ and \"), then replaces itself with /bin/sh -c COMMAND, so
// the command's output and exit status are the run's own. It asks for no password and gains no
// rights: the command runs as the calling user. Any other script is refused.
#include "StandInState.h"

#include <iostream>
#include <optional>

#include <unistd.h>

using namespace vsk::standin;

namespace
{
    // The script exactly as it arrived, as bytes, so the command reaches the shell unchanged.
    std::string rawScript;

    const juce::String scriptStart ("do shell script \"");
    const juce::String scriptEnd ("\" with administrator privileges");

    constexpr juce::uint32 maxPromptHoldMs = 120000;

    // The command inside an AppleScript string literal, or nullopt when the literal holds an
    // unescaped quote or an escape other than \\ and \".
    std::optional<std::string> unescape (const std::string& literal)
    {
        std::string command;
        for (size_t i = 0; i < literal.size(); ++i)
        {
            const char c = literal[i];
            if (c == '"')
                return std::nullopt;
            if (c == '\\')
            {
                if (i + 1 >= literal.size() || (literal[i + 1] != '\\' && literal[i + 1] != '"'))
                    return std::nullopt;
                command += literal[++i];
                continue;
            }
            command += c;
        }
        return command;
    }

    int refuse()
    {
        std::cerr << "osascript: this stand-in runs only: do shell script \"...\" with administrator privileges\n";
        return 1;
    }

    int run (StandInState& state, const juce::StringArray& args)
    {
        if (args.size() != 2 || args[0] != "-e")
            return refuse();

        const auto& script = rawScript;
        const auto start = scriptStart.toStdString(), end = scriptEnd.toStdString();
        if (script.size() < start.size() + end.size() || script.compare (0, start.size(), start) != 0
            || script.compare (script.size() - end.size(), end.size(), end) != 0)
            return refuse();

        const auto command = unescape (script.substr (start.size(), script.size() - start.size() - end.size()));
        if (! command)
            return refuse();

        // The password prompt stays open while a test holds it, so a caller can be caught
        // waiting there; a removed state folder ends the wait too.
        const auto openedAt = juce::Time::getMillisecondCounter();
        while (state.holdsAdminPrompt() && juce::Time::getMillisecondCounter() - openedAt < maxPromptHoldMs)
            juce::Thread::sleep (20);

        if (state.cancelsAdminPrompt())
        {
            std::cerr << "execution error: User canceled. (-128)\n";
            return 1;
        }

        std::cout.flush();
        std::cerr.flush();
        const char* shellArgs[] = { "sh", "-c", command->c_str(), nullptr };
        ::execv ("/bin/sh", const_cast<char* const*> (shellArgs));
        std::cerr << "osascript: cannot run /bin/sh\n";
        return 1;
    }
} // namespace

int main (int argc, char** argv)
{
    if (argc == 3)
        rawScript = argv[2];
    return StandInState::runTool ("osascript", argc, argv, run);
}
