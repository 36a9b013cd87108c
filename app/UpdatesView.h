#pragma once

#include "AppContext.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace vsk
{

class MainComponent;

// The "Downloads & Updates" page: the manager's own version and the products with a newer
// release, each with its own "Update" through the main component.
class UpdatesView : public juce::Component
{
public:
    UpdatesView (AppContext& context, MainComponent& owner);
    ~UpdatesView() override;

private:
    JUCE_DECLARE_NON_COPYABLE (UpdatesView)
};

} // namespace vsk
