/*
 * Supplies the product's pictures. The display picture is decoded at construction into the single
 * extra slot. Each style background is decoded only on its first request and then kept for the
 * manager's life.
 */
#include "plugin/editor/HLVImageManager.h"

#include "plugin/editor/EditorAssets.h"

HLVImageManager::HLVImageManager()
{
    extraImages.add (new juce::Image (EditorAssets::decodeCached (EditorAssets::displayPicture())));
}

HLVImageManager::~HLVImageManager() = default;

juce::Image* HLVImageManager::getBackground (bool green)
{
    auto& holder = green ? greenBackground : blueBackground;

    // The image is owned here and decoded once, so repeated calls return the same pointer.
    if (holder == nullptr)
        holder = std::make_unique<juce::Image> (EditorAssets::decodeCached (green ? EditorAssets::greenBackground()
                                                                                   : EditorAssets::blueBackground()));

    return holder.get();
}

juce::Image* HLVImageManager::getBackground()
{
    return getBackground (true);
}

juce::Image* HLVImageManager::getExtraImage (int)
{
    // Any index returns the one display picture; the result is nullptr only if nothing was added.
    return extraImages.isEmpty() ? nullptr : extraImages.getFirst();
}

juce::Image* HLVImageManager::getSecondaryImage()
{
    return nullptr;
}

int HLVImageManager::getNumExtraImages()
{
    return extraImages.size();
}
