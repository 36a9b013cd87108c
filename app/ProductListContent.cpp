#include "ProductListContent.h"

#include "PaintTrace.h"
#include "Theme.h"

namespace vsk
{

ProductListContent::ProductListContent (const juce::OwnedArray<ProductRow>& listRows)
    : rows (listRows)
{
    setOpaque (true);
}

juce::Rectangle<int> ProductListContent::boundsOfRow (int index) const
{
    return { 0, ProductRow::rowHeight * index, getWidth(), ProductRow::rowHeight };
}

void ProductListContent::layOutEveryRow()
{
    for (int i = 0; i < rows.size(); ++i)
        rows.getUnchecked (i)->setBounds (boundsOfRow (i));
}

void ProductListContent::layOutRowsInView()
{
    // The part of this component its viewport shows; all of it when it stands alone.
    auto view = getLocalBounds();
    if (auto* holder = getParentComponent())
        view = view.getIntersection (getLocalArea (holder, holder->getLocalBounds()));
    if (view.isEmpty())
        return;

    const auto first = juce::jmax (0, view.getY() / ProductRow::rowHeight);
    const auto last = juce::jmin (rows.size() - 1, (view.getBottom() - 1) / ProductRow::rowHeight);
    for (int i = first; i <= last; ++i)
        rows.getUnchecked (i)->setBounds (boundsOfRow (i));
}

void ProductListContent::resized()
{
    layOutRowsInView();
}

void ProductListContent::moved()
{
    // The viewport scrolls by moving this component: rows coming into view are laid out here,
    // before the repaint that shows them.
    layOutRowsInView();
}

void ProductListContent::parentSizeChanged()
{
    // The viewport's visible area grew or shrank around us: a taller one shows rows that a
    // change of width left out of view, with no move or resize of our own to lay them out.
    layOutRowsInView();
}

void ProductListContent::paint (juce::Graphics& g)
{
    const auto clip = g.getClipBounds();
    for (auto* row : rows)
        if (row->getBounds().intersects (clip))
            for (const auto& solid : row->solidArea())
                g.excludeClipRegion (solid + row->getPosition());
    g.fillAll (Theme::background);

    if (PaintTrace::enabled() && ! rows.isEmpty())
    {
        PaintTrace::once ("products", rows.size());
        // What a sign-in still does after its list is first painted falls inside the watch.
        PaintTrace::endWatchAfter (1500);
    }
}

} // namespace vsk
