#pragma once

#include <string>
#include <vector>

namespace vsk
{

// The program's arguments as JUCE may read them. JUCE 7.0.5 makes its command-line strings
// (JUCEApplicationBase::getCommandLineParameterArray, read at every start, and the invoked
// executable's file) with String (CharPointer_UTF8 (argv[i])): an argument that is no valid
// UTF-8 is counted short and then copied whole, past the block. The application's main
// (Main.cpp) hands JUCE these instead: each argument decoded by core/Utf8, so a broken sequence
// reads as U+FFFD and a valid argument stays as it was.
class DecodedArguments
{
public:
    DecodedArguments (int argc, const char* const* argv);

    int count() const { return static_cast<int> (texts.size()); }
    // argv's shape, ending with a null pointer; valid as long as this object.
    const char** values() { return pointers.data(); }

private:
    std::vector<std::string> texts;
    std::vector<const char*> pointers;
};

} // namespace vsk
