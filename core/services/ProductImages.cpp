#include "ProductImages.h"

#include "HttpTransport.h"

namespace vsk
{

namespace
{
    // Names are what the server sends; control characters have no business in a file name even
    // where the file system would take them.
    juce::String withoutControlCharacters (const juce::String& text)
    {
        juce::String result;
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            if (c >= 0x20 && ! (c >= 0x7f && c <= 0x9f))
                result += c;
        }
        return result;
    }

    // Only the web: a "file:" or other scheme from the server must not make us read local files.
    bool isWebAddress (const juce::String& url)
    {
        const auto scheme = juce::URL (url).getScheme();
        return scheme.equalsIgnoreCase ("http") || scheme.equalsIgnoreCase ("https");
    }
} // namespace

// A product tile is drawn 86 px wide, 172 px on a 2x display: 2048 a side leaves a vendor
// plenty of room for a sharper master, while a decode stays at 16 MB of pixels at most.
// Progressive JPEGs from ordinary encoders have about 10 scans.
const PictureDecoder::Limits ProductImages::limits {};

ProductImages::ProductImages (Log& logToUse, const juce::File& imagesDirectory) : log (logToUse), folder (imagesDirectory)
{
}

juce::File ProductImages::fileFor (const juce::String& productId, const juce::String& url) const
{
    const auto name = juce::URL (url).getFileName();

    auto extension = name.fromLastOccurrenceOf (".", true, false);
    if (extension.length() >= 6)
        extension = ".png";

    // Everything comes from the server: it may only ever name one file inside the folder.
    const auto fileName = juce::File::createLegalFileName (withoutControlCharacters (productId + extension));
    if (fileName.isEmpty() || fileName.containsOnly ("."))
        return {};

    // Not getChildFile: it reads a leading "~" as someone's home folder.
    const juce::File file (folder.getFullPathName() + juce::File::getSeparatorString() + fileName);
    if (file.getParentDirectory() != folder || file.getFileName() != fileName)
        return {};

    return file;
}

bool ProductImages::fetch (const juce::String& url, const juce::File& file, const juce::String& productId,
                           const std::atomic<bool>* stop, juce::Image& decoded)
{
    if (file == juce::File() || (file.existsAsFile() && file.getSize() > 0) || ! isWebAddress (url))
        return false;

    // A plain GET: no headers of ours and no credentials go to a picture host.
    HttpTransport::Request request;
    request.url = juce::URL (url).toString (true);
    request.connectTimeoutMs = connectionTimeoutMs;
    request.stallSeconds = connectionTimeoutMs / 1000;
    request.deadlineMs = deadlineMs;
    request.maxRedirects = maxRedirects;
    request.maxBodyBytes = maxBytes;
    request.abort = stop;

    // An oversized picture is cut at the cap and still kept when what arrived decodes.
    juce::MemoryBlock data;
    const auto answer = HttpTransport::exchange (request, data);
    if (! answer.complete() && answer.outcome != HttpTransport::Outcome::tooLarge)
        return false;

    // Whatever the status: an error page does not decode and is not kept (and, not being a
    // picture at all, is not logged either). Decoded at the size it is kept, once.
    const auto box = pictureBox();
    const auto backdrop = pictureBackdrop();
    const auto result = PictureDecoder::decode (data.getData(), data.getSize(), limits, box, stop);
    if (! result.succeeded())
    {
        if (result.outcome == PictureDecoder::Outcome::refused)
            log.write (Log::Level::Warn, "catalog", "picture of " + productId + " not kept: " + result.problem);
        return false;
    }

    if (! file.replaceWithData (data.getData(), data.getSize()))
        return false;
    decoded = fitted (result.image, box, backdrop);
    return true;
}

juce::Image ProductImages::picture (const juce::File& file, const juce::String& productId,
                                    const std::atomic<bool>* stop) const
{
    if (file == juce::File() || ! file.existsAsFile())
        return {};

    auto decoded = load (file, pictureBox(), stop, pictureBackdrop());
    if (decoded.outcome == PictureDecoder::Outcome::refused)
        log.write (Log::Level::Warn, "catalog", "picture of " + productId + " not shown: " + decoded.problem);
    return decoded.image;
}

void ProductImages::setPictureBox (juce::Point<int> box, juce::Colour backdrop)
{
    boxWidth = juce::jmax (0, box.x);
    boxHeight = juce::jmax (0, box.y);
    backdropArgb = backdrop.getARGB();
}

juce::Point<int> ProductImages::pictureBox() const
{
    return { boxWidth.load(), boxHeight.load() };
}

juce::Colour ProductImages::pictureBackdrop() const
{
    return juce::Colour (backdropArgb.load());
}

PictureDecoder::Result ProductImages::load (const juce::File& file, juce::Point<int> box, const std::atomic<bool>* stop,
                                           juce::Colour backdrop)
{
    if (file == juce::File() || ! file.existsAsFile())
        return { {}, PictureDecoder::Outcome::notAPicture, "no file" };

    // Never more than a download may bring: the file may have been changed behind our back.
    if (file.getSize() > maxBytes)
        return { {}, PictureDecoder::Outcome::refused, "a file of " + juce::String (file.getSize()) + " bytes" };

    juce::MemoryBlock data;
    if (! file.loadFileAsData (data))
        return { {}, PictureDecoder::Outcome::notAPicture, "unreadable file" };

    auto decoded = PictureDecoder::decode (data.getData(), data.getSize(), limits, box, stop);
    if (decoded.succeeded())
        decoded.image = fitted (decoded.image, box, backdrop);
    return decoded;
}

juce::Image ProductImages::fitted (const juce::Image& picture, juce::Point<int> box, juce::Colour backdrop)
{
    if (! picture.isValid())
        return picture;

    auto kept = picture;
    if (box.x > 0 && box.y > 0)
    {
        const auto scale = juce::jmin ((double) box.x / picture.getWidth(), (double) box.y / picture.getHeight());
        const auto width = juce::jmax (1, juce::roundToInt (picture.getWidth() * scale));
        const auto height = juce::jmax (1, juce::roundToInt (picture.getHeight() * scale));
        // What the rows did at every paint before: the same high-quality resampling, done once.
        if (width != picture.getWidth() || height != picture.getHeight())
            kept = picture.rescaled (width, height, juce::Graphics::highResamplingQuality);
    }

    if (! kept.hasAlphaChannel() || ! backdrop.isOpaque())
        return kept;

    // The same blend the row's paint would make onto the backdrop, made once: drawn where it
    // lands on whole pixels, the opaque copy gives the very same pixels.
    juce::Image opaque (juce::Image::RGB, kept.getWidth(), kept.getHeight(), false);
    {
        juce::Graphics g (opaque);
        g.fillAll (backdrop);
        g.drawImageAt (kept, 0, 0);
    }
    return opaque;
}

} // namespace vsk
