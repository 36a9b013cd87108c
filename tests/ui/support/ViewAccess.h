#pragma once

#include "ProgressOverlay.h"

namespace vsk::test
{

// What a person sees of a view, for tests: the views name this struct their friend.
struct ViewAccess
{
    static juce::Label& title (ProgressOverlay& o) { return o.titleLabel; }
    static juce::Label& detail (ProgressOverlay& o) { return o.detailLabel; }
    static juce::ProgressBar& bar (ProgressOverlay& o) { return o.bar; }
    static double progress (const ProgressOverlay& o) { return o.progress; }
    static juce::TextButton& cancel (ProgressOverlay& o) { return o.cancelButton; }
};

} // namespace vsk::test
