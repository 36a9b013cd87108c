// The page of purchased products and the page of downloads and updates, each inside a real
// main component and fed with catalogues of the tests' own making.

#include "MainComponent.h"
#include "Theme.h"
#include "support/CatalogTestAccess.h"
#include "support/InstallManagerTestAccess.h"
#include "support/ScopedPlatform.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"
#include "support/ViewAccess.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

using namespace vsk;
using namespace vsk::test;

namespace
{
// A product of the account: installed in `installed` (empty: not installed), `latest` on
// offer, with these notes on its newest release.
Catalog::Entry product (const juce::String& licenseId, const juce::String& installed, const juce::String& latest,
                        const juce::String& notes = "Fixes a crash.")
{
    auto e = ownedProduct (licenseId, licenseId, installed, latest);
    e.manifest.versions.getReference (0).releaseNotes = notes;
    return e;
}

// Every product is installed in 1.0, whoever asks, and no tool runs: a catalogue loaded from
// its cache file then offers an update for each of its products.
struct EverythingInstalledInOnePointZero : ScopedPlatform
{
    InstalledState detectInstalled (const Manifest&, const juce::StringArray&) override
    {
        InstalledState state;
        state.installed = true;
        state.version = "1.0";
        return state;
    }

    // One product at a time, each through the answer above.
    juce::Array<InstalledState> detectInstalledAll (const juce::Array<Manifest>& manifests, const juce::StringArray& ids,
                                                    const std::atomic<bool>* stop) override
    {
        return IPlatform::detectInstalledAll (manifests, ids, stop);
    }
};

class ProductPagesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        main = std::make_unique<MainComponent> (context);
        ASSERT_TRUE (pumpUntil ([this] { return context.selfUpdate.getState().checked; }));
        pumpFor (50);
    }

    void TearDown() override
    {
        context.catalog.refreshing = false;
        main.reset();
    }

    void publish (const juce::Array<Catalog::Entry>& list)
    {
        CatalogTestAccess::publish (context.catalog, list);
        pumpFor (50); // the change message
    }

    ProductsView& productsPage() { return ViewAccess::parts (*main).products; }
    UpdatesView& updatesPage() { return ViewAccess::parts (*main).updates; }
    ViewAccess::ProductsParts products() { return ViewAccess::parts (productsPage()); }
    ViewAccess::UpdatesParts updates() { return ViewAccess::parts (updatesPage()); }

    juce::Array<ProductRow*> rows()
    {
        juce::Array<ProductRow*> list;
        for (auto* row : products().rows)
            list.add (row);
        return list;
    }

    juce::StringArray rowIds()
    {
        juce::StringArray ids;
        for (auto* row : products().rows)
            ids.add (row->getEntry().license.licenseId);
        return ids;
    }

    // The texts of the listed updates, one "name | version | notes" line per product.
    juce::StringArray updateLines()
    {
        juce::StringArray lines;
        auto& parts = updates().rowParts;
        for (int i = 0; i + 3 < parts.size(); i += 4)
            lines.add (dynamic_cast<juce::Label*> (parts[i])->getText() + " | "
                       + dynamic_cast<juce::Label*> (parts[i + 1])->getText() + " | "
                       + dynamic_cast<juce::Label*> (parts[i + 2])->getText());
        return lines;
    }

    FakeVendorHome vendor;
    FakeVendorServer& server = vendor.server;
    AppContext context;
    std::unique_ptr<MainComponent> main;
};
} // namespace

TEST_F (ProductPagesTest, TheEmptyTextShowsOnlyWithoutRowsAndWithoutARefresh)
{
    productsPage().setSize (1068, 400);
    EXPECT_EQ (products().title.getText(), "Purchased Products");
    EXPECT_EQ (products().empty.getText(), ProductsView::emptyText);

    const struct
    {
        bool products, refreshing, emptyText;
    } cases[] = { { false, false, true }, { false, true, false }, { true, false, false }, { true, true, false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.products ? "products" : "none") + (c.refreshing ? ", refreshing" : ""));
        context.catalog.refreshing = c.refreshing;
        publish (c.products ? juce::Array<Catalog::Entry> { product ("a", {}, "1.0") } : juce::Array<Catalog::Entry>());
        EXPECT_EQ (products().empty.isVisible(), c.emptyText);
        EXPECT_EQ (products().rows.size(), c.products ? 1 : 0);
        EXPECT_EQ (products().empty.getBounds(), products().viewport.getBounds());
    }
}

TEST_F (ProductPagesTest, RowsAreKeptByLicenceIdAndFollowTheCataloguesOrder)
{
    productsPage().setSize (1068, 800);
    publish ({ product ("a", {}, "1.0"), product ("b", "1.0", "1.0"), product ("c", {}, "2.0") });
    const auto first = rows();
    ASSERT_EQ (first.size(), 3);
    auto* a = first[0];
    auto* b = first[1];
    auto* c = first[2];

    // The same products again, one of them changed: the same rows, shown afresh.
    publish ({ product ("a", "1.0", "1.0"), product ("b", "1.0", "1.0"), product ("c", {}, "2.0") });
    ASSERT_EQ (rows(), first);
    EXPECT_EQ (ViewAccess::parts (*a).action.getButtonText(), "Uninstall");

    // A new order: the same rows, laid out in it.
    publish ({ product ("c", {}, "2.0"), product ("a", "1.0", "1.0"), product ("b", "1.0", "1.0") });
    ASSERT_EQ (rows(), (juce::Array<ProductRow*> { c, a, b }));
    EXPECT_EQ (c->getY(), 0);
    EXPECT_EQ (a->getY(), ProductRow::rowHeight);
    EXPECT_EQ (b->getY(), 2 * ProductRow::rowHeight);

    // One gone, one new: only the gone one's row is deleted.
    juce::Component::SafePointer<ProductRow> watchB (b);
    publish ({ product ("c", {}, "2.0"), product ("d", {}, "1.0"), product ("a", "1.0", "1.0") });
    EXPECT_TRUE (watchB == nullptr);
    EXPECT_EQ (rowIds(), (juce::StringArray { "c", "d", "a" }));
    EXPECT_EQ (rows()[0], c);
    EXPECT_EQ (rows()[2], a);

    for (auto* row : rows())
    {
        EXPECT_EQ (row->getParentComponent(), &products().content);
        EXPECT_TRUE (row->isVisible());
    }
    EXPECT_EQ (products().content.getNumChildComponents(), 3);

    // Signed out: the catalogue is cleared, and every row goes.
    context.catalog.clear();
    pumpFor (50);
    EXPECT_TRUE (products().rows.isEmpty());
    EXPECT_EQ (products().content.getNumChildComponents(), 0);
    EXPECT_TRUE (products().empty.isVisible());
}

TEST_F (ProductPagesTest, TheListScrollsOnlyWhenItsRowsDoNotFit)
{
    productsPage().setSize (1068, 400);
    publish ({ product ("a", {}, "1.0"), product ("b", {}, "1.0"), product ("c", {}, "1.0") });
    EXPECT_EQ (products().title.getBounds(), juce::Rectangle<int> (0, 0, 1068, 28));
    EXPECT_EQ (products().viewport.getBounds(), juce::Rectangle<int> (0, 28, 1068, 372));
    EXPECT_EQ (products().content.getBounds(), juce::Rectangle<int> (0, 0, 1068, 354));
    EXPECT_FALSE (products().viewport.getVerticalScrollBar().isVisible());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (rows()[i]->getBounds(), juce::Rectangle<int> (0, 118 * i, 1068, 118));

    publish ({ product ("a", {}, "1.0"), product ("b", {}, "1.0"), product ("c", {}, "1.0"), product ("d", {}, "1.0") });
    EXPECT_TRUE (products().viewport.getVerticalScrollBar().isVisible());
    const auto width = 1068 - products().viewport.getScrollBarThickness();
    EXPECT_EQ (products().content.getBounds(), juce::Rectangle<int> (0, 0, width, 472));
    EXPECT_EQ (rows()[3]->getBounds(), juce::Rectangle<int> (0, 354, width, 118)) << "clear of the scroll bar";

    productsPage().setSize (1068, 20);
    EXPECT_EQ (products().title.getBounds(), juce::Rectangle<int> (0, 0, 1068, 20));
    EXPECT_EQ (products().viewport.getHeight(), 0);
    EXPECT_EQ (products().empty.getHeight(), 0);
}

// A list of many rows: a change of width touches only the rows in view, and a row takes the
// new width as it scrolls into view, before anything paints it.
TEST_F (ProductPagesTest, AChangeOfWidthLaysOutTheRowsInViewAndTheRestAsTheyScrollIn)
{
    productsPage().setSize (1068, 400);
    juce::Array<Catalog::Entry> list;
    for (int i = 0; i < 20; ++i)
        list.add (product (juce::String (i), {}, "1.0"));
    publish (list);
    const auto bar = products().viewport.getScrollBarThickness();
    const auto last = rows().getLast();
    EXPECT_EQ (last->getBounds(), juce::Rectangle<int> (0, 118 * 19, 1068 - bar, 118));

    productsPage().setSize (960, 400);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (rows()[i]->getBounds(), juce::Rectangle<int> (0, 118 * i, 960 - bar, 118)) << "row " << i;
    EXPECT_EQ (last->getWidth(), 1068 - bar) << "out of view, not laid out yet";

    products().viewport.setViewPosition (0, 118 * 20);
    EXPECT_EQ (last->getBounds(), juce::Rectangle<int> (0, 118 * 19, 960 - bar, 118));
    EXPECT_EQ (rows()[0]->getWidth(), 960 - bar);
}

// Whatever way the page reaches a size, every row in view is drawn at the content's width: its
// buttons end 12 px short of the content's right edge, none cut off by the scroll bar or left
// short of it. Rows that the last change of width left out of view come into view when the
// page grows taller, without any scrolling.
TEST_F (ProductPagesTest, RowsInViewAreDrawnAtTheContentsWidthAfterAnyChangeOfSize)
{
    juce::Array<Catalog::Entry> list;
    for (int i = 0; i < 8; ++i)
        list.add (product (juce::String (i), {}, "1.0"));

    // Where the action button of the row at page height `y` lies, read off the picture: the
    // first stretch along its middle, right of the text, that is not the card's colour.
    const auto buttonSpan = [] (const juce::Image& image, int y, int contentWidth)
    {
        const auto onCard = [&] (int x) { return image.getPixelAt (x, y) == Theme::cardBackground; };
        auto start = contentWidth / 2;
        while (start < contentWidth && onCard (start))
            ++start;
        auto end = start;
        while (end < contentWidth && ! onCard (end))
            ++end;
        return juce::Range<int> (start, end);
    };

    const struct
    {
        const char* label;
        std::vector<juce::Point<int>> sizes;
    } cases[] = {
        { "narrower, then taller", { { 1068, 400 }, { 960, 400 }, { 960, 900 } } },
        { "taller, then narrower", { { 1068, 400 }, { 1068, 900 }, { 960, 900 } } },
        { "wider, then taller", { { 960, 900 }, { 960, 400 }, { 1068, 400 }, { 1068, 900 } } },
        { "both at once", { { 1068, 400 }, { 960, 900 }, { 1068, 400 } } },
    };

    for (const auto& c : cases)
    {
        productsPage().setSize (c.sizes.front().x, c.sizes.front().y);
        publish ({});
        publish (list);

        for (const auto& size : c.sizes)
        {
            productsPage().setSize (size.x, size.y);
            const auto image = snapshot (productsPage(), juce::String ("products-") + juce::String (size.x) + "x"
                                                             + juce::String (size.y));
            const auto width = products().content.getWidth();
            ASSERT_EQ (width, products().viewport.getMaximumVisibleWidth());

            for (int i = 0; i < list.size(); ++i)
            {
                const auto middle = ProductsView::titleHeight + ProductRow::rowHeight * i + 12 + 17;
                if (middle >= size.y)
                    break;
                SCOPED_TRACE (juce::String (c.label) + ", " + size.toString() + ", row " + juce::String (i));
                EXPECT_EQ (buttonSpan (image, middle, width), juce::Range<int> (width - 142, width - 12));
            }
        }
    }
}

// The list and the main component cover every pixel they own, so JUCE draws nothing beneath
// them; between and around the cards the list shows the page's own background.
TEST_F (ProductPagesTest, TheListPaintsTheBackgroundTheCardsLeaveUncovered)
{
    EXPECT_TRUE (main->isOpaque());
    EXPECT_TRUE (products().content.isOpaque());

    productsPage().setSize (1068, 400);
    publish ({ product ("a", {}, "1.0"), product ("b", {}, "1.0") });
    auto& content = products().content;
    const auto image = content.createComponentSnapshot (content.getLocalBounds());
    const struct
    {
        int x, y;
        juce::Colour expected;
    } points[] = { { 500, 1, Theme::background },           // the gap above the first card
                   { 500, 116, Theme::background },         // the gap between two cards
                   { 0, 4, Theme::background },             // outside a rounded corner
                   { 1067, 122, Theme::background },        // outside another
                   { 113, 60, Theme::cardBackground },      // the card itself
                   { 30, 140, Theme::inputBackground } };   // the picture's box
    for (const auto& p : points)
        EXPECT_EQ (image.getPixelAt (p.x, p.y).toString(), p.expected.toString())
            << p.x << ", " << p.y;
}

TEST_F (ProductPagesTest, WhileAnOperationRunsNothingCanBeStartedFromEitherPage)
{
    productsPage().setSize (1068, 600);
    updatesPage().setSize (1068, 600);
    const juce::Array<Catalog::Entry> list { product ("a", "1.0", "2.0"), product ("b", {}, "1.0") };

    std::optional<WorkerGuard::Use> holdWorker;
    holdWorker.emplace (InstallManagerTestAccess::guard (context.installs));
    auto broken = product ("b", {}, "1.0");
    broken.manifest.valid = false; // ends at once when let go
    context.installs.start (InstallManager::Operation::Install, broken, {}, {}, {});
    publish (list);

    for (auto* row : rows())
    {
        EXPECT_FALSE (ViewAccess::parts (*row).action.isEnabled()) << "every row, not only the one being worked on";
        EXPECT_FALSE (ViewAccess::parts (*row).update.isEnabled());
    }
    EXPECT_TRUE (ViewAccess::parts (*rows()[0]).update.isVisible());
    ASSERT_EQ (updates().rowParts.size(), 4);
    EXPECT_FALSE (updates().rowParts[3]->isEnabled());

    // The end of the operation re-detects the product, and that change frees both pages.
    holdWorker.reset();
    ASSERT_TRUE (pumpUntil ([this] { return ! context.installs.isBusy(); }));
    ASSERT_TRUE (pumpUntil ([this] { return ViewAccess::parts (*rows()[1]).action.isEnabled(); }));
    EXPECT_TRUE (ViewAccess::parts (*rows()[0]).action.isEnabled());
    publish (list); // the redetection found nothing installed here; the listed update comes back
    ASSERT_EQ (updates().rowParts.size(), 4);
    EXPECT_TRUE (updates().rowParts[3]->isEnabled());
}

TEST_F (ProductPagesTest, TheSelfLineTellsAFailedCheckFromAnUpToDateOne)
{
    const auto latest = juce::String (FakeVendorServer::apiRoot) + "/license-manager/latest";
    const auto release = [] (const char* version)
    { return FakeResponse::json (200, ApiClient::object ({ { "version", version }, { "filename", "lm.pkg" } })); };

    EXPECT_EQ (UpdatesView::selfStateText ({}), "  -  checking...");
    EXPECT_EQ (updates().title.getText(), "Downloads & Updates");
    // The start-up check found no release at all (404): a failure, not "up to date".
    EXPECT_EQ (updates().self.getText(), "VESK License Manager 1.0.7  -  could not check for updates");

    const struct
    {
        const char* label;
        FakeResponse answer;
        juce::String line;
    } cases[] = {
        { "same version", release ("1.0.7"), "VESK License Manager 1.0.7  -  up to date" },
        { "newer release", release ("1.0.8"), "VESK License Manager 1.0.7  -  version 1.0.8 is available (see the bar below)" },
        { "server error", FakeResponse::error (404, "not_found", "No release."),
          "VESK License Manager 1.0.7  -  could not check for updates" },
        { "up to date again", release ("1.0.7"), "VESK License Manager 1.0.7  -  up to date" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        server.script ("GET", latest, c.answer.withDelay (300));
        const auto before = updates().self.getText();
        updates().check.triggerClick();
        pumpFor (30);
        EXPECT_FALSE (updates().check.isEnabled());
        EXPECT_EQ (updates().self.getText(), before) << "unchanged until the check has answered";

        ASSERT_TRUE (pumpUntil ([this] { return updates().check.isEnabled(); }));
        pumpFor (50);
        EXPECT_EQ (updates().self.getText(), c.line);
    }
    EXPECT_EQ (server.count ("GET", "/api/v2/account/products"), (int) std::size (cases)) << "each click also refreshes";
}

TEST_F (ProductPagesTest, UpdateRowsAppearAndVanishWithTheCatalogue)
{
    updatesPage().setSize (1068, 500);
    publish ({ product ("a", "1.0.0", "1.2.0", "New presets."), product ("b", {}, "2.0.0"),
               product ("c", "unknown", "3.0.0"), product ("d", "2.0.0", "2.0.0"), product ("e", "0.9", "1.0") });

    EXPECT_EQ (updateLines(), (juce::StringArray { "Product a | Installed 1.0.0  ->  1.2.0 | New presets.",
                                                   "Product e | Installed 0.9  ->  1.0 | Fixes a crash." }));
    ASSERT_EQ (updates().rowParts.size(), 8);
    auto* button = dynamic_cast<juce::TextButton*> (updates().rowParts[3]);
    ASSERT_NE (button, nullptr);
    EXPECT_EQ (button->getButtonText(), "Update");
    EXPECT_TRUE (button->isEnabled());
    EXPECT_EQ (button->findColour (juce::TextButton::buttonColourId), Theme::buttonPrimary);
    for (auto* part : updates().rowParts)
        EXPECT_EQ (part->getParentComponent(), &updates().content);
    EXPECT_FALSE (updates().empty.isVisible());
    EXPECT_EQ (updates().content.getHeight(), 176);

    // Updated meanwhile: nothing left to list.
    publish ({ product ("a", "1.2.0", "1.2.0"), product ("e", "1.0", "1.0") });
    EXPECT_TRUE (updates().rowParts.isEmpty());
    EXPECT_EQ (updates().content.getNumChildComponents(), 0);
    EXPECT_TRUE (updates().empty.isVisible());
    EXPECT_EQ (updates().empty.getText(), "All installed products are up to date.");
    EXPECT_EQ (updates().content.getHeight(), 0);

    publish ({ product ("a", "1.2.0", "1.3.0") });
    EXPECT_EQ (updateLines(), (juce::StringArray { "Product a | Installed 1.2.0  ->  1.3.0 | Fixes a crash." }));
    EXPECT_FALSE (updates().empty.isVisible());
}

TEST_F (ProductPagesTest, ReleaseNotesAreOneLineOfAtMost220Characters)
{
    const auto repeat = [] (const juce::String& s, int times) { return juce::String::repeatedString (s, times); };
    const auto e = juce::String (juce::CharPointer_UTF8 ("\xc3\xa9"));              // two bytes in UTF-8
    const auto note = juce::String (juce::CharPointer_UTF8 ("\xf0\x9f\x8e\xb5")); // four bytes

    const struct
    {
        const char* label;
        juce::String notes, shown;
    } cases[] = {
        { "two lines", "Shimmer mode.\nLower CPU use.", "Shimmer mode. Lower CPU use." },
        { "carriage returns stay", "One.\r\nTwo.", "One.\r Two." },
        { "300 characters", repeat ("a", 300), repeat ("a", 220) },
        { "exactly 220", repeat ("b", 219) + "c", repeat ("b", 219) + "c" },
        { "two-byte characters", repeat (e, 300), repeat (e, 220) },
        { "four-byte characters after a line feed", "x\n" + repeat (note, 300), "x " + repeat (note, 218) },
    };

    updatesPage().setSize (1068, 500);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        publish ({ product ("a", "1.0", "2.0", c.notes) });
        ASSERT_EQ (updates().rowParts.size(), 4);
        const auto shown = dynamic_cast<juce::Label*> (updates().rowParts[2])->getText();
        EXPECT_EQ (shown, c.shown);
        EXPECT_LE (shown.length(), 220);
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (shown.toRawUTF8(), (int) shown.getNumBytesAsUTF8()));
    }

    // Without a published release the line stays empty.
    auto unpublished = product ("a", "1.0", "2.0", "Not out yet.");
    unpublished.manifest.versions.getReference (0).published = false;
    publish ({ unpublished });
    ASSERT_EQ (updates().rowParts.size(), 4);
    EXPECT_EQ (dynamic_cast<juce::Label*> (updates().rowParts[2])->getText(), "");
}

TEST_F (ProductPagesTest, UpdateRowsLayout)
{
    updatesPage().setSize (600, 28 + 24 + 300);
    publish ({ product ("a", "1.0", "2.0"), product ("b", "1.0", "2.0"), product ("c", "1.0", "2.0") });

    EXPECT_EQ (updates().title.getBounds(), juce::Rectangle<int> (0, 0, 260, 28));
    EXPECT_EQ (updates().check.getBounds(), juce::Rectangle<int> (440, 0, 160, 28));
    EXPECT_EQ (updates().self.getBounds(), juce::Rectangle<int> (0, 28, 600, 24));
    EXPECT_EQ (updates().viewport.getBounds(), juce::Rectangle<int> (0, 52, 600, 300));
    EXPECT_EQ (updates().empty.getBounds(), updates().viewport.getBounds());
    EXPECT_EQ (updates().content.getBounds(), juce::Rectangle<int> (0, 0, 600, 264));

    using R = juce::Rectangle<int>;
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (i);
        const auto y = 88 * i;
        EXPECT_EQ (updates().rowParts[4 * i]->getBounds(), R (14, y + 10, 462, 22));
        EXPECT_EQ (updates().rowParts[4 * i + 1]->getBounds(), R (14, y + 32, 462, 20));
        EXPECT_EQ (updates().rowParts[4 * i + 2]->getBounds(), R (14, y + 52, 462, 20));
        EXPECT_EQ (updates().rowParts[4 * i + 3]->getBounds(), R (481, y + 29, 100, 30));
    }
}

// A cache load publishes its list at once and has the catalogue's job thread decode the
// pictures and publish them in a list of their own, which lets go of the one before. Here that
// happens while the page is halfway through its walk, every time: the job thread is held until
// the page has built its first part, and the walk goes on only once the pictures' list is out.
// A list that the page walks without holding it is freed under it (AddressSanitizer reports a
// heap-use-after-free).
TEST_F (ProductPagesTest, TheUpdatesPageHoldsTheListItWalksWhileTheJobThreadPublishesTheNext)
{
    EverythingInstalledInOnePointZero platform;
    constexpr int products = 40;

    User customer;
    customer.id = "u-1";
    context.catalog.setAccount (customer);

    juce::MemoryOutputStream png;
    ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (juce::Image (juce::Image::RGB, 4, 4, true), png));

    juce::Array<juce::var> rows;
    for (int i = 0; i < products; ++i)
    {
        const auto productId = "com.vesk.p" + juce::String (i);
        const auto imageUrl = server.origin() + "/images/p" + juce::String (i) + ".png";
        ASSERT_TRUE (context.catalog.imageFileFor (productId, imageUrl).replaceWithData (png.getData(), png.getDataSize()));
        rows.add (ApiClient::object (
            { { "license", ApiClient::object ({ { "license_id", "l" + juce::String (i) }, { "product_id", productId } }) },
              { "manifest", ApiClient::object ({ { "product_id", productId },
                                                 { "name", "Product " + juce::String (i) },
                                                 { "current_version", "2.0" },
                                                 { "image_url", imageUrl } }) } }));
    }
    ASSERT_TRUE (CatalogTestAccess::writeCache (context.catalog, rows));

    const auto picturesPublished = [this]
    {
        const auto list = context.catalog.entryList();
        return ! list->isEmpty() && list->getLast().picture.isValid();
    };

    // The job thread waits until the page's walk has begun; the pictures' job queues behind.
    juce::WaitableEvent walkBegun;
    struct Release
    {
        juce::WaitableEvent& event;
        ~Release() { event.signal(); } // whatever happens, the job thread goes on
    } release { walkBegun };
    CatalogTestAccess::onJobThread (context.catalog, [&walkBegun] { walkBegun.wait (60000); });
    context.catalog.loadCache();
    ASSERT_FALSE (picturesPublished());
    ASSERT_TRUE (updates().rowParts.isEmpty());

    struct FirstPartBuilt : juce::ComponentListener
    {
        std::function<void()> then;
        void componentChildrenChanged (juce::Component&) override
        {
            if (auto act = std::exchange (then, nullptr))
                act();
        }
    } firstPartBuilt;
    bool publishedMidWalk = false;
    firstPartBuilt.then = [&]
    {
        walkBegun.signal();
        const auto deadline = juce::Time::getMillisecondCounter() + 30000;
        while (! picturesPublished() && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep (2);
        publishedMidWalk = picturesPublished();
    };
    updates().content.addComponentListener (&firstPartBuilt);
    updatesPage().rebuild();
    updates().content.removeComponentListener (&firstPartBuilt);

    ASSERT_TRUE (publishedMidWalk);
    EXPECT_EQ (updates().rowParts.size(), products * UpdatesView::partsPerRow);
}
