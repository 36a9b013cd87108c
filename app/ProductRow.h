#pragma once

#include "InstallManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace vsk
{

namespace test
{
    struct ViewAccess;
}

// One product on the products page, drawn as a card: its picture or initials, its name,
// the installed and newest versions, and the button that fits its state. A row is a pure
// view of a copied catalogue entry; clicks go out through the callback with that copy, so
// the page, not the row, decides what an install or removal means.
class ProductRow : public juce::Component
{
public:
    using ActionCallback = std::function<void (InstallManager::Operation, const Catalog::Entry&)>;

    ProductRow (const Catalog::Entry& entry, ActionCallback onAction, bool busy);
    ~ProductRow() override;

    // Shows this entry. `busy`: an operation is running, so nothing may be started from here.
    void update (const Catalog::Entry& newEntry, bool busy);

    // The entry shown; the page matches rows to catalogue entries by its licence id.
    const Catalog::Entry& getEntry() const { return entry; }

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Up to three letters standing in for a missing picture: the first of each word, upper case.
    static juce::String initialsOf (const juce::String& displayName);

    // The first preferred family among `families` (exact, case-sensitive names), bold; the
    // theme's font when none of them is there.
    static juce::Font initialsFontFrom (const juce::StringArray& families);

    // Where the card covers the row with solid paint: what lies behind it there never shows.
    juce::RectangleList<int> solidArea() const;

    static constexpr int rowHeight = 118;

    // The box a row of rowHeight draws its picture into, in physical pixels at `scale`: the
    // size pictures are decoded for (Catalog::setPictureBox), so they are drawn without
    // resampling.
    static juce::Point<int> pictureBoxFor (float scale);

    // What a row draws beneath its picture, opaque: a picture kept already drawn on it
    // (Catalog::setPictureBox) looks no different.
    static juce::Colour pictureBackdrop();

    // What a row without its product information says: the button's tooltip, the status and the
    // start of the version line.
    static const juce::String noManifestTooltip;
    static const juce::String noManifestStatus;
    static const juce::String noManifestVersionText;

private:
    friend struct test::ViewAccess;

    void runAction (InstallManager::Operation operation);
    juce::Rectangle<int> cardBounds() const;
    juce::Rectangle<int> imageBox() const;
    void prepareShapes (float scale);

    Catalog::Entry entry;
    juce::Image image;
    juce::Label nameLabel;
    juce::Label versionLabel;
    juce::Label statusLabel;
    juce::TextButton actionButton;
    juce::TextButton updateButton { "Update" };
    ActionCallback onAction;

    // The card's outlines change only with the row's size and the display's scale; built once
    // for both instead of at every frame of a scroll.
    juce::Path cardShape, cardOutline, imageBoxShape;
    juce::Rectangle<int> shapesBounds;
    float shapesScale = 0.0f;

    JUCE_DECLARE_NON_COPYABLE (ProductRow)
};

} // namespace vsk
