#pragma once

#include "InstallManager.h"

namespace vsk::test
{

// Holding the worker's guard keeps a started operation from taking its first step, so a test
// can act (cancel, say) at a moment of its choosing.
struct InstallManagerTestAccess
{
    static WorkerGuard& guard (InstallManager& manager) { return *manager.guard; }
};

} // namespace vsk::test
