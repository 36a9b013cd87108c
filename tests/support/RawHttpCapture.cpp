/*
 * Listens on a loopback port the system picks and, on one background thread, serves connections
 * one at a time. Each request is read until its headers and announced body have arrived, stored as
 * received under the mutex, and answered with a fixed 200 reply. Tests split the stored requests
 * with headerLines() and bodyOf().
 */
#include "support/RawHttpCapture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vsk::test
{

RawHttpCapture::RawHttpCapture()
{
    listener = socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname then reads back the port it chose.
    address.sin_port = 0;
    socklen_t length = sizeof (address);
    const bool listening = bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0
                           && listen (listener, 16) == 0
                           && getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length) == 0;
    jassert (listening);
    listeningPort = listening ? ntohs (address.sin_port) : 0;
    thread = std::thread ([this] { serve(); });
}

RawHttpCapture::~RawHttpCapture()
{
    // The serve loop sees the flag at its next 20 ms poll, but a connection still being read keeps
    // the join waiting until it ends.
    stopping = true;
    thread.join();
    close (listener);
}

juce::String RawHttpCapture::baseUrl() const
{
    return "http://127.0.0.1:" + juce::String (listeningPort) + "/api/v2";
}

std::vector<juce::String> RawHttpCapture::requests() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return received;
}

juce::String RawHttpCapture::lastRequest() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return received.empty() ? juce::String() : received.back();
}

juce::StringArray RawHttpCapture::headerLines (const juce::String& rawRequest)
{
    // Only the text before the blank line is split, so body text is never taken for a header.
    // Dropping empties and then the first entry leaves the header lines in the order sent.
    auto lines = juce::StringArray::fromTokens (rawRequest.upToFirstOccurrenceOf ("\r\n\r\n", false, false), "\r\n", {});
    lines.removeEmptyStrings();
    lines.remove (0);
    return lines;
}

juce::String RawHttpCapture::bodyOf (const juce::String& rawRequest)
{
    return rawRequest.fromFirstOccurrenceOf ("\r\n\r\n", false, false);
}

void RawHttpCapture::serve()
{
    while (! stopping)
    {
        pollfd waiting { listener, POLLIN, 0 };
        if (poll (&waiting, 1, 20) <= 0)
            continue;
        const int connection = accept (listener, nullptr, nullptr);
        if (connection >= 0)
        {
            serveConnection (connection);
            close (connection);
        }
    }
}

void RawHttpCapture::serveConnection (int connection)
{
    std::string data;
    char buffer[4096];
    size_t expectedSize = std::string::npos;

    // npos means the headers are not complete yet, so reading goes on until the blank line
    // appears. Five seconds without data, or a closed peer, ends it early with whatever arrived.
    while (expectedSize == std::string::npos || data.size() < expectedSize)
    {
        pollfd readable { connection, POLLIN, 0 };
        if (poll (&readable, 1, 5000) <= 0)
            break;
        const auto got = recv (connection, buffer, sizeof (buffer), 0);
        if (got <= 0)
            break;
        data.append (buffer, static_cast<size_t> (got));

        const auto headerEnd = data.find ("\r\n\r\n");
        if (expectedSize == std::string::npos && headerEnd != std::string::npos)
        {
            const auto head = juce::String (data.substr (0, headerEnd));
            long long bodySize = 0;
            // A later Content-Length line overrides an earlier one; with none, the body size stays
            // 0 and reading stops at the headers.
            for (const auto& line : juce::StringArray::fromLines (head))
                if (line.startsWithIgnoreCase ("Content-Length:"))
                    bodySize = line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
            // Example: a blank line at index 100 and Content-Length 25 give 100 + 4 + 25 = 129
            // bytes.
            expectedSize = headerEnd + 4 + static_cast<size_t> (bodySize);
        }
    }

    {
        const std::lock_guard<std::mutex> guard (lock);
        received.push_back (juce::String::fromUTF8 (data.data(), static_cast<int> (data.size())));
    }

    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                               "Connection: close\r\n\r\n{}";
    // MSG_NOSIGNAL keeps a peer that has already hung up from raising SIGPIPE in the test process.
    send (connection, answer.data(), answer.size(), MSG_NOSIGNAL);
}

} // namespace vsk::test
