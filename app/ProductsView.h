#pragma once

#include "AppContext.h"
#include "ProductListContent.h"
#include "ProductRow.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace vsk
{

class MainComponent;

namespace test
{
    struct ViewAccess;
}

// The "Products" page: one row per product the account owns, in the catalogue's order, under
// the title "Purchased Products". It follows every change of the catalogue and keeps the row
// of a product that is still listed, so a row never flickers or loses its picture when the
// list is refreshed. The rows start installs, updates and uninstalls through the main
// component.
class ProductsView : public juce::Component,
                     private juce::ChangeListener
{
public:
    ProductsView (AppContext& context, MainComponent& owner);
    ~ProductsView() override;

    // Makes the rows match the catalogue as it is now.
    void rebuild();

    void paint (juce::Graphics& g) override;
    void resized() override;

    static const juce::String emptyText;
    static constexpr int titleHeight = 28;

private:
    friend struct test::ViewAccess;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    AppContext& ctx;
    MainComponent& owner;
    juce::Label titleLabel;
    juce::Label emptyLabel;
    juce::Viewport viewport;
    juce::OwnedArray<ProductRow> rows;
    ProductListContent content { rows };

    JUCE_DECLARE_NON_COPYABLE (ProductsView)
};

} // namespace vsk
