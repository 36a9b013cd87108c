#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// The application's message boxes. A call returns straight away; its callback comes later,
// exactly once, when the person has dismissed the box. A box opened with a parent wears the
// parent's look-and-feel (the theme, for the main window); with none, JUCE's default.
namespace vsk::Dialogs
{

// One "OK" button; Return and Escape close it too.
void info (juce::Component* parent, const juce::String& title, const juce::String& message,
           std::function<void()> onClose = {});
void warning (juce::Component* parent, const juce::String& title, const juce::String& message,
              std::function<void()> onClose = {});

// True only for the confirm button, Return or the button's first letter; false whenever the
// box was closed some other way ("Cancel", Escape, the window manager).
void confirm (juce::Component* parent, const juce::String& title, const juce::String& message,
              const juce::String& confirmText, std::function<void (bool)> onResult);

// One box as asked for. `answer` closes it: true only for the confirm button.
struct Request
{
    enum class Kind
    {
        info,
        warning,
        confirm
    };

    Kind kind = Kind::info;
    juce::Component* parent = nullptr;
    juce::String title;
    juce::String message;
    juce::String confirmText; // empty for info and warning
    std::function<void (bool)> answer;
};

// Hands every box to `presenter` instead of showing it; an empty one brings the real boxes
// back. For tests without a display; message thread only.
void setPresenter (std::function<void (Request)> presenter);

} // namespace vsk::Dialogs
