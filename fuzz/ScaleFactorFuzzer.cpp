// The editor settings file of any content: checked and read the way the
// editor reads it when a window opens, and the stored scale it yields turned into a window
// size. The same bytes are also read as the stored text itself.

#include "fuzz/FuzzSupport.h"
#include "plugin/editor/EditorScale.h"
#include "plugin/editor/EditorSettingsFile.h"
#include "plugin/editor/WrappedHLVEditor.h"
#include "platform/Utf8Text.h"

#include <cmath>
#include <unistd.h>

namespace
{
    juce::File settingsFile()
    {
        static const auto file = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                     .getChildFile ("scale-factor-fuzz-" + juce::String (static_cast<int> (::getpid())))
                                     .getChildFile ("HLV.settings");
        return file;
    }

    void expectUsableScale (double scale)
    {
        FuzzSupport::expect (std::isfinite (scale), "a stored scale reads as a finite number");
        FuzzSupport::expect (scale >= EditorScale::minimumScale && scale <= EditorScale::maximumScale,
                             "a stored scale reads within the window limits");

        const auto size = EditorScale::windowSizeFor (scale);
        const auto largest = EditorScale::windowSizeFor (EditorScale::maximumScale);
        FuzzSupport::expect (size.x > 0 && size.y > 0 && size.x <= largest.x && size.y <= largest.y,
                             "a stored scale sizes a window that can be shown");
    }
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    FuzzSupport::requireOnlyLoopback();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > 256 * 1024)
        return -1;

    expectUsableScale (EditorScale::fromStoredText (Platform::decodeUtf8 (data, size)));

    const auto file = settingsFile();
    // An empty file is no file to replaceWithData, which is a case of its own.
    FuzzSupport::expect (file.getParentDirectory().createDirectory().wasOk()
                             && (size == 0 ? file.deleteFile() : file.replaceWithData (data, size)),
                         "the scratch folder takes the settings file");

    EditorSettingsFile::makeSafeToRead (file);

    auto options = WrappedHLVEditor::settingsOptions();
    options.doNotSave = true;
    juce::PropertiesFile settings (file, options);

    expectUsableScale (EditorScale::fromStoredText (settings.getValue (EditorScale::settingsKey.toString())));
    return 0;
}
