#include "ProductsView.h"

namespace vsk
{

ProductsView::ProductsView (AppContext&, MainComponent&)
{
}

ProductsView::~ProductsView() = default;

} // namespace vsk
