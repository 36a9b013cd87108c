#include "ProductsView.h"

#include "FocusKeeper.h"
#include "MainComponent.h"
#include "PaintTrace.h"
#include "Theme.h"

namespace vsk
{

const juce::String ProductsView::emptyText { "Your account has no products to show yet." };

ProductsView::ProductsView (AppContext& context, MainComponent& mainComponent)
    : ctx (context), owner (mainComponent)
{
    // Pictures are decoded on the catalogue's thread at the size the rows draw them, on what
    // the rows draw them on.
    ctx.catalog.setPictureBox (ProductRow::pictureBoxFor (Theme::displayScale()), ProductRow::pictureBackdrop());

    Theme::styleLabel (titleLabel, 16.0f, true, Theme::textWhite);
    titleLabel.setText ("Purchased Products", juce::dontSendNotification);

    Theme::styleLabel (emptyLabel, 14.0f, false, Theme::textDim);
    emptyLabel.setJustificationType (juce::Justification::centred);
    emptyLabel.setText (emptyText, juce::dontSendNotification);

    addAndMakeVisible (titleLabel);
    addChildComponent (emptyLabel);

    // An empty list has no height, so the empty text beneath the viewport shows through.
    viewport.setViewedComponent (&content, false);
    viewport.setScrollBarsShown (true, false);
    // It would take the keyboard focus and show no mark; Tab scrolls the list instead (TabOrder).
    viewport.setWantsKeyboardFocus (false);
    addAndMakeVisible (viewport);

    ctx.catalog.addChangeListener (this);
    rebuild();
}

ProductsView::~ProductsView()
{
    ctx.catalog.removeChangeListener (this);
}

void ProductsView::changeListenerCallback (juce::ChangeBroadcaster*)
{
    rebuild();
}

void ProductsView::rebuild()
{
    const auto entries = ctx.catalog.entryList();
    if (! entries->isEmpty())
        PaintTrace::once ("catalogue", entries->size()); // for the benchmark: the list arrives
    // During an operation every row is held, not only the one being worked on.
    const auto busy = ctx.installs.busyLicenseId().isNotEmpty();

    juce::OwnedArray<ProductRow> fresh;
    juce::Array<ProductRow*> joining; // new rows: they join the list once laid out
    for (const auto& entry : *entries)
    {
        ProductRow* row = nullptr;
        for (int i = 0; i < rows.size(); ++i)
        {
            if (rows.getUnchecked (i)->getEntry().license.licenseId == entry.license.licenseId)
            {
                row = rows.removeAndReturn (i);
                break;
            }
        }

        if (row != nullptr)
        {
            row->update (entry, busy);
        }
        else
        {
            auto* mainComponent = &owner;
            row = new ProductRow (
                entry,
                [mainComponent] (InstallManager::Operation op, const Catalog::Entry& chosen)
                { mainComponent->startOperation (op, chosen); },
                busy);
            joining.add (row);
        }
        fresh.add (row);
    }

    // What is left belongs to products no longer listed. A button of theirs that holds the
    // keyboard focus hands it to its nearest neighbour, not to the window's first control.
    FocusKeeper::Ticket focus;
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    for (auto* row : rows)
        if (row->isParentOf (focused))
            focus = FocusKeeper::hold (*focused, row);
    while (! rows.isEmpty())
        rows.removeLast();
    rows.swapWith (fresh);

    emptyLabel.setVisible (rows.isEmpty() && ! ctx.catalog.refreshing);
    resized();
    content.layOutEveryRow();

    // Laid out before they show: a component that shows asks the window system, at every change
    // of its bounds, whether its window is minimised. On X that is a round trip for the row and
    // for each of its children, which for a few hundred new rows held the window up for longer
    // than several frames.
    for (auto* row : joining)
        content.addAndMakeVisible (row);
    FocusKeeper::giveBack (focus);
}

void ProductsView::paint (juce::Graphics&)
{
    // Nothing to draw; the page's first frame is the signed-in window's, for the benchmark.
    PaintTrace::once ("products-page");
}

void ProductsView::resized()
{
    auto area = getLocalBounds();
    titleLabel.setBounds (area.removeFromTop (titleHeight));
    viewport.setBounds (area);
    emptyLabel.setBounds (area);

    // The height first: it decides whether the scroll bar shows, and so the width left.
    const auto height = ProductRow::rowHeight * rows.size();
    content.setSize (content.getWidth(), height);
    const auto width = viewport.getMaximumVisibleWidth();
    content.setSize (width, height);
}

} // namespace vsk
