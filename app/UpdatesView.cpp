#include "UpdatesView.h"

namespace vsk
{

UpdatesView::UpdatesView (AppContext&, MainComponent&)
{
}

UpdatesView::~UpdatesView() = default;

} // namespace vsk
