#include "support/LoopbackConnections.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

namespace vsk::test
{

void hangUpConnectionsTo (int localPort)
{
    auto* dir = opendir ("/proc/self/fd");
    if (dir == nullptr)
        return;

    while (auto* entry = readdir (dir))
    {
        const int fd = std::atoi (entry->d_name);
        sockaddr_in local {}, peer {};
        socklen_t localLength = sizeof (local), peerLength = sizeof (peer);
        if (fd <= 2 || getsockname (fd, reinterpret_cast<sockaddr*> (&local), &localLength) != 0
            || local.sin_family != AF_INET || ntohs (local.sin_port) != localPort)
            continue;
        // The listening socket has no peer; only accepted connections do.
        if (getpeername (fd, reinterpret_cast<sockaddr*> (&peer), &peerLength) == 0)
            shutdown (fd, SHUT_RDWR);
    }
    closedir (dir);
}

int serveOnLoopback (httplib::Server& server, std::thread& thread)
{
    // A client that hangs up mid-answer must not kill the test process.
    std::signal (SIGPIPE, SIG_IGN);

    const int port = server.bind_to_any_port ("127.0.0.1");
    if (port <= 0)
        return 0;

    thread = std::thread ([&server] { server.listen_after_bind(); });
    // stop() only reaches a server that is already running.
    for (int waited = 0; ! server.is_running() && waited < 5000; ++waited)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    return port;
}

void stopServing (httplib::Server& server, std::thread& thread, int port)
{
    hangUpConnectionsTo (port);
    server.stop();
    if (thread.joinable())
        thread.join();
}

} // namespace vsk::test
