/*
 * Wraps a design-sized HLVEditor in a host window that scales it. The constructor reads the stored
 * scale and sizes the window from it, and every resize stores the scale for the new width and
 * applies it to the content as a transform. The size limits and aspect ratio come from
 * EditorScale, the file's options from settingsOptions.
 */
#include "plugin/editor/WrappedHLVEditor.h"

#include "plugin/core/PluginProcessor.h"
#include "plugin/editor/EditorScale.h"
#include "plugin/editor/EditorSettingsFile.h"

WrappedHLVEditor::WrappedHLVEditor (KSW::PluginProcessor& hlvProcessor)
    : juce::AudioProcessorEditor (hlvProcessor),
      editor (hlvProcessor, hlvProcessor.valueTreeState)
{
    addAndMakeVisible (editor);

    const auto options = settingsOptions();
    EditorSettingsFile::makeSafeToRead (options.getDefaultFile());
    properties.setStorageParameters (options);

    const auto smallest = EditorScale::windowSizeFor (EditorScale::minimumScale);
    const auto largest = EditorScale::windowSizeFor (EditorScale::maximumScale);

    if (auto* boundsConstrainer = getConstrainer())
    {
        boundsConstrainer->setFixedAspectRatio (EditorScale::aspectRatio);
        boundsConstrainer->setSizeLimits (smallest.x, smallest.y, largest.x, largest.y);
    }

    auto scale = 1.0;

    // Without a settings file the window opens at scale 1.0.
    if (auto* file = settings())
        scale = EditorScale::fromStoredText (file->getValue (EditorScale::settingsKey.toString()));

    setResizable (true, true);

    const auto size = EditorScale::windowSizeFor (scale);
    // This setSize triggers resized, which at once stores the scale for the starting width.
    setSize (size.x, size.y);
}

WrappedHLVEditor::~WrappedHLVEditor() = default;

juce::PropertiesFile::Options WrappedHLVEditor::settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "HLV";
    options.filenameSuffix = "settings";
    options.folderName = {};
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    // Changes are written after a three-second pause rather than on every step of a drag.
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

juce::PropertiesFile* WrappedHLVEditor::settings()
{
    return properties.getUserSettings();
}

// The content covers the whole window; hosts may mark the window opaque.
void WrappedHLVEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);
}

void WrappedHLVEditor::resized()
{
    const auto width = getWidth();

    // A window without width shows nothing and sizes nothing.
    if (width <= 0)
        return;

    if (auto* file = settings())
        file->setValue (EditorScale::settingsKey.toString(), EditorScale::toStoredText (EditorScale::storedForWidth (width)));

    // The content keeps its design-space bounds; the transform alone scales it to the window's
    // width.
    editor.setTransform (juce::AffineTransform::scale (EditorScale::forWidth (width)));
    editor.setBounds (0, 0, EditorScale::designWidth, EditorScale::designHeight);
}
