#pragma once

#include <juce_core/juce_core.h>

namespace vsk
{

// The paths of the system's command-line tools that the platform layer runs, the only place that
// names them. On macOS they are the system's own; elsewhere they are this build's stand-ins, in a
// folder fixed when the program was built. Neither is ever taken from the environment: the
// installer, the remover and pkgutil --forget run with administrator rights. The remover is our
// own vsk-remove on every system, from the folder fixed when the program was built.
struct SystemTools
{
    juce::String pkgutil;
    juce::String installer;
    juce::String spctl;
    juce::String osascript;
    juce::String remover;

    static const SystemTools& paths();
};

} // namespace vsk
