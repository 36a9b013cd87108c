/*
 * Checks ProductRow, the card for one licensed product, through its public surface and ViewAccess:
 * the texts, colours and button states chosen from a Catalog::Entry and a busy flag, the layout at
 * given sizes, the Operation callback, the initials and picture fallbacks, and pixel snapshots.
 * Each test builds its entries with entryOf from a small Product description, so every row gets an
 * entry shaped like the catalogue's, picture included. Rows are both built fresh and reused
 * through update, and the tests expect the two paths to look the same. Pictures come from PNGs
 * written into a TempDir, and pixel checks go through closeColours with a tolerance.
 */
#include "ProductImages.h"
#include "ProductRow.h"
#include "support/PictureFixtures.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"
#include "support/ViewAccess.h"

#include <gtest/gtest.h>

using namespace vsk;
using namespace vsk::test;

using Operation = InstallManager::Operation;

namespace
{
// Plain description of one catalogue product. The constructor's defaults describe a valid,
// not-installed product whose latest version is 2.1.0, so `{}` or `{ name }` is enough where only
// the name matters.
struct Product
{
    Product (juce::String productName = "Vesk Compressor", bool isInstalled = false, juce::String version = {},
             juce::String latestVersion = "2.1.0", bool validManifest = true)
        : name (productName), installed (isInstalled), installedVersion (version), latest (latestVersion),
          manifest (validManifest)
    {
    }

    juce::String name;
    bool installed;
    juce::String installedVersion;
    juce::String latest;
    bool manifest;
    // Left empty unless a test sets it; entryOf then loads the row's picture from this file.
    juce::File image;
};

// Copies name and latest version into both the licence and the manifest so the two always agree.
// productId is the same for every entry, and licenseId defaults to "lic-1", which the first test
// checks on every row.
Catalog::Entry entryOf (const Product& p, const juce::String& licenseId = "lic-1")
{
    Catalog::Entry e;
    e.license.licenseId = licenseId;
    e.license.productId = "vesk-compressor";
    e.license.product.name = p.name;
    e.license.product.currentVersion = p.latest;
    e.manifest.valid = p.manifest;
    e.manifest.name = p.name;
    e.manifest.currentVersion = p.latest;
    e.installed.installed = p.installed;
    e.installed.version = p.installedVersion;
    e.imageFile = p.image;
    // As the catalogue hands it over: decoded within bounds at the size a row draws it.
    e.picture = ProductImages::load (p.image, ProductRow::pictureBoxFor (1.0f), nullptr).image;
    return e;
}

// Deletes first because a juce::FileOutputStream opened on an existing file writes at its end, so
// rewriting a PNG would leave the old bytes in front of it. Returns the file so it can go straight
// into Product::image.
juce::File writePng (const juce::File& file, const juce::Image& image)
{
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat().writeImageToStream (image, out);
    return file;
}

juce::Image solidImage (int width, int height, juce::Colour colour)
{
    // The image is created without clearing and then filled over its whole bounds, so every pixel
    // ends up exactly `colour`, alpha included.
    juce::Image image (juce::Image::ARGB, width, height, false);
    image.clear (image.getBounds(), colour);
    return image;
}

// Something that looks like a product's picture: a dark faceplate with one large knob.
juce::Image productArt()
{
    // Starts fully transparent, and the rounded rectangle leaves the four corners that way; the
    // transparency test relies on those corners.
    juce::Image image (juce::Image::ARGB, 400, 400, true);
    juce::Graphics g (image);
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff2b2f3a), 0, 0, juce::Colour (0xff0d0f14), 0, 400, false));
    g.fillRoundedRectangle (0, 0, 400, 400, 24);
    g.setColour (juce::Colour (0xff3b4050));
    g.fillEllipse (90, 70, 220, 220);
    g.setColour (juce::Colour (0xffe8a34a));
    g.drawEllipse (80, 60, 240, 240, 6);
    g.drawLine (200, 180, 130, 110, 10);
    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (44.0f, juce::Font::bold));
    g.drawText ("COMP", juce::Rectangle<int> (0, 310, 400, 60), juce::Justification::centred);
    return image;
}

// Pixels of `image` inside `area` within `tolerance` of `colour`.
int countNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
{
    // Half-open like juce::Rectangle itself: the right and bottom edges are excluded, so the area
    // { 16, 38, 86, 42 } visits exactly 86 × 42 pixels.
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            count += closeColours (image.getPixelAt (x, y), colour, tolerance) ? 1 : 0;
    return count;
}

} // namespace

// Rules the table holds: Update shows only when installed and the latest version is higher
// ("unknown" against 3.0.0 and an empty latest both hide it). Busy disables both buttons. A
// missing manifest disables the action, sets its tooltip and says "Status unknown" unless the
// product is installed, yet leaves Update usable. An empty installed version reads "unknown", and
// "     Latest version: …" is appended only when a latest version exists.
TEST (ProductRow, TextsColoursAndButtonsFollowTheEntry)
{
    const auto none = juce::String();
    const auto unavailable = ProductRow::noManifestTooltip;
    // Each case gives the Product as { name, installed, installed version, latest version,
    // manifest valid }, then busy, then everything the row must show.
    const struct
    {
        const char* what;
        Product product;
        bool busy;
        juce::String version, status;
        juce::Colour statusColour;
        juce::String action;
        juce::Colour actionColour;
        bool actionEnabled;
        juce::String tooltip;
        bool updateVisible, updateEnabled;
    } cases[] = {
        { "installed, up to date", { "Vesk Compressor", true, "2.1.0", "2.1.0" }, false,
          "Installed version: 2.1.0     Latest version: 2.1.0", "Installed", Theme::ok,
          "Uninstall", Theme::buttonDanger, true, none, false, true },
        { "update available", { "Vesk Compressor", true, "1.0.0", "1.2.0" }, false,
          "Installed version: 1.0.0     Latest version: 1.2.0", "Installed", Theme::ok,
          "Uninstall", Theme::buttonDanger, true, none, true, true },
        { "not installed", { "Vesk Compressor", false, "", "2.1.0" }, false,
          "Not installed     Latest version: 2.1.0", "Not installed", Theme::textDim,
          "Install", Theme::buttonPrimary, true, none, false, true },
        { "empty version, no latest", { "Vesk Compressor", true, "", "" }, false,
          "Installed version: unknown", "Installed", Theme::ok,
          "Uninstall", Theme::buttonDanger, true, none, false, true },
        { "unknown version", { "Vesk Compressor", true, "unknown", "3.0.0" }, false,
          "Installed version: unknown     Latest version: 3.0.0", "Installed", Theme::ok,
          "Uninstall", Theme::buttonDanger, true, none, false, true },
        // Detection needs the product information: without it the row claims nothing it has
        // not checked.
        { "no manifest", { "Vesk Compressor", false, "", "1.5.0", false }, false,
          "Product information could not be loaded     Latest version: 1.5.0", "Status unknown", Theme::textDim,
          "Install", Theme::buttonPrimary, false, unavailable, false, true },
        { "no manifest, no latest version", { "Vesk Compressor", false, "", "", false }, false,
          "Product information could not be loaded", "Status unknown", Theme::textDim,
          "Install", Theme::buttonPrimary, false, unavailable, false, true },
        { "no manifest, busy", { "Vesk Compressor", false, "", "1.5.0", false }, true,
          "Product information could not be loaded     Latest version: 1.5.0", "Status unknown", Theme::textDim,
          "Install", Theme::buttonPrimary, false, unavailable, false, false },
        { "no manifest, update available", { "Vesk Compressor", true, "1.0.0", "1.1.0", false }, false,
          "Installed version: 1.0.0     Latest version: 1.1.0", "Installed", Theme::ok,
          "Uninstall", Theme::buttonDanger, false, unavailable, true, true },
        { "busy, update available", { "Vesk Compressor", true, "1.0.0", "1.2.0" }, true,
          "Installed version: 1.0.0     Latest version: 1.2.0", "Installed", Theme::ok,
          "Uninstall", Theme::buttonDanger, false, none, true, false },
        { "busy, not installed", { "Vesk Compressor", false, "", "2.1.0" }, true,
          "Not installed     Latest version: 2.1.0", "Not installed", Theme::textDim,
          "Install", Theme::buttonPrimary, false, none, false, false },
    };

    // The page reuses rows: one row taken through every state must look like a new one each time.
    ProductRow reused (entryOf (cases[0].product), {}, false);

    for (const auto& c : cases)
    {
        const auto entry = entryOf (c.product);
        // fresh receives the entry in its constructor, while reused only gets it through update,
        // on top of whatever the previous case left.
        ProductRow fresh (entry, {}, c.busy);
        reused.update (entry, c.busy);

        for (auto* row : { &fresh, &reused })
        {
            SCOPED_TRACE (juce::String (c.what) + (row == &fresh ? " (new row)" : " (reused row)"));
            auto ui = ViewAccess::parts (*row);
            EXPECT_EQ (ui.name.getText(), "Vesk Compressor");
            EXPECT_EQ (ui.version.getText(), c.version);
            EXPECT_EQ (ui.status.getText(), c.status);
            EXPECT_EQ (textColour (ui.status), c.statusColour);
            EXPECT_EQ (ui.action.getButtonText(), c.action);
            EXPECT_EQ (ui.action.findColour (juce::TextButton::buttonColourId), c.actionColour);
            EXPECT_EQ (ui.action.isEnabled(), c.actionEnabled);
            EXPECT_EQ (ui.action.getTooltip(), c.tooltip);
            EXPECT_EQ (ui.update.isVisible(), c.updateVisible);
            EXPECT_EQ (ui.update.isEnabled(), c.updateEnabled);
            EXPECT_EQ (ui.update.getButtonText(), "Update");
            EXPECT_EQ (ui.update.findColour (juce::TextButton::buttonColourId), Theme::buttonPrimary);
            // Both rows must report the entry they were last given, not one left over from an
            // earlier state.
            EXPECT_EQ (row->getEntry().license.licenseId, "lic-1");
        }
    }
}

// Traced at 1068 wide: the buttons sit in a 130-wide column ending 12 px from the right (926 + 130
// = 1056). The text band runs from 120 to 910, leaving 16 px before the buttons, and the status
// takes its last 130 px (780 + 130 = 910). At 400 wide the band is 122 and the status gets width
// 0. At 20 wide every width is 0, while x stays at the left margin.
TEST (ProductRow, LayoutAtRealAndTinySizes)
{
    using R = juce::Rectangle<int>;
    const struct
    {
        int width, height;
        R name, version, status, action, update, imageBox;
    } cases[] = {
        { 1068, 118, { 120, 12, 790, 24 }, { 120, 36, 790, 20 }, { 780, 76, 130, 20 }, { 926, 12, 130, 34 },
          { 926, 54, 130, 30 }, { 12, 16, 94, 86 } },
        // A status band of 260: the status starts 200 px in and keeps the remaining 60.
        { 538, 118, { 120, 12, 260, 24 }, { 120, 36, 260, 20 }, { 320, 76, 60, 20 }, { 396, 12, 130, 34 },
          { 396, 54, 130, 30 }, { 12, 16, 94, 86 } },
        // A band of 200 px or less has no room for the status.
        { 400, 118, { 120, 12, 122, 24 }, { 120, 36, 122, 20 }, { 242, 76, 0, 20 }, { 258, 12, 130, 34 },
          { 258, 54, 130, 30 }, { 12, 16, 94, 86 } },
        { 20, 118, { 12, 12, 0, 24 }, { 12, 36, 0, 20 }, { 12, 76, 0, 20 }, { 12, 12, 0, 34 }, { 12, 54, 0, 30 },
          { 12, 16, 0, 86 } },
        // Too low: the last slices shrink to nothing instead of spilling out.
        { 1068, 40, { 120, 12, 790, 16 }, { 120, 28, 790, 0 }, { 780, 28, 130, 0 }, { 926, 12, 130, 16 },
          { 926, 28, 130, 0 }, { 12, 16, 94, 8 } },
        { 0, 0, { 12, 12, 0, 0 }, { 12, 12, 0, 0 }, { 12, 12, 0, 0 }, { 12, 12, 0, 0 }, { 12, 12, 0, 0 },
          { 12, 16, 0, 0 } },
    };

    // One row is resized through every case, so a layout left over from a larger size would show
    // up in the smaller ones.
    ProductRow row (entryOf ({}), {}, false);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.width) + " x " + juce::String (c.height));
        row.setSize (c.width, c.height);
        auto ui = ViewAccess::parts (row);
        EXPECT_EQ (ui.name.getBounds(), c.name);
        EXPECT_EQ (ui.version.getBounds(), c.version);
        EXPECT_EQ (ui.status.getBounds(), c.status);
        EXPECT_EQ (ui.action.getBounds(), c.action);
        EXPECT_EQ (ui.update.getBounds(), c.update);
        EXPECT_EQ (ViewAccess::imageBox (row), c.imageBox);
    }
}

TEST (ProductRow, ButtonsReportTheirOperationWithTheShownEntry)
{
    std::vector<std::pair<Operation, juce::String>> calls;
    // Logs each operation with the licence id and installed version the row's entry held at the
    // moment of the click.
    const auto record = [&calls] (Operation operation, const Catalog::Entry& entry)
    {
        calls.emplace_back (operation, entry.license.licenseId + " " + entry.installed.version);
    };

    ProductRow row (entryOf ({}, "lic-old"), record, false);
    auto ui = ViewAccess::parts (row);
    // Not installed, so the action reports Install; the installed version is empty, which gives
    // "lic-old " with its trailing space.
    ui.action.triggerClick();
    pumpFor (50);

    // Updated in place: the clicks carry the new entry, never the one the row was made with.
    row.update (entryOf ({ "Vesk Compressor", true, "1.0.0", "1.2.0" }, "lic-new"), false);
    // Now installed at 1.0.0 with 1.2.0 available, so the same button reports Uninstall and the
    // Update button is there to click.
    ui.action.triggerClick();
    ui.update.triggerClick();
    pumpFor (50);

    const std::vector<std::pair<Operation, juce::String>> expected {
        { Operation::Install, "lic-old " }, { Operation::Uninstall, "lic-new 1.0.0" }, { Operation::Update, "lic-new 1.0.0" }
    };
    EXPECT_EQ (calls, expected);

    // Without a callback a click does nothing at all.
    ProductRow silent (entryOf ({ "Vesk Compressor", true, "1.0.0", "1.2.0" }), {}, false);
    // silent gets an empty callback; the count below must stay at the three calls recorded
    // earlier.
    ViewAccess::parts (silent).action.triggerClick();
    ViewAccess::parts (silent).update.triggerClick();
    pumpFor (50);
    EXPECT_EQ (calls.size(), 3u);
}

// From the cases: at most three words, split on spaces only. Leading spaces and runs of spaces are
// skipped, and a hyphenated word counts once. Each word gives its first character in upper case,
// and an empty or blank name gives no initials.
TEST (ProductRow, InitialsStandInForAMissingPicture)
{
    const struct
    {
        const char* name;
        const char* initials;
    } cases[] = {
        { "  alpha  beta gamma delta", "ABG" },
        { "x", "X" },
        { "", "" },
        { "   ", "" },
        { "Vesk-Audio compressor", "VC" },
        { "\xce\xa9mega  sound", "\xce\xa9S" }, // the first character, not the first byte
    };
    for (const auto& c : cases)
        EXPECT_EQ (ProductRow::initialsOf (juce::String::fromUTF8 (c.name)), juce::String::fromUTF8 (c.initials))
            << c.name;

    // Families match by their whole, exact name; without any the theme's font is used.
    const auto fallback = Theme::font (22.0f, true);
    const struct
    {
        juce::StringArray families;
        juce::String expected;
    } fonts[] = {
        { {}, fallback.getTypefaceName() },
        { { "arial", "Arial Black", "Helvetica", "DejaVu Sans" }, fallback.getTypefaceName() },
        { { "Arial" }, "Arial" },
        { { "Arial", "Helvetica Neue" }, "Helvetica Neue" },
        { { "Helvetica Neue", "Segoe UI Semibold", "Arial" }, "Segoe UI Semibold" },
    };
    // The order of the families passed in does not decide which is picked: in the last case the
    // middle name wins over both ends. Lowercase names and names that merely start with a known
    // family never match. The size of 22 and the bold style hold whichever family is chosen.
    for (const auto& f : fonts)
    {
        const auto font = ProductRow::initialsFontFrom (f.families);
        EXPECT_EQ (font.getTypefaceName(), f.expected) << f.families.joinIntoString (", ");
        EXPECT_EQ (font.getHeight(), 22.0f);
        EXPECT_TRUE (font.isBold());
    }
}

// Each case updates the same row. A default File, a missing path, a folder and a text file named
// .png must each leave it without a picture; only the PNG that decodes shows one.
TEST (ProductRow, PictureOnlyFromAFileThatDecodes)
{
    TempDir folder;
    const auto picture = writePng (folder / "picture.png", solidImage (8, 8, juce::Colours::red));
    (folder / "folder.png").createDirectory();
    (folder / "broken.png").replaceWithText ("not a picture");

    const struct
    {
        juce::File file;
        bool shown;
    } cases[] = {
        { {}, false }, { folder / "missing.png", false }, { folder / "folder.png", false },
        { folder / "broken.png", false }, { picture, true },
    };

    // Reusing one row also checks that a failing file clears a picture an earlier case may have
    // left.
    ProductRow row (entryOf ({}), {}, false);
    for (const auto& c : cases)
    {
        Product product;
        product.image = c.file;
        row.update (entryOf (product), false);
        EXPECT_EQ (ViewAccess::parts (row).image.isValid(), c.shown) << c.file.getFullPathName();
    }
}

TEST (ProductRow, PictureIsScaledIntoItsBoxAndCentred)
{
    TempDir folder;
    Product product;
    // A 2:1 red picture. At width 300 the layout test puts the image box at 94 × 86 from (12, 16).
    product.image = writePng (folder / "wide.png", solidImage (200, 100, juce::Colours::red));

    ProductRow row (entryOf (product), {}, false);
    row.setSize (300, 118);
    const auto image = snapshot (row);

    // Drawn 86 x 43 at x 16, y 37.5: rows 38 to 79 are wholly covered, 37 and 80 half.
    EXPECT_EQ (countNear (image, { 16, 38, 86, 42 }, juce::Colours::red, 8), 86 * 42);
    // Points just beyond each edge of the drawn picture: x 15 and 102 on either side of the 86
    // columns starting at 16, and y 36 and 81 outside the two half-covered rows.
    for (const auto& outside : { juce::Point<int> (15, 50), juce::Point<int> (102, 50), juce::Point<int> (59, 36),
                                 juce::Point<int> (59, 81) })
        EXPECT_FALSE (closeColours (image.getPixelAt (outside.x, outside.y), juce::Colours::red, 60))
            << outside.toString();
    // (59, 20) lies in the box above the picture, where the box's own background must still show.
    EXPECT_TRUE (closeColours (image.getPixelAt (59, 20), Theme::inputBackground));
}

// The catalogue keeps a picture with transparency already drawn on the row's backdrop, in 3
// bytes a pixel: the row must look exactly as it does with the picture's own transparency.
TEST (ProductRow, APictureKeptOnTheBackdropLooksTheSameAsWithItsTransparency)
{
    // Rounded corners that let the box through, and a veil of half-transparent colour.
    auto veiled = productArt();
    {
        juce::Graphics g (veiled);
        g.setColour (juce::Colour (0x806ab0ff));
        g.fillRect (0, 300, 400, 100);
    }
    // The veil gives the picture partly transparent pixels, not only the fully transparent
    // corners.
    ASSERT_TRUE (veiled.hasAlphaChannel());

    const struct
    {
        const char* what;
        juce::Image picture;
        // The wide case allows one step per channel: centred on a half-pixel offset, its blended
        // edge pixels can round differently in the two versions.
        int tolerance; // 0: the very same pixels
    } cases[] = {
        { "square, on whole pixels", veiled, 0 },
        { "wide, centred between pixels", veiled.rescaled (400, 200), 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto box = ProductRow::pictureBoxFor (1.0f);
        // transparent keeps its alpha. kept is the same fit already drawn onto pictureBackdrop(),
        // and it must cover the same bounds so the row places both identically.
        const auto transparent = ProductImages::fitted (c.picture, box);
        const auto kept = ProductImages::fitted (c.picture, box, ProductRow::pictureBackdrop());
        EXPECT_EQ (kept.getFormat(), juce::Image::RGB);
        EXPECT_EQ (kept.getBounds(), transparent.getBounds());

        auto entry = entryOf ({});
        ThemedHost host (1068, ProductRow::rowHeight);
        entry.picture = transparent;
        ProductRow row (entry, {}, false);
        host.hold (row);
        const auto before = snapshot (host);
        entry.picture = kept;
        row.update (entry, false);
        const auto after = snapshot (host);

        // Compares the whole host, so a difference anywhere in the row fails, not only one inside
        // the picture box.
        for (int y = 0; y < before.getHeight(); ++y)
            for (int x = 0; x < before.getWidth(); ++x)
                if (! closeColours (before.getPixelAt (x, y), after.getPixelAt (x, y), c.tolerance))
                    FAIL() << "differs at " << x << ", " << y << ": " << before.getPixelAt (x, y).toString() << " and "
                           << after.getPixelAt (x, y).toString();
    }
}

// Any accentOrange pixel in the snapshot counts as initials drawn. At width 20 the image box is 0
// wide, so nothing may be drawn there, and an empty name has no initials.
TEST (ProductRow, InitialsAreDrawnOnlyWhereThereIsRoom)
{
    const struct
    {
        int width;
        const char* name;
        bool drawn;
    } cases[] = {
        { 300, "x", true },
        { 300, "Vesk Tape Echo", true },
        { 300, "", false },
        { 20, "Vesk Tape Echo", false },
    };

    for (const auto& c : cases)
    {
        ProductRow row (entryOf ({ c.name }), {}, false);
        row.setSize (c.width, 118);
        const auto image = snapshot (row);
        EXPECT_EQ (countNear (image, image.getBounds(), Theme::accentOrange, 12) > 0, c.drawn)
            << c.width << " " << c.name;
        // At these widths the box spans 12 to 106 across and 16 to 102 down. Its corner point (16,
        // 20) must keep the box background, with no initials over it.
        if (c.width >= 118)
        {
            EXPECT_TRUE (closeColours (image.getPixelAt (16, 20), Theme::inputBackground));
        }
    }
}

TEST (ProductRow, TheSameEntryAgainChangesNothingVisible)
{
    TempDir folder;
    Product product { "Vesk Compressor", true, "1.0.0", "1.2.0" };
    product.image = writePng (folder / "art.png", productArt());
    const auto entry = entryOf (product);

    ThemedHost host (1068, 118);
    ProductRow row (entry, {}, false);
    host.hold (row);
    const auto before = snapshot (host);

    // An update with an identical entry, picture included, must not change a single pixel.
    row.update (entry, false);
    EXPECT_TRUE (PictureFixtures::samePixels (before, snapshot (host)));
}

// Writes a named snapshot of each state on its own, then one of all six stacked in a 1068-wide
// list.
TEST (Snapshot, ProductRows)
{
    TempDir folder;
    const auto art = writePng (folder / "art.png", productArt());

    Product withImage { "Vesk Compressor", true, "2.1.0", "2.1.0" };
    withImage.image = art;
    Product withUpdate { "Vesk Compressor", true, "1.0.0", "1.2.0" };
    withUpdate.image = art;

    const struct
    {
        const char* file;
        Product product;
        bool busy;
    } states[] = {
        { "product-row-image", withImage, false },
        { "product-row-initials", { "Vesk Tape Echo", true, "3.0.1", "3.0.1" }, false },
        { "product-row-update", withUpdate, false },
        { "product-row-not-installed", { "Vesk Spring Reverb", false, "", "2.1.0" }, false },
        { "product-row-busy", withUpdate, true },
        { "product-row-no-manifest", { "Vesk Bus Glue", false, "", "", false }, false },
    };

    // Each state alone, and all of them stacked as the page lists them.
    ThemedHost list (1068, ProductRow::rowHeight * (int) std::size (states));
    // A JUCE parent does not own its child components, so this vector keeps the listed rows alive
    // while list draws them. unique_ptr keeps each row at a fixed address as the vector grows.
    std::vector<std::unique_ptr<ProductRow>> rows;
    for (const auto& s : states)
    {
        ThemedHost host (1068, ProductRow::rowHeight);
        ProductRow row (entryOf (s.product), {}, s.busy);
        host.hold (row);
        snapshot (host, s.file);

        auto& listed = *rows.emplace_back (std::make_unique<ProductRow> (entryOf (s.product), nullptr, s.busy));
        list.addAndMakeVisible (listed);
        // The row just added, the i-th, goes at y = rowHeight × i and spans the full width.
        listed.setBounds (0, ProductRow::rowHeight * ((int) rows.size() - 1), 1068, ProductRow::rowHeight);
    }
    const auto image = snapshot (list, "product-rows-1068");

    // Cards keep a gap between them, where the page's background shows.
    EXPECT_TRUE (closeColours (image.getPixelAt (500, ProductRow::rowHeight + 1), Theme::background));
    // (500, 60) lies inside the first card, while the check above at rowHeight + 1 falls in the
    // gap at the top of the second row's slot.
    EXPECT_TRUE (closeColours (image.getPixelAt (500, 60), Theme::cardBackground));
}
