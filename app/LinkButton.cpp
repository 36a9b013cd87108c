#include "LinkButton.h"

#include "DesktopOpener.h"

namespace vsk
{

void LinkButton::clicked()
{
    DesktopOpener::openUrl (getURL());
}

} // namespace vsk
