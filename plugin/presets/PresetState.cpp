/*
 * Turns the plug-in's state tree into preset text, and preset bytes back into a tree that can
 * replace the live state. Saving runs sanitiseForSaving on the tree, and presetFileText writes the
 * result as XML. Loading parses bytes with readPresetTree, then mergeForLoading builds a copy in
 * which the live run-time properties and the live non-automatable PARAM children win over the
 * file's. addMissingParameters fills in, from the live tree, the PARAM children a tree lacks. All
 * helpers find parameter children through the same "id" and "value" properties and the two static
 * identifier lists.
 */
#include "plugin/presets/PresetState.h"

#include "modules/common/NumberText.h"
#include "modules/common/StateIdentifiers.h"
#include "plugin/core/SafeXml.h"

#include <cmath>

namespace Service
{
    namespace ids = StateIdentifiers;

    namespace
    {
        // Parameter children are PARAM elements whose "id" names an audio parameter and whose
        // "value" holds its number; every helper below reads them through these three identifiers.
        const juce::Identifier paramType ("PARAM");
        const juce::Identifier idProperty ("id");
        const juce::Identifier valueProperty ("value");

        void removeChildrenOfType (juce::ValueTree& tree, const juce::Identifier& type)
        {
            // Walks from the last child down, so a removal only shifts children already visited:
            // with three children i runs 2, 1, 0, and removing child 1 leaves child 0 where the
            // loop expects it.
            for (auto i = tree.getNumChildren(); --i >= 0;)
                if (tree.getChild (i).hasType (type))
                    tree.removeChild (i, nullptr);
        }

        void removeChildrenWithId (juce::ValueTree& tree, const juce::String& id)
        {
            // Matches on the "id" text alone, whatever the child's type, so every child naming
            // that parameter goes.
            for (auto i = tree.getNumChildren(); --i >= 0;)
                if (tree.getChild (i)[idProperty].toString() == id)
                    tree.removeChild (i, nullptr);
        }

        bool namesNonAutomatableParameter (const juce::ValueTree& child, juce::AudioProcessorValueTreeState& parameters)
        {
            // getParameter gives nullptr for an id that no parameter has, so a child naming no
            // parameter counts as automatable here and the callers never remove or replace it.
            const auto* parameter = parameters.getParameter (child[idProperty].toString());
            return parameter != nullptr && ! parameter->isAutomatable();
        }

        // The parameter state binds each parameter to the root child whose
        // "id" names it, whatever that child's type, and takes its "value".
        // A value that is not a finite number would reach the unit as such;
        // without the child the parameter keeps the value it has. The text
        // from the file is read once here, safely, and the parameter state
        // is handed the number.
        void removeNonFiniteParameterValues (juce::ValueTree& tree, juce::AudioProcessorValueTreeState& parameters)
        {
            // Backwards for the same reason as removeChildrenOfType: removing child i must not
            // shift a child not yet checked.
            for (auto i = tree.getNumChildren(); --i >= 0;)
            {
                auto child = tree.getChild (i);

                // Children that name no parameter, or that carry no "value", stay exactly as the
                // file had them.
                if (parameters.getParameter (child[idProperty].toString()) == nullptr || ! child.hasProperty (valueProperty))
                    continue;

                const auto value = KSW::numberFromVar (child[valueProperty]);

                // A finite result, e.g. 12.5, replaces the stored property with that number; NaN
                // or an infinity drops the whole child instead.
                if (std::isfinite (value))
                    child.setProperty (valueProperty, value, nullptr);
                else
                    tree.removeChild (i, nullptr);
            }
        }

        void removeTextElements (juce::XmlElement& element)
        {
            // Text nodes are removed at every depth, one recursion level per nesting level, so the
            // tree built from the element holds only element children.
            element.deleteAllTextElements();

            for (auto* child : element.getChildIterator())
                removeTextElements (*child);
        }
    } // namespace

    const juce::Array<juce::Identifier>& getRuntimePropertyIds()
    {
        // Built on the first call and returned by reference afterwards; MANUAL_OVERRIDE is listed
        // here as a root property and is also the child type that removeManualOverrideNodes strips
        // one level down.
        static const juce::Array<juce::Identifier> list {
            ids::SERIAL, ids::SERIAL_ALERT_WRONG_SERIAL, ids::DEVICE_IP, ids::DEVICE_PORT, ids::SLAVE_CONNECTED_IP,
            ids::SLAVE_INDEX, ids::DEVICE_COUNT, ids::DEVICE_CHECKER, ids::DEVICE_FINDER, ids::DEVICE_FINDER_RESULT,
            ids::DEVICE_FINDER_SEARCHING, ids::DEVICE_NAME, ids::DEVICE_KSW_TYPE, ids::CONNECTION, ids::BROADCAST,
            ids::BROADCAST_DOWN, ids::SEARCHING_DEVICE_NUMBER, ids::UDP_CONNECTED, ids::UDP_CONNECTION_REASON,
            ids::UDP_JSON_DATA, ids::UDP_JSON_DATA_KNOBS, ids::UDP_JSON_DATA_COMP, ids::PLUGIN_INIT, ids::MOUSE_DRAG,
            ids::APPDATA_PATH, ids::HTTP_PORT, ids::MANUAL_OVERRIDE,
        };

        return list;
    }

    const juce::Array<juce::Identifier>& getRuntimeChildTypes()
    {
        static const juce::Array<juce::Identifier> list { ids::DEVICE_IP_LIST, ids::SERIAL_ARRAY, ids::DNAME_ARRAY };
        return list;
    }

    void removeRuntimeChildren (juce::ValueTree& tree)
    {
        // Only the root's direct children are checked; a run-time child nested deeper is kept.
        for (const auto& type : getRuntimeChildTypes())
            removeChildrenOfType (tree, type);
    }

    void removeManualOverrideNodes (juce::ValueTree& tree)
    {
        // Each child is a handle sharing the root's data, so removing from it changes the root;
        // only MANUAL_OVERRIDE children one level below the root go, not any that are direct
        // children of the root.
        for (auto child : tree)
            removeChildrenOfType (child, ids::MANUAL_OVERRIDE);
    }

    void removeNonAutomatableParameters (juce::ValueTree& tree, juce::AudioProcessorValueTreeState& parameters)
    {
        for (auto i = tree.getNumChildren(); --i >= 0;)
        {
            const auto child = tree.getChild (i);

            // Only PARAM children are removed; a child of another type with the same id stays.
            if (child.hasType (paramType) && namesNonAutomatableParameter (child, parameters))
                tree.removeChild (i, nullptr);
        }
    }

    void sanitiseForSaving (juce::ValueTree& tree, juce::AudioProcessorValueTreeState& parameters)
    {
        removeRuntimeChildren (tree);

        for (const auto& property : getRuntimePropertyIds())
            tree.removeProperty (property, nullptr);

        removeManualOverrideNodes (tree);
        removeNonAutomatableParameters (tree, parameters);
    }

    juce::String presetFileText (const juce::ValueTree& tree)
    {
        const auto xml = tree.createXml();
        // An empty string comes back when createXml gives no element, so a caller can tell there
        // is nothing to write.
        return xml != nullptr ? xml->toString (juce::XmlElement::TextFormat()) : juce::String();
    }

    juce::ValueTree readPresetTree (const void* data, size_t size)
    {
        // The size is checked before any byte is read; a zero size passes this test and is left to
        // the parser.
        if (data == nullptr || size > Persistence::maximumDocumentBytes)
            return {};

        const auto* bytes = static_cast<const juce::uint8*> (data);

        // Either UTF-16 byte order mark stops reading, since the text is only ever decoded as
        // UTF-8.
        if (size >= 2 && ((bytes[0] == 0xfe && bytes[1] == 0xff) || (bytes[0] == 0xff && bytes[1] == 0xfe)))
            return {};

        // A UTF-8 mark is skipped by moving past it: a 100-byte file that starts with one is
        // parsed as the 97 bytes after it.
        if (size >= 3 && bytes[0] == 0xef && bytes[1] == 0xbb && bytes[2] == 0xbf)
        {
            bytes += 3;
            size -= 3;
        }

        const auto xml = Persistence::parsePlainXml (Persistence::decodeUtf8 (bytes, size));

        // Text that does not parse gives an invalid tree, the same result as the checks above.
        if (xml == nullptr)
            return {};

        // Done on the parsed element before conversion, so no text node reaches
        // ValueTree::fromXml.
        removeTextElements (*xml);
        return juce::ValueTree::fromXml (*xml);
    }

    juce::ValueTree mergeForLoading (const juce::ValueTree& candidate, const juce::ValueTree& live,
                                     juce::AudioProcessorValueTreeState& parameters)
    {
        // Works on a deep copy; neither candidate nor live is changed.
        auto copy = candidate.createCopy();

        for (const auto& property : getRuntimePropertyIds())
        {
            // The live state decides each run-time property: if live has it, its value is taken;
            // if not, the file's copy is dropped, so a file can neither change nor add one.
            if (live.hasProperty (property))
                copy.setProperty (property, live[property], nullptr);
            else
                copy.removeProperty (property, nullptr);
        }

        removeRuntimeChildren (copy);
        removeManualOverrideNodes (copy);
        removeNonFiniteParameterValues (copy, parameters);

        // The style switch is the user's choice of look, not part of a sound.
        for (const auto& liveChild : live)
        {
            // Only live PARAM children of existing, non-automatable parameters are carried over;
            // all other values come from the candidate.
            if (! liveChild.hasType (paramType) || ! namesNonAutomatableParameter (liveChild, parameters))
                continue;

            // Every candidate child with that id goes first, whatever its type, so the appended
            // live copy is the only one the parameter state can bind: a file holding the style
            // switch at 0 while the live value is 1 loads with 1.
            removeChildrenWithId (copy, liveChild[idProperty].toString());
            copy.appendChild (liveChild.createCopy(), nullptr);
        }

        return copy;
    }

    void addMissingParameters (juce::ValueTree& tree, const juce::ValueTree& live,
                               juce::AudioProcessorValueTreeState& parameters)
    {
        for (const auto& liveChild : live)
        {
            const auto id = liveChild[idProperty].toString();

            // Skips live children that are not PARAM or that name no parameter.
            if (! liveChild.hasType (paramType) || parameters.getParameter (id) == nullptr)
                continue;

            // A child of any type with the same id counts as present, so a value already in the
            // tree is neither duplicated nor overridden.
            if (tree.getChildWithProperty (idProperty, id).isValid())
                continue;

            // The new child holds only id and value; no other property of the live child is
            // copied.
            juce::ValueTree kept (paramType);
            kept.setProperty (idProperty, id, nullptr);
            kept.setProperty (valueProperty, liveChild[valueProperty], nullptr);
            tree.appendChild (kept, nullptr);
        }
    }
} // namespace Service
