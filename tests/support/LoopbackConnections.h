#pragma once

#include <thread>

namespace httplib
{
class Server;
}

namespace vsk::test
{

// Shuts down every connection that this process accepted on a local port. The test servers
// call it before they stop: a client that keeps its connections open for reuse would
// otherwise hold their stop() for the whole keep-alive time-out.
void hangUpConnectionsTo (int localPort);

// Binds a server to a free port of 127.0.0.1 and runs it on the given thread; returns the
// port, or 0 when none could be bound (every request then fails, which the test reports).
int serveOnLoopback (httplib::Server& server, std::thread& thread);

// Ends what serveOnLoopback started, hanging up on kept-alive clients first.
void stopServing (httplib::Server& server, std::thread& thread, int port);

} // namespace vsk::test
