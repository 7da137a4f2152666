#pragma once

#include "plugin/editor/ImageManager.h"

#include <memory>

// The product's pictures: the knob and Bypass pictures of the base, the two
// style backgrounds (each decoded on its first request, since one of them is
// often never shown) and the display picture.
class HLVImageManager : public ImageManager
{
public:
    HLVImageManager();
    ~HLVImageManager() override;

    // The green-style background when `green`, else the blue-style one.
    juce::Image* getBackground (bool green);

    // The green-style background.
    juce::Image* getBackground() override;

    // The display picture, whatever index is asked.
    juce::Image* getExtraImage (int index) override;

    juce::Image* getSecondaryImage() override;
    int getNumExtraImages() override;

private:
    std::unique_ptr<juce::Image> greenBackground;
    std::unique_ptr<juce::Image> blueBackground;
    juce::OwnedArray<juce::Image> extraImages;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HLVImageManager)
};
