/*
 * Drives a plug-in editor the way a host and a user would. The helpers give the test its own HOME,
 * put an editor on the desktop and remove it in host order, and find and answer information and
 * alert windows among the desktop's top-level components. Popup menus are read and pressed through
 * their accessibility handlers. Each helper that starts asynchronous work waits through
 * TestSupport::pumpUntil with promptMs as the limit and returns whether the expected state arrived
 * in time. Lookups scan juce::Desktop on every call, so they see windows opened or closed since
 * the last call.
 */
#include "tests/editor/EditorWindowTestSupport.h"

#include "tests/editor/EditorTestSupport.h"
#include "tests/support/MessagePump.h"

namespace EditorWindowTests
{
    namespace
    {
        // Every top-level desktop component of the requested type is collected, in the desktop's
        // index order.
        template <typename WindowType>
        std::vector<WindowType*> desktopWindowsOf()
        {
            std::vector<WindowType*> found;
            auto& desktop = juce::Desktop::getInstance();

            for (int i = 0; i < desktop.getNumComponents(); ++i)
                if (auto* window = dynamic_cast<WindowType*> (desktop.getComponent (i)))
                    found.push_back (window);

            return found;
        }
    } // namespace

    //==============================================================================
    TestHome::TestHome()
        : root (juce::File::createTempFile ("halvora-home"))
    {
        root.createDirectory();
        // While this object lives, HOME points at the temporary folder, so settings written under
        // the home folder land inside root.
        home = std::make_unique<TestSupport::ScopedEnvironmentVariable> ("HOME", root.getFullPathName().toStdString());
    }

    TestHome::~TestHome()
    {
        // The environment variable is restored before the folder is deleted.
        home.reset();
        root.deleteRecursively();
    }

    juce::File TestHome::settingsFile() const
    {
        return root.getChildFile (".HLV").getChildFile ("HLV.settings");
    }

    //==============================================================================
    HostedEditor::HostedEditor (KSW::PluginProcessor& processorToUse, Creation creation)
        : processor (processorToUse)
    {
        if (creation == Creation::throughHost)
        {
            // If the processor returns an editor of another type, the cast gives null and no
            // window is shown. Only an editor obtained from the processor is later reported back
            // through editorBeingDeleted.
            editor.reset (dynamic_cast<WrappedHLVEditor*> (processor.createEditorIfNeeded()));
            registeredWithProcessor = editor != nullptr;
        }
        else
        {
            editor = std::make_unique<WrappedHLVEditor> (processor);
        }

        if (editor != nullptr)
        {
            editor->setTopLeftPosition (40, 40);
            // Adding the editor to the desktop gives it a peer, which dragOnDesktop needs.
            editor->addToDesktop (juce::ComponentPeer::windowIsTemporary);
            editor->setVisible (true);
        }
    }

    HostedEditor::~HostedEditor()
    {
        close();
    }

    void HostedEditor::close()
    {
        if (editor == nullptr)
            return;

        // The processor is told before the deletion, while the pointer it receives still refers to
        // a live editor.
        if (registeredWithProcessor)
            processor.editorBeingDeleted (editor.get());

        editor.reset();
    }

    //==============================================================================
    std::vector<InfoWindow*> infoWindows()
    {
        return desktopWindowsOf<InfoWindow>();
    }

    InfoWindow* infoWindowTitled (const juce::String& title)
    {
        for (auto* window : infoWindows())
            if (window->getName() == title)
                return window;

        return nullptr;
    }

    juce::String messageOf (InfoWindow& window)
    {
        if (auto* content = dynamic_cast<InfoWindowContent*> (window.getContentComponent()))
            return content->getMessage();

        return {};
    }

    std::vector<EditorAlertWindow*> alertWindows()
    {
        return desktopWindowsOf<EditorAlertWindow>();
    }

    EditorAlertWindow* alertWindowTitled (const juce::String& title)
    {
        for (auto* window : alertWindows())
            if (window->getName() == title)
                return window;

        return nullptr;
    }

    bool press (InfoWindow& window, const char* buttonName)
    {
        // The SafePointer turns null when the window is deleted, and that is the condition waited
        // for. A missing button returns false without pumping.
        const juce::Component::SafePointer<InfoWindow> alive (&window);
        auto* button = dynamic_cast<juce::Button*> (EditorTestSupport::findChildNamed (window, buttonName));

        if (button == nullptr)
            return false;

        button->triggerClick();
        return TestSupport::pumpUntil ([&] { return alive == nullptr; }, promptMs);
    }

    bool pressAlertButton (EditorAlertWindow& window, const juce::String& buttonText)
    {
        const juce::Component::SafePointer<EditorAlertWindow> alive (&window);
        window.triggerButtonClick (buttonText);
        return TestSupport::pumpUntil ([&] { return alive == nullptr; }, promptMs);
    }

    void closeFreeWindows()
    {
        // Menus are dismissed, and the windows are deleted directly rather than answered, so no
        // button callback runs.
        juce::PopupMenu::dismissAllActiveMenus();

        for (auto* window : alertWindows())
            delete window;

        for (auto* window : infoWindows())
            delete window;

        // The wait ends once no alert window and no showing menu remain, or after promptMs; its
        // result is ignored.
        TestSupport::pumpUntil ([] { return alertWindows().empty() && openMenus().empty(); }, promptMs);
    }

    //==============================================================================
    std::vector<juce::Component*> openMenus()
    {
        std::vector<juce::Component*> menus;
        auto& desktop = juce::Desktop::getInstance();

        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* component = desktop.getComponent (i); component->getName() == "menu" && component->isShowing())
                menus.push_back (component);

        return menus;
    }

    std::vector<MenuItemView> itemsOf (juce::Component& menuWindow)
    {
        std::vector<MenuItemView> items;

        for (auto* child : menuWindow.getChildren())
        {
            auto* handler = child->getAccessibilityHandler();

            if (handler == nullptr)
                continue;

            MenuItemView view;
            view.text = handler->getTitle();
            // Enabled status comes from the role, so any child whose role is not menuItem counts
            // as disabled. A disabled child with no title is taken as a separator, and children
            // without a handler are skipped.
            view.enabled = handler->getRole() == juce::AccessibilityRole::menuItem;
            view.separator = view.text.isEmpty() && ! view.enabled;
            view.component = child;
            items.push_back (view);
        }

        return items;
    }

    bool pressMenuItem (juce::Component& menuWindow, const juce::String& text)
    {
        for (const auto& item : itemsOf (menuWindow))
        {
            // The first enabled item with exactly this text is used; disabled items with the same
            // text are passed over.
            if (item.text != text || ! item.enabled)
                continue;

            auto* handler = item.component->getAccessibilityHandler();
            // False when the child has no handler or the press action is not available.
            return handler != nullptr && handler->getActions().invoke (juce::AccessibilityActionType::press);
        }

        return false;
    }

    bool pumpUntilMenuOpen (std::size_t count)
    {
        // The wait is for at least `count` menus, so 2 waits for a sub-menu beside its parent.
        return TestSupport::pumpUntil ([count] { return openMenus().size() >= count; }, promptMs);
    }

    bool pumpUntilNoMenu()
    {
        return TestSupport::pumpUntil ([] { return openMenus().empty(); }, promptMs);
    }

    juce::String outline (const juce::PopupMenu& menu)
    {
        juce::StringArray parts;

        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            const auto& item = it.getItem();

            if (item.isSeparator)
            {
                parts.add ("---");
                continue;
            }

            // For example, an item "Sub" whose sub-menu holds "B" with ID 2 gives "Sub>[B=2]", and
            // a disabled "C" with ID 3 gives "C=3 (off)".
            auto text = item.subMenu != nullptr ? item.text + ">[" + outline (*item.subMenu) + "]"
                                                : item.text + "=" + juce::String (item.itemID);

            if (! item.isEnabled)
                text << " (off)";

            parts.add (text);
        }

        return parts.joinIntoString ("; ");
    }

    float parameterValue (KSW::PluginProcessor& processor, const juce::String& id)
    {
        // -1 is returned for an id the state does not know.
        if (auto* value = processor.valueTreeState.getRawParameterValue (id))
            return value->load();

        return -1.0f;
    }
} // namespace EditorWindowTests
