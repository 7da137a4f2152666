#pragma once

#include <juce_graphics/juce_graphics.h>

// Holds the pictures every knob and the Bypass button are drawn with. The
// pictures come from the process-wide image cache, so managers of several
// editors share one decoded copy. A picture that does not decode is kept as
// an empty image; pointers to the members stay valid for the manager's life.
class ImageManager
{
public:
    ImageManager();
    virtual ~ImageManager();

    // The default background, owned by the manager.
    virtual juce::Image* getBackground() = 0;

    // An extra picture, or nullptr.
    virtual juce::Image* getExtraImage (int index) = 0;

    // A further picture, or nullptr.
    virtual juce::Image* getSecondaryImage() = 0;

    virtual int getNumExtraImages() = 0;

    juce::Image knobFilmstrip;
    juce::Image buttonLitImage;
    juce::Image buttonUnlitImage;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ImageManager)
};
