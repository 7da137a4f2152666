#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace KSW
{
    // Shows one picture stretched over the whole component. The picture is
    // far larger than the area it fills, so it is drawn into the component's
    // image buffer and rescaled only when that buffer is invalidated.
    class BackgroundImage : public juce::Component
    {
    public:
        explicit BackgroundImage (const juce::Image& picture);

        // Shows another picture (sharing its pixel data) and redraws.
        void setImage (const juce::Image& newPicture);

        const juce::Image& getImage() const noexcept { return picture; }

        void paint (juce::Graphics& g) override;

    private:
        void installImageBuffer();

        juce::Image picture;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BackgroundImage)
    };
} // namespace KSW
