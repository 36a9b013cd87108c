#include "PaintTrace.h"

#include "Utf8.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#if JUCE_LINUX
 #include <fcntl.h>
 #include <unistd.h>
#endif

namespace vsk
{

namespace
{
const juce::File& traceFile()
{
    static const juce::File file = []
    {
        const auto path = Utf8::environmentValue ("VESK_PAINT_TRACE");
        return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
    }();
    return file;
}

juce::int64 microsSinceEpoch()
{
    return std::chrono::duration_cast<std::chrono::microseconds> (std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What the scheduler has counted for one thread so far, in microseconds: its time on a CPU, and
// its time ready to run without one. Linux only; elsewhere both stay 0.
class ThreadTimes
{
public:
    explicit ThreadTimes (int threadId)
    {
       #if JUCE_LINUX
        fd = ::open (("/proc/self/task/" + juce::String (threadId) + "/schedstat").toRawUTF8(), O_RDONLY | O_CLOEXEC);
       #else
        juce::ignoreUnused (threadId);
       #endif
    }

    ~ThreadTimes()
    {
       #if JUCE_LINUX
        if (fd >= 0)
            ::close (fd);
       #endif
    }

    // The figures now.
    std::pair<juce::int64, juce::int64> read() const
    {
       #if JUCE_LINUX
        char text[96] = {};
        unsigned long long onCpu = 0, waiting = 0;
        if (fd >= 0 && ::pread (fd, text, sizeof (text) - 1, 0) > 0 && std::sscanf (text, "%llu %llu", &onCpu, &waiting) == 2)
            return { (juce::int64) (onCpu / 1000), (juce::int64) (waiting / 1000) };
       #endif
        return { 0, 0 };
    }

    // The thread of this process with that name, or -1.
    static int threadNamed (const juce::String& name)
    {
       #if JUCE_LINUX
        // JUCE's own listing reads a name that is no valid UTF-8 past its end; these names are
        // the kernel's thread numbers. A thread's name is any bytes a library chose.
        for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
            if (Utf8::readFile (task.getChildFile ("comm")).trim() == name)
                return task.getFileName().getIntValue();
       #else
        juce::ignoreUnused (name);
       #endif
        return -1;
    }

private:
    int fd = -1;

    JUCE_DECLARE_NON_COPYABLE (ThreadTimes)
};

class StallWatch;
StallWatch* watch = nullptr; // made at the first moment, deleted by JUCE at shutdown

// JUCE's timer thread posts a tick only once the last one has been handled, so a message
// thread held up for 80 ms shows as one gap of 80 ms, whatever held it. What a loaded machine
// adds is taken off each gap, as far as the scheduler tells: the time the message thread was
// ready to run without a CPU, and the time the timer thread was (its tick came late), though
// never more of the latter than the message thread spent neither running nor waiting for a CPU.
class StallWatch : private juce::Timer,
                   public juce::DeletedAtShutdown
{
public:
    StallWatch()
    {
       #if JUCE_LINUX
        messageThread = std::make_unique<ThreadTimes> ((int) ::gettid());
       #endif
        stalls.reserve (1024);
        startTimer (1);
        last = Clock::now();
        lastMessageThread = messageThread != nullptr ? messageThread->read() : std::pair<juce::int64, juce::int64>();
    }

    ~StallWatch() override
    {
        stopTimer();
        watch = nullptr;
    }

    void endAfter (int ms)
    {
        if (endAt == Clock::time_point())
            endAt = Clock::now() + std::chrono::milliseconds (ms);
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Stall
    {
        juce::int64 endMicros, lengthMicros, wallMicros;
    };

    void timerCallback() override
    {
        const auto now = Clock::now();
        const auto gap = std::chrono::duration_cast<std::chrono::microseconds> (now - last).count();
        last = now;

        if (timerThread == nullptr && ! timerThreadLookedFor)
        {
            timerThreadLookedFor = true;
            if (const auto id = ThreadTimes::threadNamed ("JUCE Timer"); id > 0)
            {
                timerThread = std::make_unique<ThreadTimes> (id);
                lastTimerWaiting = timerThread->read().second;
            }
        }

        juce::int64 ran = 0, waited = 0, timerWaited = 0;
        if (messageThread != nullptr)
        {
            const auto times = messageThread->read();
            ran = times.first - lastMessageThread.first;
            waited = times.second - lastMessageThread.second;
            lastMessageThread = times;
        }
        if (timerThread != nullptr)
        {
            const auto timerWaiting = timerThread->read().second;
            timerWaited = timerWaiting - lastTimerWaiting;
            lastTimerWaiting = timerWaiting;
        }

        const auto neither = juce::jmax ((juce::int64) 0, gap - ran - waited);
        const auto worked = gap - waited - juce::jmin (timerWaited, neither);
        if (worked >= minimumGapMicros && stalls.size() < maxStalls)
            stalls.push_back ({ microsSinceEpoch(), worked, gap });

        if (endAt != Clock::time_point() && now >= endAt)
        {
            stopTimer();
            juce::String lines;
            for (const auto& stall : stalls)
                lines << "stall " << stall.endMicros << " " << stall.lengthMicros << " " << stall.wallMicros << "\n";
            lines << "watch-end " << microsSinceEpoch() << "\n";
            traceFile().appendText (lines, false, false, "\n");
            std::vector<Stall>().swap (stalls);
        }
    }

    static constexpr juce::int64 minimumGapMicros = PaintTrace::minimumStallMs * 1000;
    static constexpr size_t maxStalls = 100000;

    std::vector<Stall> stalls;
    Clock::time_point last, endAt;
    std::unique_ptr<ThreadTimes> messageThread, timerThread;
    std::pair<juce::int64, juce::int64> lastMessageThread;
    juce::int64 lastTimerWaiting = 0;
    bool timerThreadLookedFor = false;
};
} // namespace

bool PaintTrace::enabled()
{
    return traceFile() != juce::File();
}

void PaintTrace::once (const char* moment, int count)
{
    if (! enabled())
        return;
    JUCE_ASSERT_MESSAGE_THREAD;

    static bool watching = false;
    if (! std::exchange (watching, true))
        watch = new StallWatch();

    static std::set<juce::String> seen;
    const auto name = count < 0 ? juce::String (moment) : juce::String (moment) + " " + juce::String (count);
    if (! seen.insert (name).second)
        return;

    traceFile().appendText (name + " " + juce::String (microsSinceEpoch()) + "\n", false, false, "\n");
}

void PaintTrace::endWatchAfter (int ms)
{
    if (! enabled())
        return;
    JUCE_ASSERT_MESSAGE_THREAD;

    if (watch != nullptr)
        watch->endAfter (ms);
}

} // namespace vsk
