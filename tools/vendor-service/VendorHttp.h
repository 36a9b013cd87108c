#pragma once

#include "VendorReply.h"
#include "VendorRequest.h"

#include <functional>

namespace httplib
{
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace vsk
{

// The HTTP side shared by every server that speaks as the vendor (the tests' fake, the demo
// service): how an httplib::Server is set up, and how requests and answers cross between
// httplib and the vendor model.
struct VendorHttp
{
    using Handler = std::function<void (const httplib::Request&, httplib::Response&)>;

    // Larger request bodies are refused with 413 before any handler sees them.
    static constexpr size_t maxBodyBytes = 1024 * 1024;

    // Routes every method and path to handler, sets the server's limits, and gives the answers
    // that httplib makes on its own (unreadable request, body too large, unknown method) the
    // vendor's error body. A request whose target or headers are no valid UTF-8 is answered
    // 400 before handler sees it. Also makes a client that hangs up harmless to the process.
    static void configure (httplib::Server& server, Handler handler);

    // The request as text; a body that is no valid UTF-8 reads with U+FFFD where it is broken.
    static VendorRequest requestFrom (const httplib::Request& request);
    static void write (const VendorReply& reply, httplib::Response& response);
};

} // namespace vsk
