#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>
#include <utility>
#include <vector>

namespace vsk
{

namespace test
{
    struct ViewAccess;
}

// Keeps the keyboard focus in its window while the control that holds it is disabled or hidden
// by the work it started: a refresh, a sign-in, a check, an install behind the progress overlay
// and its outcome box. JUCE drops the focus of a control that is disabled, and a window where
// nothing holds the focus ignores Tab, so without this a keyboard user would be stuck until a
// click.
//
// While the work runs the focus rests here, on a component that draws nothing and is no Tab
// stop, and the waiting control still wears its focus mark; Tab and Shift+Tab go on from the
// control's place. When the work ends the focus goes back to the control, or, when that is gone,
// hidden or still disabled, to the first control of its group (a product's row) that can take
// it, or else to its nearest neighbour in the Tab order as it was when the work began, the
// following one first: one in the same part of the window (its page, the header, the banner)
// when one is left there, else any. A focus that the person moved to another control meanwhile
// stays where they put it. A window in the background is never pulled to the front for this:
// its focus waits here until the window is active again.
//
// One lives in each window that wants it, as a child of the window's root (the keyboard focus
// container whose stops it walks); the controls' owners reach it through hold and giveBack.
// Message thread only.
class FocusKeeper : public juce::Component,
                    private juce::Timer
{
public:
    // One hold, for its giveBack. An empty ticket (no keeper in the window, or the control did
    // not hold the focus) stands for nothing.
    struct Ticket
    {
        juce::Component::SafePointer<FocusKeeper> keeper;
        int number = 0;
    };

    FocusKeeper();
    ~FocusKeeper() override;

    // The keeper of the window the control lies in; null when it has none.
    static FocusKeeper* of (const juce::Component& control);

    // Call right before `control` is disabled or hidden for work that it starts. When it holds
    // the keyboard focus, the focus waits here from now until giveBack; otherwise nothing
    // happens. `group` (may be null) is the part of the window the control belongs to.
    static Ticket hold (juce::Component& control, juce::Component* group = nullptr);

    // The work of that hold has ended: see above. A ticket that is empty, or whose hold a later
    // one replaced, does nothing.
    static void giveBack (const Ticket& ticket);

    // Whether the focus rests here for this control now: it wears the focus mark meanwhile.
    static bool isHoldingFor (const juce::Component& control);

    // The control the open hold is for, while it lives; null when none is open.
    juce::Component* waitingControl() const;

    // Whether a hold is open: the window's default focus is then this keeper.
    bool isWaiting() const { return place.has_value(); }

    // Where the focus would go back to now (see above); null when nothing there can take it.
    juce::Component* returnTarget() const;

    // For a window that has just taken the keyboard focus itself: gives it back to the control
    // this keeper handed it to last, if that can still take it, and says whether it did. JUCE 7
    // on X, reading its window's return late, hands the focus to the window over a control that
    // took it meanwhile. Once only.
    bool retakeHandedFocus();

    bool keyPressed (const juce::KeyPress& key) override;
    void focusGained (FocusChangeType cause) override;
    void focusLost (FocusChangeType cause) override;

    // How often, and for how long after a hold ended in the background, the keeper looks for
    // its window's return itself (see timerCallback).
    static constexpr int lookIntervalMs = 100;
    static constexpr int lookForMs = 10000;

private:
    friend struct test::ViewAccess;

    // A control as the Tab order listed it: by pointer while it lives, else by its component
    // id (a page that rebuilds its buttons gives the new one the old one's id).
    struct Entry
    {
        juce::Component::SafePointer<juce::Component> control;
        juce::String id;
        const juce::Component* part = nullptr; // the root's child it lay in; compared, never used
    };

    struct Place
    {
        int number = 0;
        Entry control;
        juce::Component::SafePointer<juce::Component> group;
        std::vector<Entry> order; // the window's stops when the hold began
        int index = -1;           // the control's place in order; -1 when not listed
        bool ended = false;       // the work ended while the window was in the background
        juce::uint32 endedAt = 0; // when, by the millisecond counter
    };

    // Opens a hold for the control, the window's stops as they are now, without moving the focus.
    Ticket open (juce::Component& control, juce::Component* group);
    bool windowIsActive() const;
    bool canTake (const juce::Component* control) const;
    juce::Component* resolve (const Entry& entry) const;
    const Entry& entryAt (int offset) const; // round the order from the control's place
    const juce::Component* partOf (const juce::Component& control) const;
    juce::Component* neighbour (int direction) const;
    void handOn();
    void timerCallback() override;
    void close();
    void repaintHeldControl();

    std::optional<Place> place;
    juce::Component::SafePointer<juce::Component> handedTo; // where the last hold's focus went
    int holds = 0;

    JUCE_DECLARE_NON_COPYABLE (FocusKeeper)
};

} // namespace vsk
