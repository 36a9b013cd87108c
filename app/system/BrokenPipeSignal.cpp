#include "BrokenPipeSignal.h"

#include <csignal>

#include <pthread.h>

namespace vsk
{

namespace
{
    // Runs in a child between fork and exec, where only async-signal-safe calls may be made.
    void defaultInChild()
    {
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset (&standard.sa_mask);
        ::sigaction (SIGPIPE, &standard, nullptr);
    }
} // namespace

bool BrokenPipeSignal::ignore()
{
    static const bool childrenGetTheDefault = ::pthread_atfork (nullptr, nullptr, defaultInChild) == 0;

    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    sigemptyset (&ignored.sa_mask);
    return childrenGetTheDefault && ::sigaction (SIGPIPE, &ignored, nullptr) == 0;
}

} // namespace vsk
