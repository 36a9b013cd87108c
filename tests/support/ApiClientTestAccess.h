#pragma once

#include "ApiClient.h"

namespace vsk::test
{

// Plants tokens in an ApiClient directly, for states no server response produces (an access
// token without a known expiry, a refresh token without an access token).
struct ApiClientTestAccess
{
    static void setTokens (ApiClient& api, const TokenSet& tokens)
    {
        api.storeTokens (tokens);
    }
};

} // namespace vsk::test
