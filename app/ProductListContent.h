#pragma once

#include "ProductRow.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace vsk
{

// What the products page's viewport scrolls: the rows, one under the other, on the page's
// background. It is opaque, so a scroll repaints neither the window's nor the main component's
// background beneath it, and it paints only what the cards leave uncovered.
//
// A change of width lays out only the rows in view; the others keep their old width until they
// come into view, by a scroll or by a taller viewport, which lays them out before they are
// painted. A list of 200 rows then resizes at the cost of the few that show.
class ProductListContent : public juce::Component
{
public:
    // The rows, in list order; the page owns them and makes them children of this component.
    explicit ProductListContent (const juce::OwnedArray<ProductRow>& rows);

    // Every row at its place, for when rows came, went or changed order.
    void layOutEveryRow();

    void paint (juce::Graphics& g) override;
    void resized() override;
    void moved() override;
    void parentSizeChanged() override;

private:
    juce::Rectangle<int> boundsOfRow (int index) const;
    void layOutRowsInView();

    const juce::OwnedArray<ProductRow>& rows;

    JUCE_DECLARE_NON_COPYABLE (ProductListContent)
};

} // namespace vsk
