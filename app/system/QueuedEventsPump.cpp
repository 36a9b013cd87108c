// The X headers come only through JUCE's own wrapper here: its loader holds the functions of
// the libX11 that JUCE opened at run time.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "QueuedEventsPump.h"

#if JUCE_LINUX
 // LinuxEventLoopInternal lives in an internal header that JUCE 7.0.6 renamed (this was written
 // against 7.0.5). Any other layout stops the build here, not at some later unknown name.
 #if __has_include(<juce_events/native/juce_EventLoopInternal_linux.h>)
  #include <juce_events/native/juce_EventLoopInternal_linux.h>
 #elif __has_include(<juce_events/native/juce_linux_EventLoopInternal.h>)
  #include <juce_events/native/juce_linux_EventLoopInternal.h>
 #else
  #error "QueuedEventsPump: this JUCE has no header declaring LinuxEventLoopInternal (juce_events/native/juce_EventLoopInternal_linux.h in 7.0.6 and later)"
 #endif

 #include "FileDescriptor.h"

 #include <atomic>
 #include <cstdint>

 #include <dlfcn.h>
 #include <sys/eventfd.h>
 #include <unistd.h>
#endif

namespace vsk
{

#if JUCE_LINUX

namespace
{
    using AfterFunction = int (*) (::Display*);
    using SetAfterFunction = AfterFunction (*) (::Display*, AfterFunction);

    std::atomic<int> wakeFd { -1 };
    std::atomic<AfterFunction> previousAfterFunction { nullptr };

    // Xlib calls it after each request that it completes with the display unlocked, round
    // trips included (XSync alone runs none: the next request that does, at the latest the
    // tooltip's next pointer query, finds what XSync read).
    int afterRequest (::Display* display)
    {
        if (const int fd = wakeFd.load(); fd >= 0
            && juce::X11Symbols::getInstance()->xEventsQueued (display, QueuedAlready) > 0)
        {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write (fd, &one, sizeof (one));
        }

        if (auto previous = previousAfterFunction.load())
            return previous (display);
        return 0;
    }

    // From the libX11 that JUCE opened, never a second copy; JUCE's loader does not carry it.
    SetAfterFunction findSetAfterFunction()
    {
        auto* library = ::dlopen ("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
        if (library == nullptr)
            return nullptr;

        auto* symbol = ::dlsym (library, "XSetAfterFunction");
        ::dlclose (library); // drops only the reference taken here: JUCE keeps the library open
        return reinterpret_cast<SetAfterFunction> (symbol);
    }
} // namespace

struct QueuedEventsPump::Hook
{
    ::Display* display;
    SetAfterFunction setAfterFunction;
    FileDescriptor wake;

    Hook (::Display* d, SetAfterFunction set, FileDescriptor event)
        : display (d), setAfterFunction (set), wake (std::move (event))
    {
        const auto connection = juce::X11Symbols::getInstance()->xConnectionNumber (display);
        juce::LinuxEventLoop::registerFdCallback (wake.get(), [connection] (int fd)
        {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto drained = ::read (fd, &count, sizeof (count));
            // JUCE's own reader: it handles every queued event, then returns.
            juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (connection);
        });
        wakeFd = wake.get();
        previousAfterFunction = setAfterFunction (display, afterRequest);
    }

    ~Hook()
    {
        setAfterFunction (display, previousAfterFunction.exchange (nullptr));
        wakeFd = -1;
        juce::LinuxEventLoop::unregisterFdCallback (wake.get());
    }
};

QueuedEventsPump::QueuedEventsPump()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    if (windowSystem == nullptr || windowSystem->getDisplay() == nullptr || wakeFd.load() >= 0)
        return;

    auto* setAfterFunction = findSetAfterFunction();
    FileDescriptor event (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (setAfterFunction != nullptr && event.isValid())
        hook = std::make_unique<Hook> (windowSystem->getDisplay(), setAfterFunction, std::move (event));
}

QueuedEventsPump::~QueuedEventsPump() = default;

#else

struct QueuedEventsPump::Hook {};
QueuedEventsPump::QueuedEventsPump() {}
QueuedEventsPump::~QueuedEventsPump() = default;

#endif

} // namespace vsk
