/*
 * Keeps a knob's override light and enabled state in step with the MANUAL_OVERRIDE flag under its
 * PARAM child. The value-tree callbacks and setParamChild all end in showOverride, which shows or
 * hides the light, disables or enables the slider and lays the children out again. heldFlag
 * rereads the flag wherever its child may have been removed or replaced.
 */
#include "plugin/editor/SliderWithOverrideLED.h"

#include "modules/common/StateIdentifiers.h"

namespace KSW
{
    namespace ids = StateIdentifiers;

    //==============================================================================
    OverrideLED::OverrideLED()
    {
        // Set through a colour id, so the default red can be changed with setColour and is read
        // back by findColour when painting.
        setColour (ledColourId, juce::Colour (0xffff0000));
        setSize (size, size);
        setVisible (false);
    }

    void OverrideLED::paint (juce::Graphics& g)
    {
        if (! isVisible())
            return;

        // Inset by half a pixel so the 0.5-pixel outline stays inside the bounds; jmax keeps a
        // zero-size light from getting a negative rectangle.
        const juce::Rectangle<float> area (0.5f, 0.5f,
                                           juce::jmax (0.0f, (float) getWidth() - 1.0f),
                                           juce::jmax (0.0f, (float) getHeight() - 1.0f));

        g.setColour (findColour (ledColourId));
        g.fillRoundedRectangle (area, 2.0f);

        g.setColour (juce::Colour (0x4c000000));
        g.drawRoundedRectangle (area, 2.0f, 0.5f);
    }

    //==============================================================================
    SliderWithOverrideLED::SliderWithOverrideLED (juce::ValueTree paramChildToFollow)
        : paramChild (std::move (paramChildToFollow))
    {
        addAndMakeVisible (slider);
        // Added hidden: the light shows only once the flag is seen set.
        addChildComponent (overrideLED);

        paramChild.addListener (this);

        if (heldFlag())
            showOverride (true);
    }

    SliderWithOverrideLED::~SliderWithOverrideLED()
    {
        paramChild.removeListener (this);
    }

    void SliderWithOverrideLED::setParamChild (juce::ValueTree newParamChild)
    {
        paramChild.removeListener (this);
        paramChild = std::move (newParamChild);
        paramChild.addListener (this);

        // Both shows and clears, since the old child's flag may differ from the new one's.
        showOverride (heldFlag());
    }

    bool SliderWithOverrideLED::heldFlag() const
    {
        const auto flagChild = paramChild.getChildWithName (ids::MANUAL_OVERRIDE);
        return flagChild.isValid() && static_cast<bool> (flagChild.getProperty (ids::MANUAL_OVERRIDE));
    }

    void SliderWithOverrideLED::resized()
    {
        // showOverride calls this from value-tree callbacks, which run on whichever thread changed
        // the tree; the lock serialises the layout with the message thread.
        const juce::MessageManagerLock lock;

        slider.setBounds (getLocalBounds());

        // A hidden light keeps its last place; it is placed when it shows.
        if (overrideLED.isVisible())
            overrideLED.setBounds (getWidth() - 12, getHeight() - 12, OverrideLED::size, OverrideLED::size);
    }

    void SliderWithOverrideLED::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
    {
        if (property != ids::MANUAL_OVERRIDE)
            return;

        showOverride (static_cast<bool> (tree.getProperty (ids::MANUAL_OVERRIDE)));
    }

    // The device state intake adds the flag's child with the flag already
    // set, so its first value arrives here and not as a property change.
    void SliderWithOverrideLED::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
    {
        if (parent == paramChild && child.hasType (ids::MANUAL_OVERRIDE))
            showOverride (static_cast<bool> (child.getProperty (ids::MANUAL_OVERRIDE)));
    }

    void SliderWithOverrideLED::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int)
    {
        // Rereads the flag rather than assuming false, because another flag child may still be
        // there.
        if (parent == paramChild && child.hasType (ids::MANUAL_OVERRIDE))
            showOverride (heldFlag());
    }

    void SliderWithOverrideLED::showOverride (bool overridden)
    {
        {
            const juce::MessageManagerLock lock;
            overrideLED.setVisible (overridden);
            overrideLED.repaint();
        }

        {
            const juce::MessageManagerLock lock;
            slider.setEnabled (! overridden);
        }

        // Lays out again so that a light that has just appeared is placed: 12 pixels from the
        // right and bottom edges leaves 2 pixels beyond its 10.
        resized();
    }
} // namespace KSW
