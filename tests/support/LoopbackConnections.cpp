#include "support/LoopbackConnections.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

} // namespace vsk::test
