#include "HttpTransport.h"

#include "Utf8.h"

#include <curl/curl.h>
#include <strings.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vsk
{

namespace
{
    constexpr long lowSpeedBytesPerSecond = 100;

    // While libcurl waits on its sockets, the abort flag is looked at this often.
    constexpr int abortCheckMs = 40;

    // Servers commonly close a kept connection after 60 s or more of quiet. Not picking one
    // that has been idle longer than this makes it rare to send into a close already on its way.
    constexpr long keptConnectionMaxIdleSeconds = 30;

    // For a request that is never sent twice, rare is not enough: it rides only a connection
    // quiet for less than 2 s, well inside the 5 s or more that common servers keep one open.
    // libcurl compares whole seconds and drops a connection whose quiet is above this, so 1
    // means "under 2 s".
    constexpr long onceOnlyMaxIdleSeconds = 1;

    // HTTP's own rule: a client repeats on its own only a request that changes nothing on the
    // server. Any other may have been acted on before its connection broke.
    bool maySendAgain (const juce::String& method)
    {
        return method == "GET" || method == "HEAD";
    }

    std::mutex trustLock;
    juce::String trustedCertificateFile; // empty outside the one test that sets it

    bool curlReady()
    {
        // Thread-safe in this libcurl, but done once before any handle exists all the same.
        static const bool initialised = curl_global_init (CURL_GLOBAL_DEFAULT) == CURLE_OK;
        return initialised;
    }

    // A thread's multi handle. It owns the cache of open connections, so whatever this thread
    // fetched from a host before is reused for as long as the server keeps it open. Each
    // exchange brings an easy handle of its own: libcurl will not resize the receive buffer
    // of a handle that has been used once.
    struct ThreadConnections
    {
        ThreadConnections() : multi (curlReady() ? curl_multi_init() : nullptr) {}
        ~ThreadConnections()
        {
            if (multi != nullptr)
                curl_multi_cleanup (multi);
        }

        CURLM* multi;
        bool inUse = false;

        JUCE_DECLARE_NON_COPYABLE (ThreadConnections)
    };

    struct EasyHandleDeleter
    {
        void operator() (CURL* handle) const { curl_easy_cleanup (handle); }
    };

    struct HeaderListDeleter
    {
        void operator() (curl_slist* list) const { curl_slist_free_all (list); }
    };

    // Header bytes are not promised to be UTF-8; what is broken reads as U+FFFD.
    juce::String headerText (const char* data, size_t size)
    {
        return Utf8::decode (data, size);
    }

    // Read as bytes: after a redirect, the address is whatever the server's Location said.
    bool isHttps (const char* url)
    {
        return url != nullptr && ::strncasecmp (url, "https://", 8) == 0;
    }

    // One exchange's state, shared with libcurl's callbacks.
    struct Exchange
    {
        Exchange (const HttpTransport::Request& r, const HttpTransport::BodySink& s, CURL* h)
            : request (r), sink (s), easy (h), secure (isHttps (r.url.toRawUTF8())), repeatable (maySendAgain (r.method))
        {
        }

        static size_t onHeader (char* data, size_t size, size_t count, void* user)
        {
            auto& x = *static_cast<Exchange*> (user);
            const auto length = size * count;
            x.answerStarted = true;
            x.anyAnswer = true;

            const auto line = headerText (data, length).trimEnd();
            if (line.startsWith ("HTTP/"))
            {
                // A new answer (after a redirect or an interim 1xx): only the last one counts.
                x.response.headers.clear();
                x.announcedLength = -2;
            }
            else if (const int colon = line.indexOfChar (':'); colon > 0)
            {
                const auto name = line.substring (0, colon).trim();
                const auto value = line.substring (colon + 1).trim();
                const auto& headers = x.response.headers;
                if (headers.containsKey (name))
                    x.response.headers.set (name, headers[name] + "," + value);
                else
                    x.response.headers.set (name, value);
            }
            return length;
        }

        static size_t onBody (char* data, size_t size, size_t count, void* user)
        {
            auto& x = *static_cast<Exchange*> (user);
            const auto length = size * count;

            if (HttpTransport::isRaised (x.request.abort))
            {
                x.aborted = true;
                return 0;
            }

            if (x.announcedLength == -2)
            {
                curl_off_t announced = -1;
                if (curl_easy_getinfo (x.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK)
                    announced = -1;
                x.announcedLength = announced >= 0 ? static_cast<juce::int64> (announced) : -1;
            }

            auto deliver = length;
            const auto cap = x.request.maxBodyBytes;
            if (cap > 0 && x.response.bodyBytes + static_cast<juce::int64> (length) > cap)
            {
                // What fits is still handed on: a caller may keep the start of an oversized body.
                x.tooLarge = true;
                deliver = static_cast<size_t> (cap - x.response.bodyBytes);
            }

            if (deliver > 0)
            {
                if (x.sink && ! x.sink (data, deliver, x.announcedLength))
                {
                    x.sinkStopped = true;
                    return 0;
                }
                x.response.bodyBytes += static_cast<juce::int64> (deliver);
            }

            return x.tooLarge ? 0 : length;
        }

        // Called before each request goes on the wire, also after a redirect and before
        // libcurl's own repeat of a request whose kept-alive connection closed unanswered.
        static int onRequestReady (void* user, char*, char*, int, int)
        {
            auto& x = *static_cast<Exchange*> (user);

            if (x.requestSent && ! x.answerStarted)
            {
                // That repeat. Only a request that changes nothing may go again, once, when it
                // was lost with a kept connection before any answer, and only on a connection
                // opened for it.
                if (! x.mayGoAgainOnNewSocket())
                    return CURL_PREREQFUNC_ABORT;
                x.sentAgain = true;
            }

            if (! x.requestSent)
            {
                x.firstOnKeptConnection = x.socketsOpened == 0;
                x.socketsAtFirstSending = x.socketsOpened;
            }

            char* current = nullptr;
            curl_easy_getinfo (x.easy, CURLINFO_EFFECTIVE_URL, &current);
            if (isHttps (current))
                x.secure = true;
            else if (x.secure)
                return CURL_PREREQFUNC_ABORT; // from https back to plain http, at any hop

            x.requestSent = true;
            x.answerStarted = false;
            return CURL_PREREQFUNC_OK;
        }

        // Called for every socket libcurl opens for this exchange; a request that goes out
        // before any was opened rides on a kept connection.
        static int onSocketOpened (void* user, curl_socket_t, curlsocktype purpose)
        {
            auto& x = *static_cast<Exchange*> (user);
            if (purpose != CURLSOCKTYPE_IPCXN)
                return CURL_SOCKOPT_OK;

            // A socket for libcurl's own repeat of a request that must not go twice: refused
            // before it connects, so the server does not even see a connection for it.
            if (x.requestSent && ! x.answerStarted && ! x.repeatable)
                return CURL_SOCKOPT_ERROR;

            ++x.socketsOpened;
            return CURL_SOCKOPT_OK;
        }

        // The one failure that says nothing about the server: a kept connection that the server
        // had already given up on. Nothing was answered, so a request that changes nothing is
        // sent once more.
        bool worthSendingAgain() const
        {
            return repeatable && response.outcome == HttpTransport::Outcome::failed && firstOnKeptConnection
                   && ! anyAnswer && ! sentAgain;
        }

        bool mayGoAgainOnNewSocket() const
        {
            return repeatable && firstOnKeptConnection && ! anyAnswer && ! sentAgain
                   && socketsOpened > socketsAtFirstSending;
        }

        const HttpTransport::Request& request;
        const HttpTransport::BodySink& sink;
        CURL* easy;
        HttpTransport::Response response;
        std::string body;
        bool secure;
        const bool repeatable;              // GET or HEAD: may go once more after a lost kept connection
        bool requestSent = false;
        bool answerStarted = false;
        bool anyAnswer = false;             // a byte of any answer, at any hop
        int socketsOpened = 0;
        int socketsAtFirstSending = 0;
        bool firstOnKeptConnection = false; // the first request went out on a kept connection
        bool sentAgain = false;             // the one repeat after that connection was lost
        juce::int64 announcedLength = -2; // -2: not looked at yet for the current answer
        bool aborted = false;
        bool tooLarge = false;
        bool sinkStopped = false;
    };

    const juce::String& userAgent()
    {
        // What requests carried before this transport existed, so servers see no change.
        static const juce::String agent = juce::String ("curl/") + curl_version_info (CURLVERSION_NOW)->version;
        return agent;
    }

    bool configure (CURL* h, Exchange& x, curl_slist* headers, bool freshConnection)
    {
        const auto& r = x.request;
        const bool redirects = r.maxRedirects > 0;
        bool ok = curl_easy_setopt (h, CURLOPT_URL, r.url.toRawUTF8()) == CURLE_OK;
        ok = ok && curl_easy_setopt (h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt (h, CURLOPT_USERAGENT, userAgent().toRawUTF8()) == CURLE_OK;
        ok = ok && curl_easy_setopt (h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
        ok = ok && curl_easy_setopt (h, CURLOPT_REDIR_PROTOCOLS_STR, x.secure ? "https" : "http,https") == CURLE_OK;
        ok = ok && curl_easy_setopt (h, CURLOPT_FOLLOWLOCATION, redirects ? 1L : 0L) == CURLE_OK;
        ok = ok && curl_easy_setopt (h, CURLOPT_MAXREDIRS, static_cast<long> (r.maxRedirects)) == CURLE_OK;
        // Stated rather than left to the default: our Authorization line stays with the first
        // host, port and scheme.
        ok = ok && curl_easy_setopt (h, CURLOPT_UNRESTRICTED_AUTH, 0L) == CURLE_OK;
        ok = ok && curl_easy_setopt (h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt (h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
        ok = ok && curl_easy_setopt (h, CURLOPT_MAXAGE_CONN, x.repeatable ? keptConnectionMaxIdleSeconds
                                                                          : onceOnlyMaxIdleSeconds) == CURLE_OK;
        if (freshConnection)
            ok = ok && curl_easy_setopt (h, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;

        juce::String trusted;
        {
            const std::lock_guard<std::mutex> hold (trustLock);
            trusted = trustedCertificateFile;
        }
        if (trusted.isNotEmpty())
            ok = ok && curl_easy_setopt (h, CURLOPT_CAINFO, trusted.toRawUTF8()) == CURLE_OK;

        if (r.connectTimeoutMs > 0)
            ok = ok && curl_easy_setopt (h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long> (r.connectTimeoutMs)) == CURLE_OK;
        if (r.deadlineMs > 0)
            ok = ok && curl_easy_setopt (h, CURLOPT_TIMEOUT_MS, static_cast<long> (r.deadlineMs)) == CURLE_OK;
        if (r.stallSeconds > 0)
        {
            ok = ok && curl_easy_setopt (h, CURLOPT_LOW_SPEED_LIMIT, lowSpeedBytesPerSecond) == CURLE_OK;
            ok = ok && curl_easy_setopt (h, CURLOPT_LOW_SPEED_TIME, static_cast<long> (r.stallSeconds)) == CURLE_OK;
        }
        if (r.failOnErrorStatus)
            ok = ok && curl_easy_setopt (h, CURLOPT_FAILONERROR, 1L) == CURLE_OK;
        if (r.receiveBufferBytes > 0)
            ok = ok && curl_easy_setopt (h, CURLOPT_BUFFERSIZE, static_cast<long> (r.receiveBufferBytes)) == CURLE_OK;

        if (r.hasBody)
        {
            x.body = r.body.toStdString();
            ok = ok && curl_easy_setopt (h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t> (x.body.size())) == CURLE_OK;
            ok = ok && curl_easy_setopt (h, CURLOPT_POSTFIELDS, x.body.data()) == CURLE_OK;
            if (r.method != "POST")
                ok = ok && curl_easy_setopt (h, CURLOPT_CUSTOMREQUEST, r.method.toRawUTF8()) == CURLE_OK;
        }
        else if (r.method != "GET")
        {
            // A request line of its own and no body, not an empty POST with a form type.
            ok = ok && curl_easy_setopt (h, CURLOPT_CUSTOMREQUEST, r.method.toRawUTF8()) == CURLE_OK;
        }

        ok = ok && curl_easy_setopt (h, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
        ok = ok && curl_easy_setopt (h, CURLOPT_HEADERFUNCTION, &Exchange::onHeader) == CURLE_OK;
        ok = ok && curl_easy_setopt (h, CURLOPT_HEADERDATA, &x) == CURLE_OK;
        ok = ok && curl_easy_setopt (h, CURLOPT_WRITEFUNCTION, &Exchange::onBody) == CURLE_OK;
        ok = ok && curl_easy_setopt (h, CURLOPT_WRITEDATA, &x) == CURLE_OK;
        ok = ok && curl_easy_setopt (h, CURLOPT_PREREQFUNCTION, &Exchange::onRequestReady) == CURLE_OK;
        ok = ok && curl_easy_setopt (h, CURLOPT_PREREQDATA, &x) == CURLE_OK;
        ok = ok && curl_easy_setopt (h, CURLOPT_SOCKOPTFUNCTION, &Exchange::onSocketOpened) == CURLE_OK;
        ok = ok && curl_easy_setopt (h, CURLOPT_SOCKOPTDATA, &x) == CURLE_OK;
        return ok;
    }

    // The caller's lines in their order; an empty "Expect:" keeps libcurl from adding its own
    // "Expect: 100-continue" to a larger body.
    std::unique_ptr<curl_slist, HeaderListDeleter> headerList (const HttpTransport::Request& request, bool& ok)
    {
        std::unique_ptr<curl_slist, HeaderListDeleter> list;
        const auto add = [&list, &ok] (const char* line)
        {
            auto* extended = curl_slist_append (list.get(), line);
            if (extended == nullptr)
            {
                ok = false;
                return;
            }
            list.release();
            list.reset (extended);
        };

        ok = true;
        for (const auto& line : juce::StringArray::fromLines (request.headers))
            if (line.trim().isNotEmpty())
                add (line.toRawUTF8());
        if (request.hasBody)
            add ("Expect:");
        return list;
    }

    HttpTransport::Response run (CURLM* multi, const HttpTransport::Request& request, const HttpTransport::BodySink& sink,
                                 bool freshConnection, bool& worthSendingAgain)
    {
        worthSendingAgain = false;
        const std::unique_ptr<CURL, EasyHandleDeleter> easy (curl_easy_init());
        if (easy == nullptr)
            return {};
        auto* h = easy.get();

        Exchange x (request, sink, h);
        bool listOk = false;
        const auto headers = headerList (request, listOk);
        if (! listOk || ! configure (h, x, headers.get(), freshConnection))
            return x.response;

        if (curl_multi_add_handle (multi, h) != CURLM_OK)
            return x.response;

        auto result = CURLE_OK;
        bool finished = false;
        for (;;)
        {
            int running = 0;
            if (curl_multi_perform (multi, &running) != CURLM_OK)
                break;

            if (running == 0)
            {
                int left = 0;
                while (auto* message = curl_multi_info_read (multi, &left))
                    if (message->msg == CURLMSG_DONE && message->easy_handle == h)
                        result = message->data.result;
                finished = true;
                break;
            }

            if (HttpTransport::isRaised (request.abort))
            {
                x.aborted = true;
                break;
            }

            if (curl_multi_poll (multi, nullptr, 0, abortCheckMs, nullptr) != CURLM_OK)
                break;
        }

        // Ends an unfinished transfer; its connection is closed rather than kept.
        curl_multi_remove_handle (multi, h);

        long status = 0;
        curl_easy_getinfo (h, CURLINFO_RESPONSE_CODE, &status);
        x.response.status = static_cast<int> (status);

        using Outcome = HttpTransport::Outcome;
        if (x.aborted)
            x.response.outcome = Outcome::aborted;
        else if (x.tooLarge)
            x.response.outcome = Outcome::tooLarge;
        else if (x.sinkStopped)
            x.response.outcome = Outcome::stoppedBySink;
        else if (finished && result == CURLE_OK)
            x.response.outcome = Outcome::complete;
        else if (finished && result == CURLE_OPERATION_TIMEDOUT)
            x.response.outcome = Outcome::timedOut;
        else
            x.response.outcome = Outcome::failed;

        worthSendingAgain = x.worthSendingAgain();
        return x.response;
    }

    // One exchange, which may put a GET or HEAD on the wire a second time: only after a kept
    // connection failed it unanswered, and then on a new connection whose failure stands.
    // libcurl usually makes that repeat itself; this covers the failures where it does not,
    // or where it would have picked another kept connection. The second sending lives within
    // what is left of the first one's deadline.
    HttpTransport::Response exchangeOn (CURLM* multi, const HttpTransport::Request& request,
                                        const HttpTransport::BodySink& sink)
    {
        const auto start = std::chrono::steady_clock::now();
        bool sendAgain = false;
        auto response = run (multi, request, sink, false, sendAgain);
        if (! sendAgain || HttpTransport::isRaised (request.abort))
            return response;

        auto again = request;
        if (request.deadlineMs > 0)
        {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start);
            again.deadlineMs = request.deadlineMs - static_cast<int> (spent.count());
            if (again.deadlineMs <= 0)
                return response;
        }
        return run (multi, again, sink, true, sendAgain);
    }
} // namespace

//==============================================================================
HttpTransport::Response HttpTransport::exchange (const Request& request, const BodySink& sink)
{
    if (isRaised (request.abort))
    {
        Response response;
        response.outcome = Outcome::aborted;
        return response;
    }

    thread_local ThreadConnections connections;

    // A sink that starts an exchange of its own gets connections of its own.
    if (connections.inUse || connections.multi == nullptr)
    {
        ThreadConnections spare;
        return spare.multi != nullptr ? exchangeOn (spare.multi, request, sink) : Response {};
    }

    connections.inUse = true;
    auto response = exchangeOn (connections.multi, request, sink);
    connections.inUse = false;
    return response;
}

HttpTransport::Response HttpTransport::exchange (const Request& request, juce::MemoryBlock& body)
{
    body.reset();
    juce::MemoryOutputStream collected (body, false);
    const auto response = exchange (request, [&collected] (const char* data, size_t size, juce::int64)
                                    { return collected.write (data, size); });
    collected.flush();
    return response;
}

bool HttpTransport::pauseUnlessRaised (int milliseconds, const std::atomic<bool>* flag)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (milliseconds);
    while (! isRaised (flag))
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        std::this_thread::sleep_for (std::min (left, std::chrono::milliseconds (abortCheckMs)));
    }
    return false;
}

void HttpTransport::setTestTrustFile (const juce::String& path)
{
    const std::lock_guard<std::mutex> hold (trustLock);
    trustedCertificateFile = path;
}

} // namespace vsk
