#pragma once

// The plug-in window as a host shows it, and what the tests need to find and
// answer the menus and dialogs it opens on the desktop.

#include "plugin/core/PluginProcessor.h"
#include "plugin/editor/EditorAlertWindow.h"
#include "plugin/editor/HLVEditor.h"
#include "plugin/editor/InfoWindow.h"
#include "plugin/editor/WrappedHLVEditor.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryUserFolders.h"

#include <memory>
#include <optional>
#include <vector>

namespace EditorWindowTests
{
    // Upper bound for what should happen promptly on a busy shared machine;
    // only ever used to catch hangs.
    constexpr int promptMs = 10000;

    // A home folder of the test's own (the editor settings file lives there)
    // and user folders of the test's own (the presets live there).
    class TestHome
    {
    public:
        TestHome();
        ~TestHome();

        juce::File folder() const { return root; }

        // Where the editor keeps its scale: ~/.HLV/HLV.settings.
        juce::File settingsFile() const;

        TestSupport::TemporaryUserFolders userFolders;

    private:
        juce::File root;
        std::unique_ptr<TestSupport::ScopedEnvironmentVariable> home;

        JUCE_DECLARE_NON_COPYABLE (TestHome)
    };

    // A processor's editor on the desktop, created and deleted as a host
    // does: through createEditorIfNeeded (which also starts the processor's
    // device link) or, for tests that want no network at all, built
    // directly on the processor.
    class HostedEditor
    {
    public:
        enum class Creation
        {
            throughHost,
            withoutLink
        };

        explicit HostedEditor (KSW::PluginProcessor& processor, Creation creation = Creation::throughHost);
        ~HostedEditor();

        // Deletes the editor (its pending settings are written); idempotent.
        void close();

        bool isOpen() const noexcept { return editor != nullptr; }
        WrappedHLVEditor& wrapper() const { return *editor; }
        HLVEditor& content() const { return editor->getContent(); }

    private:
        KSW::PluginProcessor& processor;
        std::unique_ptr<WrappedHLVEditor> editor;
        bool registeredWithProcessor = false;

        JUCE_DECLARE_NON_COPYABLE (HostedEditor)
    };

    //==============================================================================
    // Windows on the desktop.
    std::vector<InfoWindow*> infoWindows();
    InfoWindow* infoWindowTitled (const juce::String& title);
    juce::String messageOf (InfoWindow& window);

    std::vector<EditorAlertWindow*> alertWindows();
    EditorAlertWindow* alertWindowTitled (const juce::String& title);

    // Answers an information window as a user would: "ok" or "abort"; then
    // pumps until it is gone.
    bool press (InfoWindow& window, const char* buttonName);
    bool pressAlertButton (EditorAlertWindow& window, const juce::String& buttonText);

    // Closes every free window the editor may have left (without answers
    // reaching anything: a test ends with them).
    void closeFreeWindows();

    //==============================================================================
    // An open popup menu, read and driven through the accessibility
    // interface a screen reader uses, and through its keys.
    struct MenuItemView
    {
        juce::String text;
        bool enabled = false;
        bool separator = false;
        juce::Component* component = nullptr;
    };

    // The popup menu windows now showing, oldest first (a sub-menu after its parent).
    std::vector<juce::Component*> openMenus();
    std::vector<MenuItemView> itemsOf (juce::Component& menuWindow);

    // Presses the enabled item with this text: a plain item is chosen, an
    // item with a sub-menu opens it. False when there is none.
    bool pressMenuItem (juce::Component& menuWindow, const juce::String& text);

    bool pumpUntilMenuOpen (std::size_t count = 1);
    bool pumpUntilNoMenu();

    // A menu's items as one line, e.g. "A=1; Sub>[B=2]; ---; C=3 (off)".
    juce::String outline (const juce::PopupMenu& menu);

    //==============================================================================
    // The PARAM child of a parameter, and the value of a parameter.
    float parameterValue (KSW::PluginProcessor& processor, const juce::String& id);
} // namespace EditorWindowTests
