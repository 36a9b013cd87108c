#pragma once

#include "Log.h"
#include "PictureDecoder.h"

#include <juce_graphics/juce_graphics.h>

#include <atomic>

namespace vsk
{

// The catalogue's pictures: one file per product in the "images" folder, downloaded once from
// whatever host the vendor names, and decoded for the product rows.
//
// Every picture passes the one bounded decoder: a download before it is kept, so a file that
// would not decode (or would cost too much) never lands in the folder, and its decode is the
// row's picture; a file already in the folder when it is read back, so one kept by an older
// version, or changed behind our back, is held to the same bounds. A refused picture is logged
// and shows as no picture.
//
// Thread-safe: the catalogue's job thread fetches and decodes while the message thread sets
// the picture box.
class ProductImages
{
public:
    ProductImages (Log& log, const juce::File& imagesDirectory);

    const juce::File& directory() const { return folder; }

    // Where a product's picture is cached. The server names both parts, so the result is
    // always a single plain name directly in the folder, or the default juce::File when no
    // safe name can be made. Pure: nothing on disk is touched.
    juce::File fileFor (const juce::String& productId, const juce::String& url) const;

    // Downloads the picture at `url` into `file` unless a non-empty file is there already.
    // Blocking. Only http and https are fetched, and only data that decode within the bounds
    // are written. True when a new file was written; `decoded` then holds the picture as
    // picture() would give it, so the new file need not be read and decoded again. `stop`
    // (may be null) ends a download or a decode part-way.
    bool fetch (const juce::String& url, const juce::File& file, const juce::String& productId,
                const std::atomic<bool>* stop, juce::Image& decoded);

    // The picture in `file`, decoded within the bounds and scaled to the picture box; a null
    // image when there is no file or it is refused (logged). Blocking.
    juce::Image picture (const juce::File& file, const juce::String& productId, const std::atomic<bool>* stop) const;

    // The size, in physical pixels, that pictures are kept at: each is scaled, proportions
    // kept, to fill this box as the rows draw it, so drawing needs no resampling. Before it is
    // set, or with an empty box, pictures are kept as decoded.
    // `backdrop`: the opaque colour the rows draw pictures on. A picture with transparency is
    // then kept already drawn on it: it looks the same there, and takes 3 bytes a pixel instead
    // of 4 (where the platform keeps RGB images in 3). Transparent: pictures keep their alpha.
    void setPictureBox (juce::Point<int> box, juce::Colour backdrop = {});
    juce::Point<int> pictureBox() const;
    juce::Colour pictureBackdrop() const;

    // Decodes a file as picture() does, without logging: for callers with a file, a box and a
    // backdrop of their own.
    static PictureDecoder::Result load (const juce::File& file, juce::Point<int> box, const std::atomic<bool>* stop,
                                        juce::Colour backdrop = {});

    // The picture scaled, proportions kept, to fill `box` as a centred placement does, and
    // drawn on `backdrop` when that is opaque; the picture itself when there is nothing to do.
    static juce::Image fitted (const juce::Image& picture, juce::Point<int> box, juce::Colour backdrop = {});

    static const PictureDecoder::Limits limits;
    static constexpr int connectionTimeoutMs = 10000; // also how long a stalled picture may stall
    static constexpr int deadlineMs = 30000;          // a whole picture, however it trickles in
    static constexpr int maxRedirects = 5;
    static constexpr int maxBytes = 4194304;

private:
    Log& log;
    const juce::File folder;
    std::atomic<int> boxWidth { 0 }, boxHeight { 0 };
    std::atomic<juce::uint32> backdropArgb { 0 };

    JUCE_DECLARE_NON_COPYABLE (ProductImages)
};

} // namespace vsk
