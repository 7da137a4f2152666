/*
 * Draws one picture stretched over the component through the component's cached image buffer. The
 * constructor and setImage both install that buffer, and setImage drops the old one first so the
 * new picture is drawn into it.
 */
#include "plugin/editor/BackgroundImage.h"

namespace KSW
{
    BackgroundImage::BackgroundImage (const juce::Image& pictureToShow)
        : picture (pictureToShow)
    {
        installImageBuffer();
    }

    void BackgroundImage::setImage (const juce::Image& newPicture)
    {
        picture = newPicture;

        // A fresh buffer: the old one holds the previous picture.
        setBufferedToImage (false);
        installImageBuffer();
        repaint();
    }

    void BackgroundImage::installImageBuffer()
    {
        setBufferedToImage (true);
    }

    void BackgroundImage::paint (juce::Graphics& g)
    {
        // A null picture draws nothing.
        if (! picture.isValid())
            return;

        g.drawImage (picture, getLocalBounds().toFloat(), juce::RectanglePlacement::stretchToFit);
    }
} // namespace KSW
