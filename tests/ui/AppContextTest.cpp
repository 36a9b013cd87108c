/*
 * Checks that destroying AppContext lets running service requests finish and log before the log
 * closes. Three scripted endpoints answer after 400 ms; the test waits until each request has
 * reached the fake server, resets the context, and reads vsk.log: the start line first, "log
 * closed" last, and an "[api]" line for each path strictly between them.
 */
#include "AppContext.h"
#include "support/UiTestSupport.h"

#include <gtest/gtest.h>

using namespace vsk;
using namespace vsk::test;

TEST (AppContext, LogRecordsEveryServiceStoppingBeforeItCloses)
{
    FakeVendorHome vendor;
    auto& server = vendor.server;

    // Three services each busy with a slow request when the container goes.
    const juce::String latest = "/api/v2/license-manager/latest";
    const juce::String products = "/api/v2/account/products";
    const juce::String reset = "/api/v2/auth/password-reset";
    server.script ("GET", latest, FakeResponse::error (404, "not_found", "No release").withDelay (400));
    server.script ("GET", products, FakeResponse::json (200, juce::JSON::parse (R"({"products": []})")).withDelay (400));
    server.script ("POST", reset, FakeResponse::json (200, juce::var()).withDelay (400));

    auto context = std::make_unique<AppContext>();
    context->selfUpdate.check ({});
    context->catalog.refresh ({});
    context->auth.requestPasswordReset ("customer@example.com", {});
    // Waiting for each request to arrive makes sure all three are still inside their 400 ms delay
    // when the context is destroyed.
    ASSERT_TRUE (pumpUntil ([&]
    {
        return server.count ("GET", latest) >= 1 && server.count ("GET", products) >= 1 && server.count ("POST", reset) >= 1;
    }));

    context.reset();

    const auto lines = readLines (Settings::logDirectory().getChildFile ("vsk.log"));
    ASSERT_GE (lines.size(), 5);
    EXPECT_TRUE (lines[0].contains ("VESK License Manager 1.0.7 started (")) << lines[0];
    EXPECT_TRUE (lines[lines.size() - 1].endsWith ("log closed")) << lines[lines.size() - 1];

    // Each running job finished, and logged its answer, before the log closed.
    for (const auto& path : { latest, products, reset })
    {
        int answered = -1;
        // Searches only between the first and last lines and matches the path without its
        // "/api/v2" prefix, for example "/auth/password-reset"; answered stays -1 when no line
        // matches.
        for (int i = 1; i < lines.size() - 1; ++i)
            if (lines[i].contains ("[api]") && lines[i].contains (path.fromFirstOccurrenceOf ("/api/v2", false, false)))
                answered = i;
        EXPECT_GT (answered, 0) << path;
    }
}
