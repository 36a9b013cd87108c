#include "ProductRow.h"

#include "Theme.h"

namespace vsk
{

namespace
{
constexpr int margin = 12;
constexpr int imageColumnWidth = 108;
constexpr int imageBoxWidth = 94;
constexpr int buttonColumnWidth = 130;
constexpr int textRightGap = 16;
constexpr int statusIndent = 200;
constexpr int cardInset = 4;
constexpr int cardCornerRadius = 8; // as paint () rounds the card
constexpr float initialsHeight = 22.0f;

// Fonts nearest to the look the cards were designed with, in order of preference.
const char* const preferredInitialsFamilies[] = { "Segoe UI Semibold", "Helvetica Neue", "Arial" };

// The installed families do not change while the program runs: ask the system once, when the
// first card without a picture is painted, not at every paint.
juce::Font initialsFont()
{
    static const juce::StringArray installedFamilies = juce::Font::findAllTypefaceNames();
    return ProductRow::initialsFontFrom (installedFamilies);
}
} // namespace

const juce::String ProductRow::noManifestTooltip { "Product information unavailable - click Refresh" };
const juce::String ProductRow::noManifestStatus { "Status unknown" };
const juce::String ProductRow::noManifestVersionText { "Product information could not be loaded" };

ProductRow::ProductRow (const Catalog::Entry& initialEntry, ActionCallback callback, bool busy)
    : onAction (std::move (callback))
{
    Theme::styleLabel (nameLabel, 17.0f, true, Theme::accentYellow);
    Theme::styleLabel (versionLabel, 13.0f, false, Theme::textWhite);
    Theme::styleLabel (statusLabel, 13.0f, true, Theme::textWhite);

    for (auto* child : std::initializer_list<juce::Component*> { &nameLabel, &versionLabel, &statusLabel,
                                                                 &actionButton, &updateButton })
        addAndMakeVisible (child);

    actionButton.onClick = [this]
    {
        runAction (entry.installed.installed ? InstallManager::Operation::Uninstall
                                             : InstallManager::Operation::Install);
    };
    updateButton.onClick = [this] { runAction (InstallManager::Operation::Update); };

    // Deliberately not opaque: the page shows through the gaps between cards and at their
    // rounded corners, so what lies beneath must still be painted.
    update (initialEntry, busy);
}

ProductRow::~ProductRow() = default;

void ProductRow::runAction (InstallManager::Operation operation)
{
    // The receiver may rebuild the page and so delete this row: it gets its own callback and
    // entry, which outlive the row until the call returns.
    if (auto callback = onAction)
        callback (operation, Catalog::Entry (entry));
}

void ProductRow::update (const Catalog::Entry& newEntry, bool busy)
{
    entry = newEntry;
    // Decoded on the catalogue's job thread already, at the size it is drawn: nothing to read here.
    image = entry.picture;

    const auto installed = entry.installed.installed;
    const auto latest = entry.latestVersion();
    // Detection reads the product's files through its manifest; without one it never ran, so
    // "not installed" would be a guess.
    const auto unchecked = ! installed && ! entry.manifest.valid;

    juce::String versionText;
    if (installed)
        versionText << "Installed version: "
                    << (entry.installed.version.isNotEmpty() ? entry.installed.version : juce::String ("unknown"));
    else
        versionText << (unchecked ? noManifestVersionText : juce::String ("Not installed"));
    if (latest.isNotEmpty())
        versionText << "     Latest version: " << latest;

    nameLabel.setText (entry.displayName(), juce::dontSendNotification);
    versionLabel.setText (versionText, juce::dontSendNotification);
    statusLabel.setText (installed ? "Installed" : unchecked ? noManifestStatus : "Not installed",
                         juce::dontSendNotification);
    statusLabel.setColour (juce::Label::textColourId, installed ? Theme::ok : Theme::textDim);

    actionButton.setButtonText (installed ? "Uninstall" : "Install");
    actionButton.setColour (juce::TextButton::buttonColourId, installed ? Theme::buttonDanger : Theme::buttonPrimary);
    actionButton.setEnabled (! busy && entry.manifest.valid);
    actionButton.setTooltip (entry.manifest.valid ? juce::String() : noManifestTooltip);

    updateButton.setVisible (entry.updateAvailable());
    updateButton.setEnabled (! busy);
    updateButton.setColour (juce::TextButton::buttonColourId, Theme::buttonPrimary);

    resized();
    repaint();
}

juce::String ProductRow::initialsOf (const juce::String& displayName)
{
    juce::StringArray words;
    words.addTokens (displayName, " ", "");

    juce::String initials;
    for (const auto& word : words)
        if (word.isNotEmpty() && initials.length() < 3)
            initials += juce::String::charToString (word[0]);
    return initials.toUpperCase();
}

juce::Font ProductRow::initialsFontFrom (const juce::StringArray& families)
{
    for (const auto* family : preferredInitialsFamilies)
        if (families.contains (family))
            return juce::Font (family, initialsHeight, juce::Font::bold);
    return Theme::font (initialsHeight, true);
}

juce::Rectangle<int> ProductRow::cardBounds() const
{
    // Rows touch in the page's list; the insets keep a gap between their cards.
    return { 0, cardInset, getWidth(), juce::jmax (0, getHeight() - 2 * cardInset) };
}

juce::RectangleList<int> ProductRow::solidArea() const
{
    // The card's fill is opaque; only its rounded corners let the background through.
    const auto card = cardBounds();
    juce::RectangleList<int> solid;
    if (card.getWidth() > 2 * cardCornerRadius && card.getHeight() > 2 * cardCornerRadius)
    {
        solid.add (card.reduced (cardCornerRadius, 0));
        solid.add (card.reduced (0, cardCornerRadius));
    }
    return solid;
}

juce::Rectangle<int> ProductRow::imageBox() const
{
    const auto box = cardBounds().reduced (margin);
    return box.withWidth (juce::jmin (box.getWidth(), imageBoxWidth));
}

juce::Point<int> ProductRow::pictureBoxFor (float scale)
{
    const auto box = juce::Rectangle<int> (imageBoxWidth, rowHeight - 2 * cardInset - 2 * margin).toFloat().reduced (4.0f);
    return { juce::roundToInt (box.getWidth() * scale), juce::roundToInt (box.getHeight() * scale) };
}

juce::Colour ProductRow::pictureBackdrop()
{
    return Theme::inputBackground;
}

void ProductRow::prepareShapes (float scale)
{
    if (shapesBounds == getLocalBounds() && shapesScale == scale)
        return;

    // The same paths, and the same stroke at the same accuracy, that the rounded-rectangle
    // calls of juce::Graphics would build at every paint.
    const auto card = cardBounds().toFloat();
    cardShape.clear();
    cardShape.addRoundedRectangle (card, 8.0f);

    juce::Path edge;
    edge.addRoundedRectangle (card.reduced (0.5f), 8.0f);
    cardOutline.clear();
    juce::PathStrokeType (1.0f).createStrokedPath (cardOutline, edge, {}, scale);

    imageBoxShape.clear();
    imageBoxShape.addRoundedRectangle (imageBox().toFloat(), 6.0f);

    shapesBounds = getLocalBounds();
    shapesScale = scale;
}

void ProductRow::paint (juce::Graphics& g)
{
    prepareShapes (g.getInternalContext().getPhysicalPixelScaleFactor());

    g.setColour (Theme::cardBackground);
    g.fillPath (cardShape);
    g.setColour (Theme::cardEdge);
    g.fillPath (cardOutline);

    const auto box = imageBox();
    g.setColour (pictureBackdrop());
    g.fillPath (imageBoxShape);

    if (image.isValid())
    {
        // A picture kept at the drawn size lands on whole pixels and is copied, not resampled;
        // only a row of another size or scale pays for the resampling.
        g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
        g.drawImage (image, box.toFloat().reduced (4.0f), juce::RectanglePlacement::centred);
        return;
    }

    g.setColour (Theme::accentOrange);
    g.setFont (initialsFont());
    g.drawText (initialsOf (entry.displayName()), box, juce::Justification::centred, true);
}

void ProductRow::resized()
{
    auto inner = getLocalBounds().reduced (margin);
    inner.removeFromLeft (imageColumnWidth); // painted, holds no child

    auto buttons = inner.removeFromRight (buttonColumnWidth);
    actionButton.setBounds (buttons.removeFromTop (34));
    buttons.removeFromTop (8);
    updateButton.setBounds (buttons.removeFromTop (30));

    auto text = inner;
    text.removeFromRight (textRightGap);
    nameLabel.setBounds (text.removeFromTop (24));
    versionLabel.setBounds (text.removeFromTop (20));
    text.removeFromTop (20);

    // The status keeps clear of the version line's start, at the band's right end.
    auto statusBand = text.removeFromTop (20);
    statusBand.removeFromLeft (juce::jmax (statusIndent, statusBand.getWidth() - buttonColumnWidth));
    statusLabel.setBounds (statusBand);
}

} // namespace vsk
