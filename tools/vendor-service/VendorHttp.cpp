#include "VendorHttp.h"

#include "Utf8.h"

#include <httplib.h>

#include <csignal>

namespace vsk
{

namespace
{
    VendorReply transportError (int status)
    {
        switch (status)
        {
            case 400: return VendorReply::error (status, "bad_request", "The request could not be read.");
            case 404: return VendorReply::error (status, "not_found", "No such endpoint.");
            case 405: return VendorReply::error (status, "method_not_allowed", "Method not allowed.");
            case 413: return VendorReply::error (status, "payload_too_large", "The request body is too large.");
            case 414: return VendorReply::error (status, "uri_too_long", "The request address is too long.");
            default:  return VendorReply::error (status, status >= 500 ? "server_error" : "bad_request",
                                                 "The request could not be handled.");
        }
    }

    // The target and every header name and value must be text: the model reads them as text,
    // and what is no valid UTF-8 has no faithful text.
    bool headIsText (const httplib::Request& request)
    {
        if (! Utf8::isValid (request.target.data(), request.target.size()))
            return false;
        for (const auto& [name, value] : request.headers)
            if (! Utf8::isValid (name.data(), name.size()) || ! Utf8::isValid (value.data(), value.size()))
                return false;
        return true;
    }
} // namespace

void VendorHttp::configure (httplib::Server& server, Handler handler)
{
    // A client that hangs up mid-answer must not kill the process.
    std::signal (SIGPIPE, SIG_IGN);

    const Handler answer = [handler = std::move (handler)] (const httplib::Request& request, httplib::Response& response)
    {
        if (headIsText (request))
            handler (request, response);
        else
            write (transportError (400), response);
    };
    server.Get (".*", answer);
    server.Post (".*", answer);
    server.Put (".*", answer);
    server.Patch (".*", answer);
    server.Delete (".*", answer);

    server.set_payload_max_length (maxBodyBytes);

    // Small answers go out at once instead of waiting for the client's delayed acknowledgement,
    // and a client may keep its connection for a whole catalogue refresh.
    server.set_tcp_nodelay (true);
    server.set_keep_alive_max_count (100000);

    // Every answer of ours carries a Content-Type; one without it was made by httplib itself.
    server.set_error_handler (httplib::Server::HandlerWithResponse ([] (const httplib::Request&, httplib::Response& response)
    {
        if (response.has_header ("Content-Type"))
            return httplib::Server::HandlerResponse::Unhandled;
        write (transportError (response.status), response);
        return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler ([] (const httplib::Request&, httplib::Response& response, std::exception_ptr)
    {
        write (transportError (500), response);
    });
}

VendorRequest VendorHttp::requestFrom (const httplib::Request& request)
{
    VendorRequest received;
    received.method = Utf8::decode (request.method);
    received.path = Utf8::decode (request.target);
    received.body = Utf8::decode (request.body);
    for (const auto& [name, value] : request.headers)
        received.headers.set (Utf8::decode (name), Utf8::decode (value));
    return received;
}

void VendorHttp::write (const VendorReply& reply, httplib::Response& response)
{
    response.status = reply.status;
    for (const auto& name : reply.headers.getAllKeys())
        response.set_header (name.toStdString(), reply.headers[name].toStdString());
    if (reply.bytes.isEmpty())
        response.set_content (reply.body.toStdString(), reply.contentType.toStdString());
    else
        response.set_content (static_cast<const char*> (reply.bytes.getData()), reply.bytes.getSize(),
                              reply.contentType.toStdString());
}

} // namespace vsk
