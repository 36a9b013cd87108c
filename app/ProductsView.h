#pragma once

#include "AppContext.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace vsk
{

class MainComponent;

// The "Products" page: one row per product the account owns. Its rows start installs,
// updates and uninstalls through the main component.
class ProductsView : public juce::Component
{
public:
    ProductsView (AppContext& context, MainComponent& owner);
    ~ProductsView() override;

private:
    JUCE_DECLARE_NON_COPYABLE (ProductsView)
};

} // namespace vsk
