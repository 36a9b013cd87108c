#pragma once

#include "AppContext.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace vsk
{

namespace test
{
    struct ViewAccess;
}

// The signed-in window's top strip: logo, title, who is signed in, and the "Refresh" and
// "Log out" buttons. The user lines follow every change of the sign-in session,
// also while the bar is hidden. The buttons only run the callbacks the main component sets;
// the bar itself starts nothing.
class HeaderBar : public juce::Component,
                  private juce::ChangeListener
{
public:
    explicit HeaderBar (AppContext& context);
    ~HeaderBar() override;

    std::function<void()> onRefresh;
    std::function<void()> onLogout;

    // A catalogue refresh is under way: "Refreshing..." and no second one.
    void setBusy (bool isBusy);

    // "Refresh", for the window to keep the keyboard focus while the refresh it started runs.
    juce::Component& refreshControl() { return refreshButton; }

    void paint (juce::Graphics& g) override;
    void resized() override;

    static constexpr int logoHeight = 40;

private:
    friend struct test::ViewAccess;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    AppContext& ctx;
    juce::Image logo;
    juce::Label titleLabel;
    juce::Label userNameLabel;
    juce::Label userEmailLabel;
    juce::TextButton refreshButton { "Refresh" };
    juce::TextButton logoutButton { "Log out" };

    JUCE_DECLARE_NON_COPYABLE (HeaderBar)
};

} // namespace vsk
