#include "UrlOrigin.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace vsk;

TEST (UrlOriginTest, SameOnlyForTheSameSchemeHostAndPortPlainlyWritten)
{
    const juce::String base = "https://api.vesk.example/api/v2";
    const struct
    {
        juce::String url;
        bool same;
    } cases[] = {
        { "https://api.vesk.example/files/a.pkg?sig=1", true },
        { "HTTPS://API.Vesk.Example:443/files/a.pkg", true },
        { "https://api.vesk.example", true },
        { "http://api.vesk.example/files/a.pkg", false },
        { "https://api.vesk.example:8443/files/a.pkg", false },
        { "https://cdn.vesk.example/files/a.pkg", false },
        { "https://api.vesk.example.evil.example/a.pkg", false },
        { "https://evil.example/api.vesk.example/a.pkg", false },
        { "https://evil.example?x=https://api.vesk.example", false },
        { "https://user@api.vesk.example/a.pkg", false },
        { "https://api.vesk.example@evil.example/a.pkg", false },
        { "https://evil.example\\@api.vesk.example/a.pkg", false },
        { "https://evil.example\\.api.vesk.example/a.pkg", false },
        { "https://api%2evesk.example/a.pkg", false },
        { "https://api.vesk.example:/a.pkg", true },
        { "https://api.vesk.example:x/a.pkg", false },
        { "https://api.vesk.example:1:2/a.pkg", false },
        { "ftp://api.vesk.example/a.pkg", false },
        { "/files/a.pkg", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (UrlOrigin::same (c.url, base), c.same) << c.url;

    EXPECT_TRUE (UrlOrigin::same ("http://[::1]:8080/files/a", "http://[::1]:8080/api/v2"));
    EXPECT_FALSE (UrlOrigin::same ("http://[::1]:8081/files/a", "http://[::1]:8080/api/v2"));
    EXPECT_TRUE (UrlOrigin::same ("http://127.0.0.1/x", "http://127.0.0.1:80/api/v2"));
    EXPECT_FALSE (UrlOrigin::same ("http://localhost:8080/x", "http://127.0.0.1:8080/api/v2"));
    EXPECT_FALSE (UrlOrigin::same ("https://api.vesk.example/x", "not an address"));
}
