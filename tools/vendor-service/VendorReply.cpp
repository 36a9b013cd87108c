/*
 * Builds VendorReply values: json serialises a var into the body under the default JSON content
 * type, text switches the type to plain text, and error and missingField shape their arguments
 * into the vendor's records through json. withHeader returns an altered copy and leaves the
 * original as it was.
 */
#include "VendorReply.h"

#include "ApiClient.h"

namespace vsk
{

VendorReply VendorReply::json (int status, const juce::var& body)
{
    VendorReply reply;
    reply.status = status;
    // Passing true writes the JSON on one line, with no indentation.
    reply.body = juce::JSON::toString (body, true);
    return reply;
}

VendorReply VendorReply::text (int status, const juce::String& body)
{
    VendorReply reply;
    reply.status = status;
    reply.body = body;
    reply.contentType = "text/plain";
    return reply;
}

VendorReply VendorReply::error (int status, const juce::String& code, const juce::String& message)
{
    return json (status, ApiClient::object ({ { "error", ApiClient::object ({ { "code", code }, { "message", message } }) } }));
}

VendorReply VendorReply::missingField (const juce::String& field)
{
    return json (422, ApiClient::object ({ { "detail", juce::Array<juce::var> { ApiClient::object ({ { "loc", field }, { "msg", "field required" } }) } } }));
}

VendorReply VendorReply::withHeader (const juce::String& name, const juce::String& value) const
{
    // Works on a copy, so calls can chain on a const reply.
    auto copy = *this;
    copy.headers.set (name, value);
    return copy;
}

} // namespace vsk
