/*
 * Shared support for the preset tests: a fixture builds one real processor inside temporary user
 * folders with the device port variable unset. It collects every error the preset manager reports,
 * and it gives access to the preset folder, the live state tree and file writers. Free helpers set
 * and read parameters in their plain units, turn text into bytes and print the whole state on one
 * line.
 */
#pragma once

#include <gtest/gtest.h>

#include "modules/common/StateIdentifiers.h"
#include "plugin/core/PluginProcessor.h"
#include "plugin/presets/PresetManager.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryUserFolders.h"

#include <string>
#include <vector>

namespace PresetTests
{
    namespace ids = StateIdentifiers;

    // The checked-in files that projects and presets of users look like.
    inline juce::File fixturesFolder()
    {
        // Found from this header's compile-time path, as the sibling of its folder named fixtures.
        return juce::File (__FILE__).getParentDirectory().getSiblingFile ("fixtures");
    }

    inline juce::MemoryBlock bytesOf (const std::string& text)
    {
        // Copies the text's bytes exactly, with no terminating zero added.
        return juce::MemoryBlock (text.data(), text.size());
    }

    inline void setParameter (KSW::PluginProcessor& processor, const juce::String& id, float value)
    {
        auto* parameter = processor.valueTreeState.getParameter (id);
        // In a void helper, ASSERT only returns from the helper, not from the test; the id is
        // streamed into the failure message.
        ASSERT_NE (parameter, nullptr) << id;
        // Converts from the parameter's own range to 0..1 first, so callers pass plain values such
        // as 12.5.
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    inline float valueOf (KSW::PluginProcessor& processor, const juce::String& id)
    {
        // Reads the raw value in the parameter's own units, the counterpart of setParameter.
        return processor.valueTreeState.getRawParameterValue (id)->load();
    }

    // The whole live tree on one line, for comparing states before and after.
    inline juce::String stateText (KSW::PluginProcessor& processor)
    {
        return processor.valueTreeState.copyState().toXmlString (
            juce::XmlElement::TextFormat().singleLine().withoutHeader());
    }

    struct ReportedError
    {
        juce::String title;
        juce::String message;
    };

    // One real processor in fresh user folders, with the preset manager's
    // reports collected.
    class PresetFixture : public ::testing::Test
    {
    protected:
        PresetFixture()
        {
            // Registered in the constructor body, after every member, the processor included, has
            // been built.
            presets().onError = [this] (const juce::String& title, const juce::String& message)
            {
                errors.push_back ({ title, message });
            };
        }

        ~PresetFixture() override
        {
            // Unhooks the callback before the members are destroyed; errors is declared after the
            // processor and dies first, so the lambda would otherwise outlive it.
            if (processor != nullptr)
                presets().onError = nullptr;
        }

        Service::PresetManager& presets() { return *processor->presetManager; }
        juce::ValueTree& state() { return processor->valueTreeState.state; }

        juce::File presetFolder() const
        {
            // Built separately from the manager, so tests can compare the manager's folder against
            // it.
            return folders.folders().documents.getChildFile ("Korvane Signalwerk").getChildFile ("Halvora").getChildFile ("Presets");
        }

        // Writes a file into the preset folder, folders included.
        juce::File writePresetBytes (const juce::String& relativePath, const juce::MemoryBlock& bytes)
        {
            const auto file = presetFolder().getChildFile (relativePath);
            // The parent folders come first, so paths like "Live/Club.FXB" work, and a failed
            // write fails the calling test.
            file.getParentDirectory().createDirectory();
            EXPECT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
            return file;
        }

        juce::File writePresetText (const juce::String& relativePath, const std::string& text)
        {
            return writePresetBytes (relativePath, bytesOf (text));
        }

        // Member order matters: the environment override and the temporary folders are built
        // before the processor and torn down after it.
        TestSupport::ScopedEnvironmentVariable noPortOverride { "KSW_DEVICE_HTTP_PORT", std::nullopt };
        TestSupport::TemporaryUserFolders folders;
        std::unique_ptr<KSW::PluginProcessor> processor = std::make_unique<KSW::PluginProcessor>();
        std::vector<ReportedError> errors;
    };
} // namespace PresetTests
