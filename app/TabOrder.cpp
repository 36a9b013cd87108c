#include "TabOrder.h"

#include "LinkButton.h"

#include <algorithm>

namespace vsk
{

TabOrder::TabOrder (std::function<juce::Component*()> first)
    : firstControl (std::move (first))
{
}

bool TabOrder::isStop (const juce::Component& control)
{
    // What the theme marks (Theme::LookAndFeel): text and toggle buttons, our links, and text
    // fields by their outline. A plain juce::HyperlinkButton would wear nothing.
    return dynamic_cast<const juce::TextButton*> (&control) != nullptr
        || dynamic_cast<const juce::ToggleButton*> (&control) != nullptr
        || dynamic_cast<const LinkButton*> (&control) != nullptr
        || dynamic_cast<const juce::TextEditor*> (&control) != nullptr;
}

std::vector<juce::Component*> TabOrder::stopsOf (juce::Component& parent)
{
    // JUCE's keyboard order: visible, enabled components that want the focus, sorted by their
    // place part by part, without looking inside another keyboard focus container.
    auto all = juce::KeyboardFocusTraverser().getAllComponents (&parent);
    all.erase (std::remove_if (all.begin(), all.end(), [] (const juce::Component* c) { return ! isStop (*c); }),
               all.end());
    return all;
}

std::vector<juce::Component*> TabOrder::getAllComponents (juce::Component* parent)
{
    return parent != nullptr ? stopsOf (*parent) : std::vector<juce::Component*> {};
}

juce::Component* TabOrder::getDefaultComponent (juce::Component* parent)
{
    if (parent == nullptr)
        return nullptr;

    // The window's own choice counts only for a request that may end there.
    if (firstControl)
        if (auto* chosen = firstControl(); chosen != nullptr && parent->isParentOf (chosen))
            return chosen;

    const auto stops = stopsOf (*parent);
    return stops.empty() ? nullptr : stops.front();
}

juce::Component* TabOrder::getNextComponent (juce::Component* current)
{
    return step (current, true);
}

juce::Component* TabOrder::getPreviousComponent (juce::Component* current)
{
    return step (current, false);
}

juce::Component* TabOrder::step (juce::Component* current, bool forwards)
{
    if (current == nullptr)
        return nullptr;
    auto* container = current->findKeyboardFocusContainer();
    if (container == nullptr)
        return nullptr;
    const auto stops = stopsOf (*container);
    if (stops.empty())
        return nullptr;

    juce::Component* next = nullptr;
    const auto size = (int) stops.size();
    if (const auto found = std::find (stops.begin(), stops.end(), current); found != stops.end())
    {
        const auto index = (int) (found - stops.begin());
        next = stops[(size_t) ((index + (forwards ? 1 : size - 1)) % size)];
    }
    else
    {
        // Not a stop itself (a component that took the focus on a click, say): the first stop
        // after it in JUCE's order, else round to the first or the last.
        juce::KeyboardFocusTraverser plain;
        for (auto* c = current; next == nullptr;)
        {
            c = forwards ? plain.getNextComponent (c) : plain.getPreviousComponent (c);
            if (c == nullptr)
                next = forwards ? stops.front() : stops.back();
            else if (isStop (*c))
                next = c;
        }
    }

    bringIntoView (*next);
    return next;
}

int TabOrder::viewTopShowing (juce::Range<int> view, juce::Range<int> target)
{
    if (target.getLength() >= view.getLength() || target.getStart() < view.getStart())
        return target.getStart();
    if (target.getEnd() > view.getEnd())
        return target.getEnd() - view.getLength();
    return view.getStart();
}

void TabOrder::bringIntoView (juce::Component& control)
{
    for (auto* holder = control.getParentComponent(); holder != nullptr; holder = holder->getParentComponent())
    {
        auto* viewport = dynamic_cast<juce::Viewport*> (holder);
        if (viewport == nullptr)
            continue;
        auto* viewed = viewport->getViewedComponent();
        if (viewed == nullptr || ! viewed->isParentOf (&control))
            continue;

        // The item of the list the control lies in: the viewed component's child that holds it.
        auto* item = &control;
        while (item->getParentComponent() != viewed)
            item = item->getParentComponent();

        auto target = viewed->getLocalArea (&control, control.getLocalBounds());
        const auto view = viewport->getViewArea();
        if (item->getHeight() <= view.getHeight())
            target = target.getUnion (item->getBounds());

        const auto top = viewTopShowing (view.getVerticalRange(), target.getVerticalRange());
        if (top != view.getY())
            viewport->setViewPosition (view.getX(), top);
    }
}

} // namespace vsk
