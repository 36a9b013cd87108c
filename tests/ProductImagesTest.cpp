/*
 * Exercises PictureDecoder on its own, and the catalog's product-image path through
 * CatalogFixture's scripted server. The decoder tests compare its output with
 * juce::ImageFileFormat. They also check which inputs are refused, and with what problem text and
 * outcome, and they cover stop requests and JPEG scaling in eighths. The fixture tests run a
 * refresh, then read Catalog::getEntries, the images folder, the server's request counts and the
 * catalog log lines to see which pictures are fetched, stored, fitted to the row box and shown.
 * Several tests build a second Catalog on the same cache folder to see what a restart reads back
 * from disk.
 */
#include "ProductImages.h"

#include "support/CatalogFixture.h"
#include "support/HostileServer.h"
#include "support/PictureFixtures.h"

using namespace vsk;
using namespace vsk::test;

namespace
{
// Adds nothing to CatalogFixture; it exists so the TEST_F cases below get the fixture's server,
// catalog, cache folder, images() folder and helpers such as listed, imageUrl, refreshAndWait and
// pumpUntil.
class ProductImagesTest : public CatalogFixture
{
};

namespace fixtures = PictureFixtures;

// A complete GIF file: well-formed, but neither PNG nor JPEG, so the decoder must call it not a
// picture rather than refuse it.
const juce::uint8 gifBytes[] = { 'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xff, 0xff, 0xff, 0, 0, 0,
                                 '!', 0xf9, 4, 1, 0, 0, 0, 0, ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 'D', 1, 0, ';' };

// Decodes with ProductImages::limits, the limits the catalog itself uses, so a refusal seen here
// matches what a refresh would report. An empty box asks for no scaling, which the eighths test
// relies on for its full-size case, and a null stop means no stop can be requested.
PictureDecoder::Result decode (const juce::MemoryBlock& data, juce::Point<int> box = {},
                               const std::atomic<bool>* stop = nullptr)
{
    return PictureDecoder::decode (data.getData(), data.getSize(), ProductImages::limits, box, stop);
}

// The largest difference of one colour channel (alpha included) between the two pictures.
int largestDifference (const juce::Image& a, const juce::Image& b)
{
    // Reads each pixel of a at the same place in b, so b must be at least as large as a; the
    // caller asserts equal bounds before calling. Returns 0 only when every channel of every pixel
    // matches.
    int largest = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);
            for (const auto d : { p.getRed() - q.getRed(), p.getGreen() - q.getGreen(), p.getBlue() - q.getBlue(),
                                  p.getAlpha() - q.getAlpha() })
                largest = juce::jmax (largest, std::abs (d));
        }
    return largest;
}
} // namespace

//==============================================================================
TEST (PictureDecoder, OrdinaryPicturesComeOutAsJucesOwnDecoderSeesThem)
{
    const struct
    {
        const char* label;
        juce::MemoryBlock bytes;
        int tolerance; // JUCE decodes JPEG with an older libjpeg, whose arithmetic differs a little
    } cases[] = {
        { "PNG without alpha", fixtures::png (40, 30, juce::Image::RGB), 0 },
        { "PNG with alpha", fixtures::png (40, 30, juce::Image::ARGB), 0 },
        { "baseline JPEG", fixtures::jpeg (40, 30, false), 6 },
        { "progressive JPEG", fixtures::jpeg (40, 30, true), 6 },
        { "grey JPEG", fixtures::jpeg (40, 30, false, true), 6 },
    };

    // An ASSERT_ failure inside the loop ends the whole test at the first failing case;
    // SCOPED_TRACE adds the case label to every failure message.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto ours = decode (c.bytes);
        // JUCE's own loader is the reference: bounds and alpha must match exactly, pixel values
        // within the case's tolerance.
        const auto theirs = juce::ImageFileFormat::loadFrom (c.bytes.getData(), c.bytes.getSize());
        ASSERT_TRUE (ours.succeeded()) << ours.problem;
        EXPECT_EQ (ours.problem, "");
        EXPECT_EQ (ours.outcome, PictureDecoder::Outcome::decoded);
        ASSERT_EQ (ours.image.getBounds(), theirs.getBounds());
        EXPECT_EQ (ours.image.hasAlphaChannel(), theirs.hasAlphaChannel());
        EXPECT_LE (largestDifference (ours.image, theirs), c.tolerance);
    }
}

TEST (PictureDecoder, WhatWouldCostTooMuchIsRefusedBeforeItsPixels)
{
    // Used three times below: decoded as is, with its last scan repeated, and cut after 40 bytes.
    const auto progressive = fixtures::jpeg (64, 64, true);
    const auto png = fixtures::png (64, 48, juce::Image::ARGB);

    // Each refusal sits just past a limit: 2049 against the 2048 a side named in the messages, and
    // 300 scans against 64. The stuffed frame and the 100000 x 100000 claim are judged from what
    // the header states, so no picture that large is ever produced.
    const struct
    {
        const char* label;
        juce::MemoryBlock bytes;
        const char* problem; // empty: decodes
    } cases[] = {
        { "a stuffed FF 00 hiding a 16000 x 16000 frame", fixtures::stuffedFrameJpeg (16000, 16000),
          "16000 x 16000 pixels, more than 2048 a side" },
        { "a PNG claiming 100000 x 100000", fixtures::pngClaiming (100000, 100000), "PNG: " },
        { "a PNG claiming 2049 x 1", fixtures::pngClaiming (2049, 1), "PNG: " },
        { "a PNG 2049 wide", fixtures::png (2049, 1, juce::Image::RGB), "PNG: " },
        { "a JPEG 2049 high", fixtures::jpeg (1, 2049, false), "1 x 2049 pixels, more than 2048 a side" },
        { "a progressive JPEG as encoders make it", progressive, "" },
        { "its last scan repeated 300 times", fixtures::withLastScanRepeated (progressive, 300), "more than 64 scans" },
        { "a PNG cut in its pixels", fixtures::truncated (png, png.getSize() / 2), "PNG: " },
        { "a JPEG cut in its header", fixtures::truncated (progressive, 40), "damaged JPEG: " },
        { "a GIF", juce::MemoryBlock (gifBytes, sizeof (gifBytes)), "neither PNG nor JPEG" },
        { "nothing", juce::MemoryBlock(), "no data" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto result = decode (c.bytes);
        const juce::String problem (c.problem);
        EXPECT_EQ (result.succeeded(), problem.isEmpty()) << result.problem;
        // The expected outcome follows from the problem text: empty means decoded, the two
        // not-a-picture texts mean notAPicture, and any other problem means refused. A new case
        // with another not-a-picture message would need this mapping extended.
        EXPECT_EQ (result.outcome, problem.isEmpty()                                       ? PictureDecoder::Outcome::decoded
                                   : problem == "neither PNG nor JPEG" || problem == "no data" ? PictureDecoder::Outcome::notAPicture
                                                                                             : PictureDecoder::Outcome::refused);
        // Only a prefix is compared, so PNG and damaged-JPEG problems may carry the decoder's
        // detail after their fixed start. An empty expected problem matches any text here; the
        // succeeded check above is what requires a clean decode in that case.
        EXPECT_TRUE (result.problem.startsWith (c.problem)) << result.problem;
    }
}

TEST (PictureDecoder, AStopRequestEndsADecode)
{
    // The flag is set before each decode starts, so this checks that a pending request is honoured
    // for PNG, baseline JPEG and progressive JPEG alike, giving the stopped outcome rather than
    // refused.
    const std::atomic<bool> stop { true };
    for (const auto& bytes : { fixtures::png (300, 200, juce::Image::RGB), fixtures::jpeg (300, 200, false),
                               fixtures::jpeg (300, 200, true) })
    {
        const auto result = decode (bytes, {}, &stop);
        EXPECT_FALSE (result.succeeded());
        EXPECT_EQ (result.outcome, PictureDecoder::Outcome::stopped);
        EXPECT_EQ (result.problem, "stopped");
    }
}

TEST (PictureDecoder, AJpegIsDecodedAtTheSmallestEighthThatStillFillsTheBox)
{
    // Worked example for the first case: fitting 800 x 400 into 86 x 78 needs a scale of
    // min(86/800, 78/400) = 0.1075, so 86 x 43. One eighth gives 100 x 50, which still covers
    // that, so one eighth is decoded. For 300 x 400 the scale is 0.375, exactly three eighths,
    // giving 300 x 150. A box larger than the file stays at eight eighths.
    const auto jpeg = fixtures::jpeg (800, 400, false);
    const struct
    {
        juce::Point<int> box;
        juce::Rectangle<int> decoded;
    } cases[] = {
        { { 86, 78 }, { 100, 50 } },   // needs 86 x 43: an eighth
        { { 300, 400 }, { 300, 150 } }, // three eighths
        { { 400, 400 }, { 400, 200 } },
        { { 1600, 1600 }, { 800, 400 } }, // never larger than the file
        { {}, { 800, 400 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (decode (jpeg, c.box).image.getBounds(), c.decoded) << c.box.toString();
}

//==============================================================================
TEST_F (ProductImagesTest, HostilePicturesAreNeitherKeptNorShownAndSayWhy)
{
    const struct
    {
        const char* productId;
        juce::MemoryBlock bytes;
        const char* problem;
    } cases[] = {
        { "stuffed", fixtures::stuffedFrameJpeg (16000, 16000), "16000 x 16000 pixels, more than 2048 a side" },
        { "scans", fixtures::withLastScanRepeated (fixtures::jpeg (128, 128, true), 300), "more than 64 scans" },
        { "claims", fixtures::pngClaiming (100000, 100000), "PNG: " },
    };

    // Served by the host, and (as an older version would have kept them) already in the folder.
    juce::Array<juce::var> products;
    // Each case adds two products in this order. The first has its hostile bytes served by the
    // host. The second, kept-<id>, has the same bytes written straight into the images folder
    // while its URL points at a path nothing serves. The checks below index them as 2*i and 2*i+1,
    // so this order must stay.
    for (const auto& c : cases)
    {
        // Every path ends in .png and is served as image/png even for JPEG bytes, so neither the
        // name nor the content type decides how the bytes are decoded.
        const auto path = "/img/" + juce::String (c.productId) + ".png";
        server.serveFile (path, c.bytes, "image/png");
        products.add (listed ("lic-" + juce::String (c.productId), c.productId, "P", "1.0", imageUrl (path)));
        // The catalog names the kept-<id> entry's file from its id and the .png of its URL. That
        // gives this same name, so the bytes are found as an image already in the folder.
        const auto kept = images().getChildFile ("kept-" + juce::String (c.productId) + ".png");
        ASSERT_TRUE (kept.replaceWithData (c.bytes.getData(), c.bytes.getSize()));
        products.add (listed ("lic-kept-" + juce::String (c.productId), "kept-" + juce::String (c.productId), "P", "1.0",
                              imageUrl ("/img/none.png")));
    }
    server.setProducts (products);

    ASSERT_TRUE (refreshAndWait().ok);
    const auto entries = catalog->getEntries();
    ASSERT_EQ (entries.size(), 2 * (int) std::size (cases));
    for (int i = 0; i < (int) std::size (cases); ++i)
    {
        const juce::String id (cases[i].productId);
        SCOPED_TRACE (id);
        // The fetched bytes were refused, so no file exists under the product's own name.
        EXPECT_FALSE (images().getChildFile (id + ".png").exists());
        EXPECT_FALSE (entries[2 * i].picture.isValid());
        EXPECT_FALSE (entries[2 * i + 1].picture.isValid());
        bool fetched = false, shown = false;
        for (const auto& line : catalogLines())
        {
            // Matched as the start of one log line, with two spaces after WARN. "not kept" is the
            // wording for a fetched picture and "not shown" for one read from the folder; each is
            // followed by the decoder's problem text.
            fetched = fetched || line.startsWith ("WARN  [catalog] picture of " + id + " not kept: " + cases[i].problem);
            shown = shown || line.startsWith ("WARN  [catalog] picture of kept-" + id + " not shown: " + cases[i].problem);
        }
        EXPECT_TRUE (fetched) << catalogLines().joinIntoString ("\n");
        EXPECT_TRUE (shown) << catalogLines().joinIntoString ("\n");
    }
}

TEST_F (ProductImagesTest, APictureIsDecodedOnceOffTheMessageThreadAtTheSizeTheRowsDrawIt)
{
    // Worked sizes for the 86 x 78 box: 200 x 100 scales by min(0.43, 0.78) to 86 x 43, and 256 x
    // 256 by min(0.336, 0.305) to 78 x 78. The product listed without a URL gets no picture.
    catalog->setPictureBox ({ 86, 78 });
    server.serveFile ("/img/wide.png", fixtures::png (200, 100, juce::Image::RGB), "image/png");
    server.serveFile ("/img/square.jpg", fixtures::jpeg (256, 256, false), "image/jpeg");
    server.setProducts (array ({ listed ("lic-w", "wide", "W", "1.0", imageUrl ("/img/wide.png")),
                                 listed ("lic-s", "square", "S", "1.0", imageUrl ("/img/square.jpg")),
                                 listed ("lic-n", "none", "N", "1.0") }));

    ASSERT_TRUE (refreshAndWait().ok);
    const auto first = catalog->getEntries();
    ASSERT_EQ (first.size(), 3);
    EXPECT_EQ (first[0].picture.getBounds(), juce::Rectangle<int> (86, 43));
    EXPECT_EQ (first[1].picture.getBounds(), juce::Rectangle<int> (78, 78));
    EXPECT_FALSE (first[2].picture.isValid());

    // A later refresh keeps the decoded pixels instead of decoding the files again.
    ASSERT_TRUE (refreshAndWait().ok);
    const auto second = catalog->getEntries();
    // Equal ImagePixelData pointers mean the second refresh handed out the same pixels rather than
    // decoding anew.
    EXPECT_EQ (second[0].picture.getPixelData(), first[0].picture.getPixelData());
    EXPECT_EQ (second[1].picture.getPixelData(), first[1].picture.getPixelData());

    // Loaded from the cache file, the entries come at once and their pictures after, as a change.
    Catalog restored (api, log, cacheDir);
    restored.setAccount (customer);
    restored.setPictureBox ({ 172, 156 });
    // While this job is held, the entries loaded from the cache can be seen without a picture;
    // signalling release lets the pictures arrive.
    auto* held = new HeldJob();
    CatalogTestAccess::addJob (restored, held);
    restored.loadCache();
    EXPECT_FALSE (restored.getEntries()[0].picture.isValid());
    held->release.signal();
    // Waits for the second entry's picture; the first is then expected to be present as well.
    EXPECT_TRUE (pumpUntil ([&] { return restored.getEntries()[1].picture.isValid(); }));
    EXPECT_EQ (restored.getEntries()[0].picture.getBounds(), juce::Rectangle<int> (172, 86));
    EXPECT_EQ (restored.getEntries()[1].picture.getBounds(), juce::Rectangle<int> (156, 156));
    // Two refreshes and a restore still cost one download, because later reads come from the
    // images folder.
    EXPECT_EQ (server.count ("GET", "/img/wide.png"), 1);
}

// With the colour the rows draw on, a picture with transparency is kept drawn on it, in RGB,
// whether it came by a refresh or from the images folder; an opaque one is kept as decoded.
TEST_F (ProductImagesTest, APictureWithTransparencyIsKeptDrawnOnTheRowsBackdrop)
{
    // An opaque colour, so a transparent PNG drawn on it keeps no alpha. The expected picture
    // comes from ProductImages::fitted applied to JUCE's own decode of the same file.
    const juce::Colour backdrop (0xff0b1426);
    catalog->setPictureBox ({ 86, 78 }, backdrop);
    const auto clear = fixtures::png (256, 256, juce::Image::ARGB);
    server.serveFile ("/img/clear.png", clear, "image/png");
    server.serveFile ("/img/solid.jpg", fixtures::jpeg (256, 256, false), "image/jpeg");
    server.setProducts (array ({ listed ("lic-c", "clear", "C", "1.0", imageUrl ("/img/clear.png")),
                                 listed ("lic-s", "solid", "S", "1.0", imageUrl ("/img/solid.jpg")) }));

    const auto expected = ProductImages::fitted (juce::ImageFileFormat::loadFrom (clear.getData(), clear.getSize()),
                                                 { 86, 78 }, backdrop);
    // Checks the premise: with a backdrop, fitted returns RGB.
    ASSERT_EQ (expected.getFormat(), juce::Image::RGB);

    ASSERT_TRUE (refreshAndWait().ok);
    const auto fetched = catalog->getEntries();
    ASSERT_EQ (fetched.size(), 2);
    EXPECT_EQ (fetched[0].picture.getFormat(), juce::Image::RGB);
    EXPECT_TRUE (PictureFixtures::samePixels (fetched[0].picture, expected));
    EXPECT_EQ (fetched[1].picture.getFormat(), juce::Image::RGB);
    // The opaque JPEG is kept as decoded: RGB, fitted to 78 x 78.
    EXPECT_EQ (fetched[1].picture.getBounds(), juce::Rectangle<int> (78, 78));

    // Read back from the images folder after a restart: the same.
    Catalog restored (api, log, cacheDir);
    restored.setAccount (customer);
    restored.setPictureBox ({ 86, 78 }, backdrop);
    restored.loadCache();
    // Read back from the images folder, the picture is drawn on the backdrop exactly as after the
    // refresh.
    ASSERT_TRUE (pumpUntil ([&] { return restored.getEntries()[0].picture.isValid(); }));
    EXPECT_EQ (restored.getEntries()[0].picture.getFormat(), juce::Image::RGB);
    EXPECT_TRUE (PictureFixtures::samePixels (restored.getEntries()[0].picture, expected));

    // Without a backdrop the transparency stays.
    Catalog plain (api, log, cacheDir);
    plain.setAccount (customer);
    plain.setPictureBox ({ 86, 78 });
    plain.loadCache();
    ASSERT_TRUE (pumpUntil ([&] { return plain.getEntries()[0].picture.isValid(); }));
    EXPECT_EQ (plain.getEntries()[0].picture.getFormat(), juce::Image::ARGB);
}

//==============================================================================
TEST_F (ProductImagesTest, ADecodableImageIsKeptAsSentAndFetchedWithoutCredentialsOnlyOnce)
{
    const auto png = pngImage();
    server.serveFile ("/img/foo.png", png, "image/png");
    // The query string is sent with the request but plays no part in the file name, which is
    // com.vesk.foo.png.
    server.setProducts (array ({ listed ("lic-foo", "com.vesk.foo", "Foo", "1.0", imageUrl ("/img/foo.png?size=large")) }));
    server.setManifest ("com.vesk.foo", manifestFor ("com.vesk.foo", "Foo", "1.0")); // no image of its own

    ASSERT_TRUE (refreshAndWait().ok);
    const auto file = catalog->getEntries()[0].imageFile;
    EXPECT_EQ (file, images().getChildFile ("com.vesk.foo.png"));
    juce::MemoryBlock stored;
    ASSERT_TRUE (file.loadFileAsData (stored));
    // Stored byte for byte as sent, not re-encoded from the decoded picture.
    EXPECT_EQ (stored, png);

    const auto fetches = server.requestsTo ("GET", "/img/foo.png");
    ASSERT_EQ (fetches.size(), 1u);
    EXPECT_EQ (fetches[0].path, "/img/foo.png?size=large");
    // The image request must carry none of the catalog's credential, client or cookie headers.
    for (const auto* header : { "Authorization", "X-Vesk-Client", "X-Vesk-Client-Id", "Cookie" })
        EXPECT_FALSE (fetches[0].hasHeader (header)) << header;

    // The second refresh finds the non-empty file and does not fetch it again.
    ASSERT_TRUE (refreshAndWait().ok);
    EXPECT_EQ (server.count ("GET", "/img/foo.png"), 1);
}

TEST_F (ProductImagesTest, OnlyDataThatDecodesAsAnImageIsKept)
{
    const auto png = pngImage();
    juce::MemoryBlock pngThenPadding (png);
    // Zero-fills up to 5 MiB after the PNG. A download kept to its first maxBytes bytes still
    // holds the whole PNG, so that case stores exactly maxBytes bytes that decode.
    pngThenPadding.setSize (5 * 1024 * 1024, true);
    // maxBytes zero bytes come first, so the first maxBytes bytes hold no picture and nothing is
    // stored.
    juce::MemoryBlock paddingThenPng (static_cast<size_t> (ProductImages::maxBytes), true);
    paddingThenPng.append (png.getData(), png.getSize());

    auto html = FakeResponse::text (200, "<html><body>Not here</body></html>");
    html.contentType = "text/html";
    auto notFound = html;
    notFound.status = 404;
    // A PNG answered with status 500 is still stored: the body decoding is what decides, not the
    // status.
    FakeResponse pngWithError;
    pngWithError.status = 500;
    pngWithError.bytes = png;
    pngWithError.contentType = "image/png";

    struct Case
    {
        const char* label;
        FakeResponse response;
        std::optional<juce::int64> storedSize; // nothing stored when empty
    };
    const Case cases[] = {
        { "html page", html, std::nullopt },
        { "html error page", notFound, std::nullopt },
        { "empty answer", FakeResponse::text (200, ""), std::nullopt },
        { "image with an error status", pngWithError, static_cast<juce::int64> (png.getSize()) },
        { "image cut at 4 MiB still decodes", FakeResponse(), static_cast<juce::int64> (ProductImages::maxBytes) },
        { "image beyond 4 MiB", FakeResponse(), std::nullopt },
    };

    juce::Array<juce::var> products;
    for (int i = 0; i < (int) std::size (cases); ++i)
    {
        const auto path = "/img/" + juce::String (i) + ".png";
        // Indices 4 and 5 are the two padded cases in the table, served as files rather than
        // scripted responses; reordering the table would mismatch them.
        if (i == 4)
            server.serveFile (path, pngThenPadding, "image/png");
        else if (i == 5)
            server.serveFile (path, paddingThenPng, "image/png");
        else
            server.script ("GET", path, cases[i].response);
        products.add (listed ("lic-" + juce::String (i), "p" + juce::String (i), "P", "1.0", imageUrl (path)));
    }
    server.setProducts (products);

    ASSERT_TRUE (refreshAndWait().ok);
    const auto entries = catalog->getEntries();
    ASSERT_EQ (entries.size(), (int) std::size (cases));
    for (int i = 0; i < entries.size(); ++i)
    {
        SCOPED_TRACE (cases[i].label);
        const auto file = entries[i].imageFile;
        EXPECT_EQ (file, images().getChildFile ("p" + juce::String (i) + ".png"));
        if (cases[i].storedSize.has_value())
        {
            EXPECT_EQ (file.getSize(), *cases[i].storedSize);
            juce::MemoryBlock stored;
            file.loadFileAsData (stored);
            // Only the PNG's own length is compared, so the zero padding after it in the capped
            // case does not matter.
            EXPECT_EQ (memcmp (stored.getData(), png.getData(), png.getSize()), 0);
        }
        else
        {
            EXPECT_FALSE (file.exists());
        }
    }
}

TEST_F (ProductImagesTest, OnlyPngAndJpegPicturesWithinThePixelLimitAreKept)
{
    const auto encode = [] (juce::ImageFileFormat&& format, int width, int height)
    {
        juce::MemoryOutputStream out;
        // RGB: JUCE's PNG writer reads a single-channel image as if it had four bytes a pixel, past its end.
        format.writeImageToStream (juce::Image (juce::Image::RGB, width, height, true), out);
        return out.getMemoryBlock();
    };
    // A one-pixel GIF, and the same with its image descriptor claiming 4097 x 4097, whose data
    // then ends long before the picture does. Never decoded here: JUCE's GIF decoder reads past
    // its buffers on the second.
    const unsigned char gifBytes[] = { 'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xff, 0xff, 0xff, 0, 0, 0,
                                       '!', 0xf9, 4, 1, 0, 0, 0, 0, ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 'D', 1, 0, ';' };
    const juce::MemoryBlock gif (gifBytes, sizeof (gifBytes));
    auto bigGif = gif;
    // Changes only the copy; gif keeps its one-pixel header.
    for (int offset : { 32, 34 })
    {
        bigGif[offset] = 0x01;
        bigGif[offset + 1] = 0x10;
    }

    // Stray bytes after the first segment, which libjpeg skips (with a warning) and decodes.
    const auto withStrayBytes = [] (juce::MemoryBlock jpeg)
    {
        const auto* d = static_cast<const juce::uint8*> (jpeg.getData());
        // In a JPEG, bytes 0 to 3 are the start marker and the first segment's marker, and bytes 4
        // and 5 hold that segment's big-endian length, which counts the length bytes themselves. A
        // length of 16 puts the stray bytes at offset 20, just after the segment.
        const auto afterFirstSegment = 4 + (size_t) ((d[4] << 8) | d[5]);
        const juce::uint8 stray[] = { 0x00, 0x12, 0xfe, 0x34 };
        jpeg.insert (stray, sizeof (stray), afterFirstSegment);
        return jpeg;
    };

    struct Case
    {
        const char* label;
        juce::MemoryBlock bytes;
        bool kept;
    };
    const Case cases[] = {
        { "small PNG", encode (juce::PNGImageFormat(), 40, 30), true },
        { "small JPEG", encode (juce::JPEGImageFormat(), 40, 30), true },
        { "small JPEG with stray bytes between segments", withStrayBytes (encode (juce::JPEGImageFormat(), 40, 30)), true },
        { "small GIF", gif, false },
        { "PNG at the limit", encode (juce::PNGImageFormat(), 2048, 2048), true },
        { "PNG over the limit", encode (juce::PNGImageFormat(), 2049, 2048), false },
        { "JPEG over the limit", encode (juce::JPEGImageFormat(), 2048, 2049), false },
        { "GIF over the limit", bigGif, false },
    };

    juce::Array<juce::var> products;
    for (int i = 0; i < (int) std::size (cases); ++i)
    {
        SCOPED_TRACE (cases[i].label);
        // Every case fits under maxBytes, so any refusal here comes from the format or the pixel
        // limit, not the download size.
        ASSERT_LE (cases[i].bytes.getSize(), (size_t) ProductImages::maxBytes);
        // Each non-GIF input must load in JUCE, so a refused PNG or JPEG is refused for the limit
        // and not for being broken. GIFs skip this for the reason given above.
        if (cases[i].bytes[0] != 'G')
        {
            ASSERT_TRUE (juce::ImageFileFormat::loadFrom (cases[i].bytes.getData(), cases[i].bytes.getSize()).isValid());
        }
        const auto path = "/img/" + juce::String (i) + ".img";
        // Served as application/octet-stream under a .img path, so only the bytes tell PNG, JPEG
        // and GIF apart.
        server.serveFile (path, cases[i].bytes, "application/octet-stream");
        products.add (listed ("lic-" + juce::String (i), "p" + juce::String (i), "P", "1.0", imageUrl (path)));
    }
    server.setProducts (products);

    ASSERT_TRUE (refreshAndWait().ok);
    const auto entries = catalog->getEntries();
    ASSERT_EQ (entries.size(), (int) std::size (cases));
    for (int i = 0; i < entries.size(); ++i)
    {
        SCOPED_TRACE (cases[i].label);
        EXPECT_EQ (entries[i].imageFile.exists(), cases[i].kept);
    }
}

TEST_F (ProductImagesTest, AnEmptyCachedImageIsFetchedAgainAndANonEmptyOneNever)
{
    const auto png = pngImage();
    server.serveFile ("/img/empty.png", png, "image/png");
    server.serveFile ("/img/stale.png", png, "image/png");
    // An empty file counts as missing and is fetched again. A non-empty one counts as cached even
    // when it does not decode, and is left untouched.
    ASSERT_TRUE (images().getChildFile ("empty.png").replaceWithText (""));
    ASSERT_TRUE (images().getChildFile ("stale.png").replaceWithText ("an old picture that no longer decodes"));
    server.setProducts (array ({ listed ("lic-1", "empty", "E", "1.0", imageUrl ("/img/empty.png")),
                                 listed ("lic-2", "stale", "S", "1.0", imageUrl ("/img/stale.png")) }));

    ASSERT_TRUE (refreshAndWait().ok);
    EXPECT_EQ (server.count ("GET", "/img/empty.png"), 1);
    EXPECT_EQ (images().getChildFile ("empty.png").getSize(), (juce::int64) png.getSize());
    EXPECT_EQ (server.count ("GET", "/img/stale.png"), 0);
    EXPECT_EQ (images().getChildFile ("stale.png").loadFileAsString(), "an old picture that no longer decodes");
}

TEST_F (ProductImagesTest, AnImageThatDoesNotArriveGivesUpAfterTheConnectionTimeOut)
{
    // The answer comes after 16 s. The refresh still succeeds, and the 9 to 15 s window shows the
    // fetch was abandoned on a time-out, neither at once nor after the full delay. Nothing is
    // stored.
    server.script ("GET", "/img/slow.png", FakeResponse::text (200, "late").withDelay (16000));
    server.setProducts (array ({ listed ("lic-1", "slow", "S", "1.0", imageUrl ("/img/slow.png")) }));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (refreshAndWait().ok);
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;
    EXPECT_GE (elapsed, 9000.0);
    EXPECT_LT (elapsed, 15000.0);
    EXPECT_FALSE (images().getChildFile ("slow.png").exists());
}


TEST_F (ProductImagesTest, OnlyWebAddressesAreFetched)
{
    TempDir elsewhere;
    const auto localPicture = elsewhere / "picture.png";
    ASSERT_TRUE (localPicture.replaceWithData (pngImage().getData(), pngImage().getSize()));
    // A file: URL to a real PNG. The entry still gets its file name in the images folder, but
    // nothing is fetched into it.
    server.setProducts (array ({ listed ("lic-1", "local", "L", "1.0", juce::URL (localPicture).toString (false)) }));

    ASSERT_TRUE (refreshAndWait().ok);
    EXPECT_EQ (catalog->getEntries()[0].imageFile, images().getChildFile ("local.png"));
    EXPECT_FALSE (images().getChildFile ("local.png").exists());
}

TEST_F (ProductImagesTest, ImageFileNamesAreOneLegalNameInsideTheImagesFolder)
{
    const juce::String longId = juce::String::repeatedString ("a", 1000);
    struct Case
    {
        juce::String productId, url, fileName; // no file when fileName is empty
    };
    // From the table: .png, .jpeg and .gif are kept, .abcde becomes .png, and query strings and
    // percent-encoded separators play no part. Slashes, backslashes and control characters are
    // dropped from the id, and a leading ~ stays literal. Ids that leave only dots, colons or
    // nothing give no file. A 1000-character id is cut to 124 characters plus .png.
    const Case cases[] = {
        { "p", "https://cdn.example/i/logo.png", "p.png" },
        { "p", "https://cdn.example/i/photo.jpeg", "p.jpeg" },
        { "p", "https://cdn.example/i/photo.abcde", "p.png" },
        { "p", "https://cdn.example/i/logo", "plogo" },
        { "p", "https://cdn.example/i/picture", "p.png" },
        { "p", "https://cdn.example/i/", "p" },
        { "p", "https://cdn.example/i/logo.gif?v=2.toolong", "p.gif" },
        { "p", "https://cdn.example/i/logo.png?name=../../x.sh", "p.png" },
        { "p", "https://cdn.example/%2E%2E%2Fx.png", "p.png" },
        { "../../etc/passwd", "https://cdn.example/x.png", "....etcpasswd.png" },
        { "/etc/cron.d/job", "https://cdn.example/", "etccron.djob" },
        { "a\\..\\b", "https://cdn.example/x.png", "a..b.png" },
        { "~", "https://cdn.example/", "~" },
        { "~root", "https://cdn.example/x.png", "~root.png" },
        { "tab\tline\nbell\a\x7f", "https://cdn.example/x.png", "tablinebell.png" },
        { "..", "https://cdn.example/x.png", "...png" },
        { "..", "https://cdn.example/", "" },
        { "...", "https://cdn.example/", "" },
        { ".", "https://cdn.example/", "" },
        { "/", "https://cdn.example/", "" },
        { "", "https://cdn.example/", "" },
        { "", "https://cdn.example/..", "" },
        { "::", "https://cdn.example/", "" },
        { longId, "https://cdn.example/x.png", juce::String::repeatedString ("a", 124) + ".png" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ((c.productId.substring (0, 40) + " " + c.url).toStdString());
        const auto file = catalog->imageFileFor (c.productId, c.url);
        if (c.fileName.isEmpty())
        {
            // An empty expected name means imageFileFor returns a default juce::File with no path.
            EXPECT_EQ (file, juce::File());
            continue;
        }
        // Every name produced must sit directly in images(), never deeper and never outside it.
        EXPECT_EQ (file.getParentDirectory(), images());
        EXPECT_EQ (file.getFileName(), c.fileName);
    }
    // Confirms the user home directory is the fixture's home, so the ~ rows above, and the home
    // scan in the next test, concern that folder.
    EXPECT_EQ (juce::File::getSpecialLocation (juce::File::userHomeDirectory), home.path());
}

TEST_F (ProductImagesTest, HostileProductIdsNeverPlaceAnImageOutsideTheImagesFolder)
{
    const auto png = pngImage();
    server.serveFile ("/img/", png, "image/png");
    server.serveFile ("/img/x.png", png, "image/png");
    server.setProducts (array ({ listed ("lic-1", "~", "Home", "1.0", imageUrl ("/img/")),
                                 listed ("lic-2", "../../../outside", "Up", "1.0", imageUrl ("/img/x.png")),
                                 listed ("lic-3", "..", "Dots", "1.0", imageUrl ("/img/")) }));

    ASSERT_TRUE (refreshAndWait().ok);
    const auto entries = catalog->getEntries();
    ASSERT_EQ (entries.size(), 3);
    // Written as ./~ so the expected path is a file named ~ inside images().
    EXPECT_EQ (entries[0].imageFile, images().getChildFile ("./~"));
    EXPECT_EQ (entries[1].imageFile, images().getChildFile ("......outside.png"));
    // The .. product gets no file, so nothing is written for it.
    EXPECT_EQ (entries[2].imageFile, juce::File());

    juce::StringArray written;
    // Outside the application data folder, nothing may have been written anywhere under home,
    // including by the ~ product.
    for (const auto& item : juce::RangedDirectoryIterator (home.path(), true, "*", juce::File::findFiles))
        if (! item.getFile().isAChildOf (Settings::appDataDirectory()))
            written.add (item.getFile().getFullPathName());
    EXPECT_EQ (written, juce::StringArray());

    juce::StringArray cached;
    for (const auto& item : juce::RangedDirectoryIterator (cacheDir, true, "*", juce::File::findFiles))
        cached.add (item.getFile().getRelativePathFrom (cacheDir));
    cached.sort (false);
    // The cache folder holds exactly the catalog file and the two images. sort(false) sorts
    // case-sensitively, which fixes the order for this comparison.
    EXPECT_EQ (cached, juce::StringArray ("catalog.json", "images/......outside.png", "images/~"));
}
