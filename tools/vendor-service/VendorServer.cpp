#include "VendorServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vsk
{

namespace
{
    constexpr size_t receiveChunk = 16 * 1024;
    const char* const headEndMark = "\r\n\r\n"; // httplib ends a head at a CRLF line only

    int millisecondsUntil (std::chrono::steady_clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
        return (int) std::max<long long> (0, left);
    }

    // Whether the socket is ready for events within the time; false on time-out or error.
    bool waitFor (int fd, short events, int milliseconds)
    {
        pollfd entry { fd, events, 0 };
        for (;;)
        {
            const auto result = poll (&entry, 1, milliseconds);
            if (result >= 0)
                return result > 0;
            if (errno != EINTR)
                return false;
        }
    }

    void addressOf (int fd, bool peer, std::string& ip, int& port)
    {
        sockaddr_storage address {};
        socklen_t length = sizeof (address);
        const auto found = peer ? getpeername (fd, reinterpret_cast<sockaddr*> (&address), &length)
                                : getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length);
        char text[INET6_ADDRSTRLEN] = {};
        if (found == 0 && address.ss_family == AF_INET)
        {
            const auto* in = reinterpret_cast<const sockaddr_in*> (&address);
            inet_ntop (AF_INET, &in->sin_addr, text, sizeof (text));
            port = ntohs (in->sin_port);
        }
        else if (found == 0 && address.ss_family == AF_INET6)
        {
            const auto* in = reinterpret_cast<const sockaddr_in6*> (&address);
            inet_ntop (AF_INET6, &in->sin6_addr, text, sizeof (text));
            port = ntohs (in->sin6_port);
        }
        ip = text;
    }

    bool sameIgnoringCase (std::string_view a, std::string_view b)
    {
        return a.size() == b.size()
               && std::equal (a.begin(), a.end(), b.begin(), [] (char x, char y)
                              { return std::tolower ((unsigned char) x) == std::tolower ((unsigned char) y); });
    }

    std::string_view trimmed (std::string_view text)
    {
        while (! text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix (1);
        while (! text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix (1);
        return text;
    }

    // What a request head says about the body behind it, read as httplib reads it: a body only
    // for the methods it reads one for, its length from the first Content-Length.
    struct BodyFraming
    {
        bool expected = false;      // a method whose body httplib reads
        bool transferCoded = false; // any Transfer-Encoding
        bool hasLength = false;
        bool lengthValid = false;   // decimal digits only
        size_t length = 0;          // saturates instead of overflowing
        bool continueExpected = false; // "Expect: 100-continue": the body waits for leave to come
    };

    BodyFraming framingOf (const std::string& buffer, size_t headEnd)
    {
        BodyFraming framing;
        const std::string_view head (buffer.data(), headEnd);
        const auto requestLineEnd = head.find ("\r\n");
        const auto method = head.substr (0, std::min (head.find (' '), requestLineEnd));
        framing.expected = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";

        // Header lines up to the blank line that ends the head.
        for (auto at = requestLineEnd + 2; at + 2 < headEnd;)
        {
            const auto lineEnd = head.find ("\r\n", at);
            const auto line = head.substr (at, lineEnd - at);
            at = lineEnd + 2;
            const auto colon = line.find (':');
            if (colon == std::string_view::npos)
                continue;
            const auto name = line.substr (0, colon);
            const auto value = trimmed (line.substr (colon + 1));
            if (sameIgnoringCase (name, "Transfer-Encoding"))
            {
                framing.transferCoded = true;
            }
            else if (sameIgnoringCase (name, "Expect"))
            {
                framing.continueExpected = sameIgnoringCase (value, "100-continue");
            }
            else if (sameIgnoringCase (name, "Content-Length") && ! framing.hasLength)
            {
                framing.hasLength = true;
                framing.lengthValid = ! value.empty();
                for (const auto c : value)
                {
                    if (c < '0' || c > '9')
                    {
                        framing.lengthValid = false;
                        break;
                    }
                    const auto digit = (size_t) (c - '0');
                    framing.length = framing.length > (SIZE_MAX - digit) / 10 ? SIZE_MAX : framing.length * 10 + digit;
                }
            }
        }
        return framing;
    }
} // namespace

struct VendorServer::Connection
{
    explicit Connection (int socket) : fd (socket) {}
    ~Connection() { close (fd); }

    size_t available() const { return buffer.size() - consumed; }

    // Back from a worker: whatever follows the request just answered starts the next one.
    void startNextRequest()
    {
        buffer.erase (0, consumed);
        scanned = scanned > consumed ? scanned - consumed : 0;
        consumed = 0;
        framed = waitingForRoom = queued = closeAfter = false;
        requestEnd = bodyBytes = skipLeft = 0;
        waitingSince = headStarted = Clock::now();
    }

    const int fd;
    std::string buffer;  // received, not yet read by a request; read from `consumed` on
    size_t consumed = 0;
    size_t scanned = 0;  // where the search for the head's end goes on
    Clock::time_point waitingSince = Clock::now();
    Clock::time_point headStarted {}; // the head's first byte; epoch while none came

    // Known once the head is complete.
    bool framed = false;
    size_t requestEnd = 0;       // where the request, head and body, ends in buffer
    size_t bodyBytes = 0;        // the body's announced size
    size_t held = 0;             // of it, counted against maxHeldBodyBytes
    bool waitingForRoom = false; // the body is not admitted yet: other bodies fill the room
    size_t skipLeft = 0;         // body bytes past the size limit, still to be read and dropped
    bool closeAfter = false;     // a body left unread: nothing behind it can be read as a request
    Clock::time_point bodyDeadline {};
    bool queued = false;         // the request is whole and waits for room in the ready queue
};

// The accept loop hands each new connection to this queue; running it at once, on the accept
// loop's own thread, is what lets process_and_close_socket return without a worker.
class VendorServer::Handoff : public httplib::TaskQueue
{
public:
    explicit Handoff (VendorServer& owner) : server (owner) {}
    void enqueue (std::function<void()> job) override { job(); }
    void shutdown() override { server.stopServing(); }

private:
    VendorServer& server;
};

// One request's view of its connection for httplib: the request exactly as the poll loop
// received it, so a worker never waits for a client to send; it ends there as if the client
// had closed. The head is held to its bounds as httplib reads it byte by byte.
class VendorServer::ConnectionStream : public httplib::Stream
{
public:
    ConnectionStream (Connection& c, const Limits& l) : connection (c), limits (l) {}

    bool wasRefused() const { return refused; }

    bool is_readable() const override { return left() > 0; }

    bool is_writable() const override { return waitFor (connection.fd, POLLOUT, limits.writeMs); }

    ssize_t read (char* destination, size_t size) override
    {
        if (refused)
            return -1;
        const auto count = std::min (size, left());
        const char* source = connection.buffer.data() + connection.consumed;
        for (size_t i = 0; i < count && inHead; ++i)
            countHeadByte (source[i]);
        if (refused)
            return -1;
        std::memcpy (destination, source, count);
        connection.consumed += count;
        return (ssize_t) count;
    }

    ssize_t write (const char* source, size_t size) override
    {
        size_t sent = 0;
        while (sent < size)
        {
            const auto result = send (connection.fd, source + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (result > 0)
                sent += (size_t) result;
            else if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return -1;
            else if (! waitFor (connection.fd, POLLOUT, limits.writeMs))
                return -1;
        }
        return (ssize_t) size;
    }

    void get_remote_ip_and_port (std::string& ip, int& port) const override { addressOf (connection.fd, true, ip, port); }
    void get_local_ip_and_port (std::string& ip, int& port) const override { addressOf (connection.fd, false, ip, port); }
    socket_t socket() const override { return connection.fd; }

private:
    size_t left() const { return connection.requestEnd > connection.consumed ? connection.requestEnd - connection.consumed : 0; }

    void countHeadByte (char byte)
    {
        tail = (tail << 8) | (unsigned char) byte;
        ++headBytes;
        if (byte == '\n')
            ++headLines;
        if (tail == 0x0d0a0d0au)
            inHead = false;
        // The request line comes on top of the header lines.
        else if (headBytes > limits.maxHeadBytes || headLines > limits.maxHeaderLines + 1)
            refused = true;
    }

    Connection& connection;
    const Limits& limits;
    bool inHead = true;
    bool refused = false;
    size_t headBytes = 0;
    int headLines = 0;
    uint32_t tail = 0;
};

VendorServer::VendorServer() : VendorServer (Limits {}) {}

VendorServer::VendorServer (Limits serverLimits) : limits ([serverLimits]
{
    // Each connection is one descriptor; leave room for files, pipes and child processes.
    auto adjusted = serverLimits;
    rlimit files {};
    if (getrlimit (RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        adjusted.maxConnections = (int) std::max<rlim_t> (16, std::min<rlim_t> ((rlim_t) adjusted.maxConnections, files.rlim_cur / 2));
    return adjusted;
}())
{
    wakeFd = eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
    new_task_queue = [this] { return new Handoff (*this); };
    poller = std::thread ([this] { pollLoop(); });
    for (int i = 0; i < limits.workers; ++i)
        workers.emplace_back ([this] { workLoop(); });
}

VendorServer::~VendorServer()
{
    stopServing();
    close (wakeFd);
}

int VendorServer::bindLoopback (int port)
{
    const auto bound = port == 0 ? bind_to_any_port ("127.0.0.1") : (bind_to_port ("127.0.0.1", port) ? port : -1);
    if (bound > 0 && ::listen (svr_sock_, SOMAXCONN) != 0)
        return -1;
    return bound > 0 ? bound : -1;
}

bool VendorServer::process_and_close_socket (socket_t socket)
{
    auto connection = std::make_shared<Connection> (socket);
    if (stopping)
        return false;
    {
        const std::lock_guard<std::mutex> guard (lock);
        arriving.push_back (std::move (connection));
        ++openConnections;
    }
    wake();
    return true;
}

void VendorServer::wake()
{
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));
}

void VendorServer::stopServing()
{
    if (stopping.exchange (true))
        return;
    wake();
    {
        const std::lock_guard<std::mutex> guard (lock);
        // A worker waiting on a client wakes up to a hung-up socket.
        for (const auto& connection : busy)
            shutdown (connection->fd, SHUT_RDWR);
    }
    work.notify_all();
    if (poller.joinable())
        poller.join();
    for (auto& worker : workers)
        if (worker.joinable())
            worker.join();

    const std::lock_guard<std::mutex> guard (lock);
    arriving.clear();
    ready.clear();
}

size_t VendorServer::headEnd (Connection& connection) const
{
    const auto from = std::max (connection.consumed, connection.scanned >= 3 ? connection.scanned - 3 : 0);
    const auto found = connection.buffer.find (headEndMark, from);
    // Whatever follows a head's end is the start of the next request (a pipelining client sends
    // it right behind), whose own end is still to be searched for.
    connection.scanned = found == std::string::npos ? connection.buffer.size() : found;
    return found == std::string::npos ? found : found + std::strlen (headEndMark);
}

void VendorServer::frame (Connection& connection, size_t end)
{
    connection.framed = true;
    connection.requestEnd = end;
    connection.bodyDeadline = Clock::now() + std::chrono::milliseconds (limits.bodyMs);

    const auto framing = framingOf (connection.buffer, end);
    if (! framing.expected)
        return;
    if (framing.transferCoded || (framing.hasLength && ! framing.lengthValid))
    {
        // Left unread: httplib finds the body missing and answers 400, and the connection ends.
        // No client of the vendor API sends a body without a plain length.
        connection.closeAfter = true;
        return;
    }
    if (! framing.hasLength || framing.length == 0)
        return;
    if (framing.continueExpected)
    {
        // httplib says the same again when it reads the request; a client takes any number of
        // interim answers. Should this one not go out, the client sends after its own wait.
        static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
        [[maybe_unused]] const auto sent = send (connection.fd, goOn.data(), goOn.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (framing.length > payload_max_length_)
    {
        // Read and dropped here; httplib answers 413, and the connection goes on behind it.
        const auto buffered = std::min (framing.length, connection.buffer.size() - end);
        connection.buffer.erase (end, buffered);
        connection.skipLeft = framing.length - buffered;
        return;
    }
    connection.requestEnd = end + framing.length;
    connection.bodyBytes = framing.length;
    // A body no larger than a head costs no more than one, and is never kept waiting behind
    // large ones: the sign-ins and grant requests of the vendor API are all that small.
    connection.waitingForRoom = framing.length > limits.maxHeadBytes;
}

bool VendorServer::admitBody (Connection& connection)
{
    if (! connection.waitingForRoom)
        return true;
    const std::lock_guard<std::mutex> guard (lock);
    if (heldBodyBytes + connection.bodyBytes > limits.maxHeldBodyBytes)
        return false;
    heldBodyBytes += connection.bodyBytes;
    connection.held = connection.bodyBytes;
    connection.waitingForRoom = false;
    return true;
}

void VendorServer::releaseBody (Connection& connection)
{
    if (connection.held == 0)
        return;
    {
        const std::lock_guard<std::mutex> guard (lock);
        heldBodyBytes -= connection.held;
        connection.held = 0;
    }
    wake(); // a body waiting for room may fit now
}

VendorServer::Stage VendorServer::advance (Connection& connection)
{
    if (! connection.framed)
    {
        const auto end = headEnd (connection);
        if (end == std::string::npos)
        {
            if (connection.available() <= limits.maxHeadBytes)
                return Stage::receiving;
            // Past the bound: httplib reads the head as far as the bound and refuses it.
            connection.framed = true;
            connection.requestEnd = connection.buffer.size();
            connection.closeAfter = true;
            return Stage::whole;
        }
        frame (connection, end);
    }
    if (! admitBody (connection) || connection.skipLeft > 0 || connection.buffer.size() < connection.requestEnd)
        return Stage::receiving;
    return Stage::whole;
}

size_t VendorServer::roomFor (const Connection& connection) const
{
    if (! connection.framed) // never more than one head and a byte: beyond that the head is refused anyway
        return limits.maxHeadBytes + 1 - std::min (limits.maxHeadBytes + 1, connection.available());
    if (connection.skipLeft > 0)
        return connection.skipLeft;
    if (connection.waitingForRoom || connection.buffer.size() >= connection.requestEnd)
        return 0; // nothing is read ahead of the request being answered
    return connection.requestEnd - connection.buffer.size();
}

VendorServer::Clock::time_point VendorServer::deadlineOf (const Connection& connection) const
{
    if (connection.framed)
        return connection.bodyDeadline;
    return connection.available() > 0 ? connection.headStarted + std::chrono::milliseconds (limits.headMs)
                                      : connection.waitingSince + std::chrono::milliseconds (limits.idleMs);
}

bool VendorServer::readWaiting (Connection& connection, short events)
{
    const auto room = roomFor (connection);
    if (room == 0)
        return (events & (POLLHUP | POLLERR)) == 0; // nothing is wanted from it now; a peer that is gone is let go
    char chunk[receiveChunk];
    const auto received = recv (connection.fd, chunk, std::min (room, sizeof (chunk)), MSG_DONTWAIT);
    if (received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return false;
    if (received > 0 && connection.skipLeft > 0)
    {
        connection.skipLeft -= (size_t) received;
    }
    else if (received > 0)
    {
        if (connection.available() == 0)
            connection.headStarted = Clock::now();
        connection.buffer.append (chunk, (size_t) received);
    }
    return true;
}

bool VendorServer::dispatch (const std::shared_ptr<Connection>& connection)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        if (ready.size() >= limits.maxQueued)
            return false;
        connection->queued = false;
        ready.push_back (connection);
    }
    work.notify_one();
    return true;
}

void VendorServer::closeConnection (const std::shared_ptr<Connection>& connection)
{
    releaseBody (*connection);
    shutdown (connection->fd, SHUT_RDWR);
    const std::lock_guard<std::mutex> guard (lock);
    --openConnections;
}

void VendorServer::pollLoop()
{
    std::vector<std::shared_ptr<Connection>> waiting;
    std::vector<pollfd> entries;

    // A whole request goes to a worker when the ready queue has room; until then it waits here,
    // unread beyond it and without a deadline, and is tried again when a worker takes one.
    const auto settle = [this] (const std::shared_ptr<Connection>& c)
    {
        const bool whole = advance (*c) == Stage::whole;
        if (whole && dispatch (c))
            return true;
        c->queued = whole;
        return false;
    };

    while (! stopping)
    {
        // Deadlines: silence before a head, a head or a body that takes too long.
        auto next = Clock::now() + std::chrono::seconds (1);
        for (const auto& c : waiting)
            if (! c->queued)
                next = std::min (next, deadlineOf (*c));

        entries.clear();
        entries.push_back ({ wakeFd, POLLIN, 0 });
        for (const auto& c : waiting)
            entries.push_back ({ c->fd, (short) (roomFor (*c) > 0 ? POLLIN : 0), 0 });
        if (poll (entries.data(), entries.size(), std::max (1, millisecondsUntil (next))) < 0 && errno != EINTR)
            break;

        std::vector<std::shared_ptr<Connection>> kept;
        kept.reserve (waiting.size());
        for (size_t i = 0; i < waiting.size(); ++i)
        {
            auto& c = waiting[i];
            const auto events = entries[i + 1].revents;
            if (events != 0 && ! readWaiting (*c, events))
                closeConnection (c);
            else if (settle (c))
                continue;
            else if (! c->queued && Clock::now() >= deadlineOf (*c))
                closeConnection (c);
            else
                kept.push_back (std::move (c));
        }
        waiting.swap (kept);

        if ((entries[0].revents & POLLIN) != 0)
        {
            uint64_t count = 0;
            [[maybe_unused]] const auto drained = ::read (wakeFd, &count, sizeof (count));
        }

        std::vector<std::shared_ptr<Connection>> added;
        size_t open = 0;
        {
            const std::lock_guard<std::mutex> guard (lock);
            added.swap (arriving);
            open = openConnections;
        }
        // A client may have sent its next request right behind the last one.
        for (auto& c : added)
            if (! settle (c))
                waiting.push_back (std::move (c));

        // Too many open: those that have waited longest make room, oldest first.
        if (open > (size_t) limits.maxConnections && ! waiting.empty())
        {
            auto excess = std::min (open - (size_t) limits.maxConnections, waiting.size());
            std::stable_sort (waiting.begin(), waiting.end(), [] (const auto& a, const auto& b) { return a->waitingSince < b->waitingSince; });
            for (size_t i = 0; i < excess; ++i)
                closeConnection (waiting[i]);
            waiting.erase (waiting.begin(), waiting.begin() + (std::ptrdiff_t) excess);
        }
    }

    for (const auto& c : waiting)
        closeConnection (c);
}

void VendorServer::workLoop()
{
    for (;;)
    {
        std::shared_ptr<Connection> connection;
        bool wasFull = false;
        {
            std::unique_lock<std::mutex> guard (lock);
            work.wait (guard, [this] { return stopping || ! ready.empty(); });
            if (stopping)
                return;
            wasFull = ready.size() >= limits.maxQueued;
            connection = ready.front();
            ready.pop_front();
            busy.insert (connection);
        }
        if (wasFull)
            wake(); // a whole request may be waiting for this room
        serve (connection);
    }
}

void VendorServer::serve (const std::shared_ptr<Connection>& connection)
{
    ConnectionStream stream (*connection, limits);
    bool clientClosing = false;
    const auto answered = process_request (stream, stopping, clientClosing, [&stream] (httplib::Request& request)
    {
        stream.get_remote_ip_and_port (request.remote_addr, request.remote_port);
    });

    // When httplib read less or more than the request the poll loop framed, the two disagree
    // about where the next request starts: the connection cannot go on.
    const bool framedAlike = connection->consumed == connection->requestEnd;
    const bool keep = answered && ! clientClosing && ! stream.wasRefused() && ! stopping && ! connection->closeAfter
                      && framedAlike;
    releaseBody (*connection);
    {
        const std::lock_guard<std::mutex> guard (lock);
        busy.erase (connection);
        if (keep)
        {
            connection->startNextRequest();
            arriving.push_back (connection);
        }
    }
    if (keep)
        wake();
    else
        closeConnection (connection);
}

} // namespace vsk
