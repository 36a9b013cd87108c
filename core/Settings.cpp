#include "Settings.h"

#include "BoundedJson.h"
#include "BuildConfig.h"
#include "DurableFile.h"
#include "UrlOrigin.h"
#include "Utf8.h"

namespace vsk
{

namespace
{
    const juce::Identifier clientIdKey { "client_id" };
    const juce::Identifier apiBaseKey { "api_base" };
    const juce::Identifier lastEmailKey { "last_email" };
    const juce::Identifier rememberMeKey { "remember_me" };

    // The host of a URL: user information, port and the brackets of an IPv6 literal removed.
    // juce::URL::getDomain stops at the first ":", which would read "http://localhost:1@host/"
    // as localhost and "http://[::1]/" as "[".
    juce::String hostOf (const juce::String& url)
    {
        const auto authority = UrlOrigin::authorityOf (url).fromLastOccurrenceOf ("@", false, false);

        if (authority.startsWithChar ('['))
            return authority.substring (1).upToFirstOccurrenceOf ("]", false, false);
        return authority.upToFirstOccurrenceOf (":", false, false);
    }

    // The user's own configuration folder. Elsewhere than on a Mac the freedesktop rule holds:
    // $XDG_CONFIG_HOME when it is an absolute path (anything else is to be ignored), else
    // ~/.config. JUCE 7 looks only into user-dirs.dirs, which never names this folder.
    juce::File userConfigDirectory()
    {
       #if ! JUCE_MAC
        if (const auto configured = Utf8::environmentValue ("XDG_CONFIG_HOME"); configured.startsWithChar ('/'))
            return juce::File (configured);
       #endif
        return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
    }

    juce::String withoutTrailingSlashes (juce::String url)
    {
        while (url.endsWithChar ('/'))
            url = url.dropLastCharacters (1);
        return url;
    }
} // namespace

Settings::Settings()
{
    appDataDirectory().createDirectory();
    file = appDataDirectory().getChildFile ("settings.json");
    load();

    if (getClientId().isEmpty())
    {
        set (clientIdKey, juce::Uuid().toString());
        save();
    }
}

void Settings::load()
{
    juce::var parsed;
    if (file.existsAsFile())
        parsed = BoundedJson::parse (Utf8::readFile (file)); // the user may have edited it

    // Anything but an object at the top level (missing file, broken JSON, an array) counts
    // as empty settings.
    if (parsed.getDynamicObject() == nullptr)
        parsed = juce::var (new juce::DynamicObject());

    const juce::ScopedLock sl (lock);
    data = parsed;
}

bool Settings::save()
{
    const juce::ScopedLock saving (saveLock);
    juce::String text;
    {
        const juce::ScopedLock sl (lock);
        text = juce::JSON::toString (data, false, 15);
    }

    file.getParentDirectory().createDirectory();

    // Settings has no log to tell (it is made before the log): the result is all there is.
    juce::String ignoredReason;
    return DurableFile::replaceWithText (file, text, ignoredReason);
}

juce::var Settings::get (const juce::String& key, const juce::var& defaultValue) const
{
    const juce::ScopedLock sl (lock);
    if (auto* object = data.getDynamicObject())
        if (object->hasProperty (key))
            return object->getProperty (key);
    return defaultValue;
}

void Settings::set (const juce::Identifier& key, const juce::var& value)
{
    const juce::ScopedLock sl (lock);
    if (auto* object = data.getDynamicObject())
        object->setProperty (key, value);
}

juce::String Settings::getClientId() const
{
    return get (clientIdKey.toString(), {}).toString();
}

bool Settings::isAcceptableApiBase (const juce::String& url, juce::String& reason)
{
    const juce::URL parsed (url);
    if (! parsed.isWellFormed())
    {
        reason = "not a well-formed URL";
        return false;
    }

    // A name or password in the address would end up in the log, the support export and on
    // screen, and the client has no use for one.
    const auto acceptedUnlessUserInfo = [&]
    {
        if (! UrlOrigin::authorityOf (url).containsChar ('@'))
            return true;
        reason = "user information (a name or password) is not accepted in the address";
        return false;
    };

    const auto scheme = parsed.getScheme().toLowerCase();
    if (scheme == "https")
        return acceptedUnlessUserInfo();

    if (scheme == "http")
    {
        const auto host = hostOf (url).toLowerCase();
        if (host == "127.0.0.1" || host == "localhost" || host == "::1")
            return acceptedUnlessUserInfo();

        reason = "plain http is only accepted for 127.0.0.1 / localhost (development)";
        return false;
    }

    reason = "scheme must be https";
    return false;
}

juce::String Settings::getApiBase() const
{
    juce::String reason;

    const auto fromEnvironment = Utf8::environmentValue ("VESK_API_BASE").trim();
    if (fromEnvironment.isNotEmpty() && isAcceptableApiBase (fromEnvironment, reason))
        return withoutTrailingSlashes (fromEnvironment);

    const auto fromFile = get (apiBaseKey.toString(), {}).toString().trim();
    if (fromFile.isNotEmpty() && isAcceptableApiBase (fromFile, reason))
        return withoutTrailingSlashes (fromFile);

    return defaultApiBase();
}

bool Settings::isApiBaseOverridden() const
{
    return getApiBase() != defaultApiBase();
}

juce::String Settings::getLastEmail() const
{
    return get (lastEmailKey.toString(), {}).toString();
}

void Settings::setLastEmail (const juce::String& email)
{
    set (lastEmailKey, email);
}

bool Settings::getRememberMe() const
{
    return static_cast<bool> (get (rememberMeKey.toString(), false));
}

void Settings::setRememberMe (bool remember)
{
    set (rememberMeKey, remember);
}

juce::File Settings::appDataDirectory()
{
    return userConfigDirectory()
        .getChildFile ("Vesk Audio")
        .getChildFile ("License Manager");
}

juce::File Settings::cacheDirectory() { return appDataDirectory().getChildFile ("cache"); }
juce::File Settings::logDirectory() { return appDataDirectory().getChildFile ("logs"); }
juce::File Settings::downloadsDirectory() { return appDataDirectory().getChildFile ("downloads"); }

juce::String Settings::defaultApiBase()
{
    return BuildConfig::defaultApiBase;
}

} // namespace vsk
