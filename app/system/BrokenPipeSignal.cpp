#include "BrokenPipeSignal.h"

#include <csignal>

namespace vsk
{

bool BrokenPipeSignal::ignore()
{
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset (&ignored.sa_mask);
    return ::sigaction (SIGPIPE, &ignored, nullptr) == 0;
}

} // namespace vsk
