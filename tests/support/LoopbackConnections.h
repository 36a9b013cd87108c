#pragma once

namespace vsk::test
{

// Shuts down every connection that this process accepted on a local port. The test servers
// call it before they stop: a client that keeps its connections open for reuse would
// otherwise hold their stop() for the whole keep-alive time-out.
void hangUpConnectionsTo (int localPort);

} // namespace vsk::test
