#pragma once

#include "AppContext.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace vsk
{

class MainComponent;

namespace test
{
    struct ViewAccess;
}

// The "Downloads & Updates" page: one line on the manager's own version and its last update
// check, "Check for updates", and every installed product with a newer release, each with the
// version step, the start of its release notes and its own "Update" through the main
// component. It is rebuilt from scratch at every change of the catalogue or of the self-update
// state, so it never shows anything older than the last notification.
class UpdatesView : public juce::Component,
                    private juce::ChangeListener
{
public:
    UpdatesView (AppContext& context, MainComponent& owner);
    ~UpdatesView() override;

    // The self line and the list of updates, read afresh from the services.
    void rebuild();

    void paint (juce::Graphics& g) override;
    void resized() override;

    // What the self line says after the manager's name and version.
    static juce::String selfStateText (const SelfUpdate::State& state);

    // The newest published release notes of a product on one line, cut to maxNotesLength
    // characters; empty when the manifest publishes no version.
    static juce::String notesLine (const Manifest& manifest);

    static constexpr int maxNotesLength = 220;
    static constexpr int rowHeight = 88;
    static constexpr int partsPerRow = 4;

private:
    friend struct test::ViewAccess;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void checkForUpdates();
    void addPart (juce::Component* part);

    AppContext& ctx;
    MainComponent& owner;
    juce::Label titleLabel;
    juce::Label selfLabel;
    juce::Label emptyLabel;
    juce::TextButton checkButton { "Check for updates" };
    juce::Viewport viewport;
    juce::Component content;
    juce::OwnedArray<juce::Component> rowParts; // name, version, notes, "Update" per product

    JUCE_DECLARE_NON_COPYABLE (UpdatesView)
};

} // namespace vsk
