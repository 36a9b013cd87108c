#include "support/ThreadStartRefusal.h"

#include <atomic>
#include <cerrno>

#include <dlfcn.h>
#include <pthread.h>

namespace
{
    // Plain values: they must be usable from inside pthread_create before anything else.
    thread_local int startsToAllow = 0;
    thread_local int startsToRefuse = 0;
    std::atomic<int> refusedStarts { 0 };

    using Create = int (*) (pthread_t*, const pthread_attr_t*, void* (*) (void*), void*);

    Create systemCreate()
    {
        static const auto create = reinterpret_cast<Create> (::dlsym (RTLD_NEXT, "pthread_create"));
        return create;
    }
} // namespace

namespace vsk::test
{

void ThreadStartRefusal::arm (int allowed, int refused)
{
    startsToAllow = allowed;
    startsToRefuse = refused;
}

void ThreadStartRefusal::disarm()
{
    arm (0, 0);
}

int ThreadStartRefusal::refusals()
{
    return refusedStarts;
}

} // namespace vsk::test

// EAGAIN is what the system answers when it has no room for another thread; std::thread turns
// it into std::system_error.
extern "C" int pthread_create (pthread_t* thread, const pthread_attr_t* attributes, void* (*start) (void*),
                               void* argument)
{
    if (startsToAllow > 0)
        --startsToAllow;
    else if (startsToRefuse != 0)
    {
        if (startsToRefuse > 0)
            --startsToRefuse;
        ++refusedStarts;
        return EAGAIN;
    }
    return systemCreate() (thread, attributes, start, argument);
}
