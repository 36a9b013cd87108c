#include "VendorServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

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
    const char* const headEnd = "\r\n\r\n"; // httplib ends a head at a CRLF line only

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
} // namespace

struct VendorServer::Connection
{
    explicit Connection (int socket) : fd (socket) {}
    ~Connection() { close (fd); }

    size_t available() const { return buffer.size() - consumed; }
    void dropConsumed()
    {
        buffer.erase (0, consumed);
        scanned = scanned > consumed ? scanned - consumed : 0;
        consumed = 0;
    }

    const int fd;
    std::string buffer;  // received, not yet read by a request; read from `consumed` on
    size_t consumed = 0;
    size_t scanned = 0;  // where the search for the head's end goes on
    Clock::time_point waitingSince = Clock::now();
    Clock::time_point headStarted {}; // the head's first byte; epoch while none came
    bool hungUp = false;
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

// One request's view of its connection for httplib: reads from what the poll loop already
// received first, and holds the head to its bounds as httplib reads it byte by byte.
class VendorServer::ConnectionStream : public httplib::Stream
{
public:
    ConnectionStream (Connection& c, const Limits& l)
        : connection (c), limits (l), readDeadline (Clock::now() + std::chrono::milliseconds (l.bodyMs))
    {
    }

    bool wasRefused() const { return refused; }

    bool is_readable() const override
    {
        return connection.available() > 0 || waitFor (connection.fd, POLLIN, millisecondsUntil (readDeadline));
    }

    bool is_writable() const override { return waitFor (connection.fd, POLLOUT, limits.writeMs); }

    ssize_t read (char* destination, size_t size) override
    {
        if (refused)
            return -1;
        if (connection.available() == 0)
        {
            connection.buffer.clear();
            connection.consumed = connection.scanned = 0;
            if (! waitFor (connection.fd, POLLIN, millisecondsUntil (readDeadline)))
                return -1;
            char chunk[receiveChunk];
            const auto received = recv (connection.fd, chunk, sizeof (chunk), MSG_DONTWAIT);
            if (received <= 0)
                return received == 0 ? 0 : -1;
            connection.buffer.assign (chunk, (size_t) received);
        }

        const auto count = std::min (size, connection.available());
        const char* source = connection.buffer.data() + connection.consumed;
        for (size_t i = 0; i < count && inHead; ++i)
            countHeadByte (source[i]);
        if (refused)
            return -1;
        std::memcpy (destination, source, count);
        connection.consumed += count;
        if (connection.consumed >= receiveChunk)
            connection.dropConsumed();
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
    const Clock::time_point readDeadline;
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

bool VendorServer::isHeadComplete (Connection& connection) const
{
    const auto from = std::max (connection.consumed, connection.scanned >= 3 ? connection.scanned - 3 : 0);
    const auto found = connection.buffer.find (headEnd, from);
    // Whatever follows a head's end is the start of the next request (a pipelining client sends
    // it right behind), whose own end is still to be searched for.
    connection.scanned = found == std::string::npos ? connection.buffer.size() : found;
    return found != std::string::npos;
}

bool VendorServer::readWaiting (Connection& connection)
{
    // Never more than one head and a byte: beyond that the head is refused anyway.
    const auto room = limits.maxHeadBytes + 1 - std::min (limits.maxHeadBytes + 1, connection.available());
    if (room == 0)
        return true;
    char chunk[receiveChunk];
    const auto received = recv (connection.fd, chunk, std::min (room, sizeof (chunk)), MSG_DONTWAIT);
    if (received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return false;
    if (received > 0)
    {
        if (connection.available() == 0)
            connection.headStarted = Clock::now();
        connection.buffer.append (chunk, (size_t) received);
    }
    return true;
}

void VendorServer::dispatch (const std::shared_ptr<Connection>& connection)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        ready.push_back (connection);
    }
    work.notify_one();
}

void VendorServer::closeConnection (const std::shared_ptr<Connection>& connection)
{
    shutdown (connection->fd, SHUT_RDWR);
    const std::lock_guard<std::mutex> guard (lock);
    --openConnections;
}

void VendorServer::pollLoop()
{
    std::vector<std::shared_ptr<Connection>> waiting;
    std::vector<pollfd> entries;

    const auto hasWholeHead = [this] (Connection& c) { return isHeadComplete (c) || c.available() > limits.maxHeadBytes; };

    while (! stopping)
    {
        // Deadlines: silence before a head, or a head that takes too long.
        auto next = Clock::now() + std::chrono::seconds (1);
        for (const auto& c : waiting)
            next = std::min (next, c->available() > 0 ? c->headStarted + std::chrono::milliseconds (limits.headMs)
                                                      : c->waitingSince + std::chrono::milliseconds (limits.idleMs));

        entries.clear();
        entries.push_back ({ wakeFd, POLLIN, 0 });
        for (const auto& c : waiting)
            entries.push_back ({ c->fd, POLLIN, 0 });
        if (poll (entries.data(), entries.size(), std::max (1, millisecondsUntil (next))) < 0 && errno != EINTR)
            break;

        std::vector<std::shared_ptr<Connection>> kept;
        kept.reserve (waiting.size());
        for (size_t i = 0; i < waiting.size(); ++i)
        {
            auto& c = waiting[i];
            if ((entries[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && ! readWaiting (*c))
                closeConnection (c);
            else if (c->available() > 0 && hasWholeHead (*c))
                dispatch (c);
            else if (Clock::now() >= (c->available() > 0 ? c->headStarted + std::chrono::milliseconds (limits.headMs)
                                                          : c->waitingSince + std::chrono::milliseconds (limits.idleMs)))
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
        for (auto& c : added)
        {
            // A client may have sent its next request right behind the last one.
            if (c->available() > 0 && hasWholeHead (*c))
                dispatch (c);
            else
                waiting.push_back (std::move (c));
        }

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
        {
            std::unique_lock<std::mutex> guard (lock);
            work.wait (guard, [this] { return stopping || ! ready.empty(); });
            if (stopping)
                return;
            connection = ready.front();
            ready.pop_front();
            busy.insert (connection);
        }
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

    const bool keep = answered && ! clientClosing && ! stream.wasRefused() && ! stopping;
    {
        const std::lock_guard<std::mutex> guard (lock);
        busy.erase (connection);
        if (keep)
        {
            connection->dropConsumed();
            connection->waitingSince = Clock::now();
            connection->headStarted = connection->waitingSince;
            arriving.push_back (connection);
        }
    }
    if (keep)
        wake();
    else
        closeConnection (connection);
}

} // namespace vsk
