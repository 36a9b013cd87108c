/*
 * Runs a loopback HTTP server that binds a port chosen by the kernel and starts an acceptor
 * thread. The acceptor gives each accepted connection a worker thread, which reads one full
 * request and then plays out the chosen behaviour. Every wait (for a connection, for readable
 * data, for room to send, or the idle loop of neverAnswers) wakes each sliceMs to look at the
 * shared stopping flag. That is what lets the destructor end all threads by setting the flag and
 * joining them. requestCount and connectionCount are atomics that the worker and acceptor threads
 * raise and the test reads.
 */
#include "support/HostileServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vsk::test
{

namespace
{
    // How long a wait on a socket lasts before the stop flag is looked at again.
    constexpr int sliceMs = 20;
}

HostileServer::HostileServer (Behaviour chosen)
    : behaviour (chosen)
{
    // The body is built once, before any thread starts, so workers only ever read it.
    if (behaviour == Behaviour::hugeJson)
    {
        hugeBody.reserve (hugeJsonSize);
        hugeBody = "{\"products\": [";
        // Each item adds 34 bytes, so the loop leaves fewer than 40 bytes: a last append takes the
        // size to at most hugeJsonSize minus 7. The 7-byte closer then still fits, and the space
        // padding brings the size to exactly 20,000,000 bytes. Trailing whitespace keeps the JSON
        // valid.
        while (hugeBody.size() + 40 < hugeJsonSize)
            hugeBody += "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\", ";
        hugeBody += "\"end\"]}";
        hugeBody.append (hugeJsonSize - hugeBody.size(), ' ');
    }

    listener = socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // The port stays zero from the value-initialisation, so bind takes any free port, and
    // getsockname reads the chosen one back.
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);
    const bool listening = bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0
                           && listen (listener, 16) == 0
                           && getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length) == 0;
    jassert (listening);
    // On failure the port is 0, so where jassert does nothing, origin() names a port no request
    // reaches.
    port = listening ? ntohs (address.sin_port) : 0;
    acceptor = std::thread ([this] { accept(); });
}

HostileServer::~HostileServer()
{
    // Setting the flag first lets the acceptor's poll loop end within one slice. Joining the
    // acceptor before the workers means the vector no longer grows while it is walked.
    stopping = true;
    acceptor.join();
    for (auto& worker : workers)
        worker.join();
    // The listener is closed only after no thread can poll or accept on it.
    close (listener);
}

juce::String HostileServer::origin() const
{
    return "http://127.0.0.1:" + juce::String (port);
}

void HostileServer::accept()
{
    while (! stopping)
    {
        pollfd waiting { listener, POLLIN, 0 };
        // A timeout or a poll error both loop back to check the stop flag.
        if (poll (&waiting, 1, sliceMs) <= 0)
            continue;
        const int connection = ::accept (listener, nullptr, nullptr);
        if (connection < 0)
            continue;
        // Counted at accept, before any request is read, so connections() includes connections
        // that never send one.
        ++connectionCount;
        const std::lock_guard<std::mutex> hold (lock);
        workers.emplace_back ([this, connection]
        {
            // The worker closes its own socket once serve returns, whatever the behaviour did.
            serve (connection);
            close (connection);
        });
    }
}

// pending keeps bytes across calls, so a second request that arrived with the first is not lost. A
// request is complete once the blank line and Content-Length body bytes are in; without that
// header the body counts as zero. It returns false on stop, peer close or recv error.
bool HostileServer::readRequest (int connection, std::string& pending)
{
    char buffer[4096];
    for (;;)
    {
        if (const auto end = pending.find ("\r\n\r\n"); end != std::string::npos)
        {
            size_t bodySize = 0;
            const auto head = juce::String (pending.substr (0, end));
            for (const auto& line : juce::StringArray::fromLines (head))
                if (line.startsWithIgnoreCase ("Content-Length:"))
                    bodySize = (size_t) line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
            // For example, a head ending at index 100 with Content-Length 5 needs 109 bytes; only
            // those are erased, and any following request's bytes stay.
            if (pending.size() >= end + 4 + bodySize)
            {
                pending.erase (0, end + 4 + bodySize);
                ++requestCount;
                return true;
            }
        }

        if (stopping)
            return false;
        pollfd readable { connection, POLLIN, 0 };
        if (poll (&readable, 1, sliceMs) <= 0)
            continue;
        const auto got = recv (connection, buffer, sizeof (buffer), 0);
        if (got <= 0)
            return false;
        pending.append (buffer, (size_t) got);
    }
}

// Polls for writability in slices and sends without blocking, so a client that stops reading
// cannot hold the thread past the stop check. MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE.
bool HostileServer::sendAll (int connection, const char* data, size_t size)
{
    while (size > 0)
    {
        if (stopping)
            return false;
        pollfd writable { connection, POLLOUT, 0 };
        if (poll (&writable, 1, sliceMs) <= 0)
            continue;
        const auto sent = send (connection, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= (size_t) sent;
    }
    return true;
}

void HostileServer::serve (int connection)
{
    std::string pending;
    // Every behaviour first waits for one complete request; a connection closed before that is
    // counted but never answered.
    if (! readRequest (connection, pending))
        return;

    switch (behaviour)
    {
        case Behaviour::keepsAlive:
        {
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
            do
            {
                if (! sendAll (connection, answer.data(), answer.size()))
                    return;
            } while (readRequest (connection, pending));
            return;
        }

        case Behaviour::closesKept:
        {
            // The close of an idle connection crossing the client's next request on it.
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
            // The second request is read and counted; returning then makes the worker close
            // without answering it.
            if (sendAll (connection, answer.data(), answer.size()))
                readRequest (connection, pending);
            return;
        }

        case Behaviour::closesQuiet:
        {
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
            for (;;)
            {
                if (! sendAll (connection, answer.data(), answer.size()))
                    return;
                // The silence is timed from the end of the answer to a complete next request. If
                // that took 5000 ms or more, the request is counted and the connection closed
                // unanswered.
                const auto answeredAt = std::chrono::steady_clock::now();
                if (! readRequest (connection, pending)
                    || std::chrono::steady_clock::now() - answeredAt >= std::chrono::milliseconds (quietCloseMs))
                    return;
            }
        }

        case Behaviour::dripFeed:
        {
            // The length matches "[" plus 999,999 spaces. At 4 ms a byte, the whole answer takes
            // over 4000 s, so no test sees its end.
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n[";
            answer.append (1000000 - 1, ' ');
            for (const char c : answer)
            {
                if (! sendAll (connection, &c, 1))
                    return;
                std::this_thread::sleep_for (std::chrono::milliseconds (4));
            }
            return;
        }

        case Behaviour::neverAnswers:
            // Holds the connection open and silent until the destructor sets the flag.
            while (! stopping)
                std::this_thread::sleep_for (std::chrono::milliseconds (sliceMs));
            return;

        case Behaviour::endlessBody:
        {
            // Without a length, the body ends only at close, and the loop stops only when a send
            // fails or the server stops.
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
            const std::string block (65536, 'x');
            if (! sendAll (connection, head.data(), head.size()))
                return;
            while (sendAll (connection, block.data(), block.size()))
            {
            }
            return;
        }

        case Behaviour::overlongBody:
        {
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                                 + std::to_string (announcedLength) + "\r\n\r\n";
            // 1000 bytes are announced, but 8,388,608 follow in the same sendAll.
            answer.append (8 * 1024 * 1024, 'x');
            sendAll (connection, answer.data(), answer.size());
            return;
        }

        case Behaviour::hugeJson:
        {
            // The announced length is exactly hugeBody's size.
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                     + std::to_string (hugeBody.size()) + "\r\n\r\n";
            if (sendAll (connection, head.data(), head.size()))
                sendAll (connection, hugeBody.data(), hugeBody.size());
            return;
        }
    }
}

} // namespace vsk::test
