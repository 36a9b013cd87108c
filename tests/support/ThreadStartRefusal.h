#pragma once

namespace vsk::test
{

// Makes the starting of threads fail, as it does once the system's limit of threads or memory
// is reached, so that code which starts helper threads can be tested on that path. It stands in
// for pthread_create in the test binary (std::thread and juce::Thread both start threads through
// it) and refuses only starts asked for by a thread that armed it, so the servers and pools of
// the rest of the test start theirs as usual. The program itself contains none of this.
class ThreadStartRefusal
{
public:
    static constexpr int everyStart = -1;

    // On the calling thread: let `allowed` further starts through, then refuse `refused` of them
    // (everyStart: all), then let them through again.
    static void arm (int allowed, int refused);
    static void disarm();

    // How many starts have been refused so far, on any thread.
    static int refusals();
};

} // namespace vsk::test
