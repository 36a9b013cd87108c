#include "FocusKeeper.h"

#include "MessageThread.h"
#include "TabOrder.h"

#include <algorithm>

namespace vsk
{

namespace
{
    // Whether the control is one of the stops Tab walks in root: the progress overlay's "Cancel"
    // and a box's buttons are not, since they lie in focus containers or windows of their own.
    bool isStopOf (juce::Component& root, const juce::Component* control)
    {
        const auto stops = TabOrder::stopsOf (root);
        return control != nullptr && std::find (stops.begin(), stops.end(), control) != stops.end();
    }
} // namespace

FocusKeeper::FocusKeeper()
{
    // Shown only while a hold is open: a hidden component can take no focus, and JUCE hands a
    // window that becomes active back to whatever held its focus last, this one included.
    setVisible (false);
    setWantsKeyboardFocus (true);
    setInterceptsMouseClicks (false, false);
}

FocusKeeper::~FocusKeeper() = default;

FocusKeeper* FocusKeeper::of (const juce::Component& control)
{
    for (auto* holder = control.getParentComponent(); holder != nullptr; holder = holder->getParentComponent())
        for (auto* child : holder->getChildren())
            if (auto* keeper = dynamic_cast<FocusKeeper*> (child))
                return keeper;
    return nullptr;
}

FocusKeeper::Ticket FocusKeeper::hold (juce::Component& control, juce::Component* group)
{
    VSK_ASSERT_MESSAGE_THREAD;
    auto* keeper = of (control);
    if (keeper == nullptr || keeper->getParentComponent() == nullptr || ! control.hasKeyboardFocus (true))
        return {};

    const auto ticket = keeper->open (control, group);
    keeper->grabKeyboardFocus();
    return ticket;
}

FocusKeeper::Ticket FocusKeeper::open (juce::Component& control, juce::Component* group)
{
    Place held;
    held.number = ++holds;
    held.control = { &control, control.getComponentID(), partOf (control) };
    held.group = group;
    for (auto* stop : TabOrder::stopsOf (*getParentComponent()))
    {
        if (stop == &control)
            held.index = (int) held.order.size();
        held.order.push_back ({ stop, stop->getComponentID(), partOf (*stop) });
    }
    place = std::move (held);
    handedTo = nullptr;
    setVisible (true);
    return { this, place->number };
}

void FocusKeeper::giveBack (const Ticket& ticket)
{
    VSK_ASSERT_MESSAGE_THREAD;
    auto* keeper = ticket.keeper.getComponent();
    if (keeper == nullptr || ! keeper->place || keeper->place->number != ticket.number)
        return;

    // Another control took the focus meanwhile, without passing here: it stays there.
    auto* focused = getCurrentlyFocusedComponent();
    auto* root = keeper->getParentComponent();
    if (root != nullptr && isStopOf (*root, focused))
    {
        keeper->close();
        return;
    }

    // The window is not the active one (a box of ours has just closed, or the person turned to
    // another application), or a box still covers it: the focus moves on once the window is
    // active again and hands it back here (focusGained). Taking it now would bring a window in
    // the background to the front; and JUCE, seeing its window become active, would give the
    // focus to the window itself, over any control that took it meanwhile.
    if (! keeper->windowIsActive() || keeper->isCurrentlyBlockedByAnotherModalComponent())
    {
        keeper->place->ended = true;
        keeper->place->endedAt = juce::Time::getMillisecondCounter();
        keeper->startTimer (lookIntervalMs);
        return;
    }
    keeper->handOn();
}

void FocusKeeper::timerCallback()
{
    // JUCE 7 on X decides whether its window came back by comparing each focus event with the
    // focus as it is when it reads the event. A box answered at once, on a loaded machine, can
    // leave it believing its window never lost the focus: it then ignores the window's return,
    // and nothing inside holds the focus. Seen from here: the window is active, and neither
    // this keeper nor anything else of it has the focus.
    if (! place || ! place->ended)
    {
        stopTimer();
        return;
    }
    auto* focused = getCurrentlyFocusedComponent();
    if (windowIsActive() && ! isCurrentlyBlockedByAnotherModalComponent() && (focused == nullptr || focused == this))
    {
        stopTimer();
        handOn();
        return;
    }
    // Longer than any window manager takes to hand the focus back after a box: the window is in
    // the background, and its return will come as a focus event.
    if (juce::Time::getMillisecondCounter() - place->endedAt > (juce::uint32) lookForMs)
        stopTimer();
}

bool FocusKeeper::isHoldingFor (const juce::Component& control)
{
    auto* keeper = dynamic_cast<FocusKeeper*> (getCurrentlyFocusedComponent());
    return keeper != nullptr && keeper->waitingControl() == &control;
}

juce::Component* FocusKeeper::waitingControl() const
{
    return place ? place->control.control.getComponent() : nullptr;
}

bool FocusKeeper::windowIsActive() const
{
    // Asked of the window's root: the keeper itself is hidden between holds.
    const auto* root = getParentComponent();
    const auto* peer = root != nullptr ? root->getPeer() : nullptr;
    return root != nullptr && root->isShowing() && peer != nullptr && peer->isFocused();
}

bool FocusKeeper::canTake (const juce::Component* control) const
{
    auto* root = getParentComponent();
    if (control == nullptr || root == nullptr || ! root->isParentOf (control) || ! TabOrder::isStop (*control)
        || ! control->isEnabled() || ! control->getWantsKeyboardFocus())
        return false;
    // Visible all the way up: a row scrolled out of view counts, a hidden page does not.
    for (auto* c = control; c != root; c = c->getParentComponent())
        if (! c->isVisible())
            return false;
    return true;
}

juce::Component* FocusKeeper::resolve (const Entry& entry) const
{
    if (auto* control = entry.control.getComponent())
        return canTake (control) ? control : nullptr;
    if (entry.id.isEmpty())
        return nullptr;
    if (auto* root = getParentComponent())
        for (auto* stop : TabOrder::stopsOf (*root))
            if (stop->getComponentID() == entry.id && canTake (stop))
                return stop;
    return nullptr;
}

juce::Component* FocusKeeper::returnTarget() const
{
    if (! place)
        return nullptr;
    if (auto* control = resolve (place->control))
        return control;
    if (auto* group = place->group.getComponent())
        for (auto* stop : TabOrder::stopsOf (*group))
            if (canTake (stop))
                return stop;

    // Nearest first, round the order as Tab goes; at the same distance the following one. One of
    // the control's own part first: after the last update of a page, its "Check for updates"
    // rather than the banner's "Update now" beyond it.
    const auto size = (int) place->order.size();
    if (place->index >= 0)
        for (const auto samePart : { true, false })
            for (int distance = 1; distance < size; ++distance)
                for (const auto direction : { 1, -1 })
                {
                    const auto& entry = entryAt (direction * distance);
                    if (samePart && entry.part != place->control.part)
                        continue;
                    if (auto* control = resolve (entry))
                        return control;
                }
    return nullptr;
}

const FocusKeeper::Entry& FocusKeeper::entryAt (int offset) const
{
    const auto size = (int) place->order.size();
    return place->order[(size_t) (((place->index + offset) % size + size) % size)];
}

const juce::Component* FocusKeeper::partOf (const juce::Component& control) const
{
    auto* root = getParentComponent();
    const juce::Component* part = &control;
    while (part != nullptr && part->getParentComponent() != root)
        part = part->getParentComponent();
    return part;
}

juce::Component* FocusKeeper::neighbour (int direction) const
{
    const auto size = (int) place->order.size();
    if (place->index >= 0)
        for (int distance = 1; distance < size; ++distance)
            if (auto* control = resolve (entryAt (direction * distance)))
                return control;

    auto* root = getParentComponent();
    const auto stops = root != nullptr ? TabOrder::stopsOf (*root) : std::vector<juce::Component*> {};
    if (stops.empty())
        return nullptr;
    return direction > 0 ? stops.front() : stops.back();
}

void FocusKeeper::handOn()
{
    auto* target = returnTarget();
    repaintHeldControl();
    auto held = std::move (place);
    place.reset();
    stopTimer();

    // Nothing of the place is left: the window's own first choice.
    auto* root = getParentComponent();
    if (target == nullptr && root != nullptr)
        if (auto traverser = root->createKeyboardFocusTraverser())
            target = traverser->getDefaultComponent (root);

    const juce::Component::SafePointer<FocusKeeper> self (this);
    if (target != nullptr && target != this)
    {
        TabOrder::bringIntoView (*target);
        target->grabKeyboardFocus();
    }
    if (self == nullptr)
        return;
    if (target != nullptr && target != this && target->hasKeyboardFocus (true))
    {
        handedTo = target;
        setVisible (false);
        return;
    }

    // The window could not take the focus after all: the hold stays open until the window is
    // active again and hands its focus here.
    place = std::move (held);
    place->ended = true;
    place->endedAt = juce::Time::getMillisecondCounter();
    startTimer (lookIntervalMs);
}

bool FocusKeeper::retakeHandedFocus()
{
    auto* control = handedTo.getComponent();
    handedTo = nullptr;
    if (! canTake (control) || ! windowIsActive())
        return false;
    TabOrder::bringIntoView (*control);
    control->grabKeyboardFocus();
    return control->hasKeyboardFocus (false);
}

void FocusKeeper::close()
{
    repaintHeldControl();
    handedTo = nullptr;
    place.reset();
    stopTimer();
    setVisible (false);
}

void FocusKeeper::repaintHeldControl()
{
    if (auto* control = waitingControl())
        control->repaint();
}

bool FocusKeeper::keyPressed (const juce::KeyPress& key)
{
    if (! key.isKeyCode (juce::KeyPress::tabKey) || ! place)
        return false;

    // From the waiting control's place, as if it still held the focus.
    if (auto* next = neighbour (key.getModifiers().isShiftDown() ? -1 : 1))
    {
        TabOrder::bringIntoView (*next);
        next->grabKeyboardFocus();
    }
    return true;
}

void FocusKeeper::focusGained (FocusChangeType)
{
    repaintHeldControl();
    if (! place || ! place->ended)
        return;

    // The window is active again after the work ended: the focus moves on, once JUCE has
    // finished handing it here.
    const juce::Component::SafePointer<FocusKeeper> self (this);
    juce::MessageManager::callAsync ([self]
    {
        if (self != nullptr && self->place && self->hasKeyboardFocus (false))
            self->handOn();
    });
}

void FocusKeeper::focusLost (FocusChangeType)
{
    repaintHeldControl();

    // Another control of the window took the focus (Tab, a click): the person has moved on. The
    // focus going nowhere (the window in the background, a box of ours) or to the progress
    // overlay leaves the hold open.
    auto* now = getCurrentlyFocusedComponent();
    auto* root = getParentComponent();
    if (place && root != nullptr && isStopOf (*root, now))
        close();
}

} // namespace vsk
