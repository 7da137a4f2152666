// Inputs the fuzz targets (fuzz/) found to break the readers of saved
// states, preset files and older presets. Each case is named after its
// finding and holds the smallest input that shows it.

#include <gtest/gtest.h>

#include "plugin/core/PluginProcessor.h"
#include "plugin/core/SafeXml.h"
#include "plugin/core/SessionState.h"
#include "plugin/presets/LegacyPresetImport.h"
#include "plugin/presets/PresetManager.h"
#include "plugin/presets/PresetState.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryUserFolders.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
    // Runs every job on a thread of its own and waits until all have ended
    // or `timeoutMs` has passed; tells for each job whether it ended. A job
    // that never ends is left running (it holds only copies, so nothing it
    // touches goes away under it) until the test program ends.
    std::vector<bool> endWithin (const std::vector<std::function<void()>>& jobs, int timeoutMs)
    {
        std::vector<std::shared_ptr<std::atomic<bool>>> ended;

        for (const auto& job : jobs)
        {
            auto flag = std::make_shared<std::atomic<bool>> (false);
            ended.push_back (flag);

            std::thread ([job, flag]
            {
                job();
                *flag = true;
            }).detach();
        }

        const auto allEnded = [&ended]
        {
            return std::all_of (ended.begin(), ended.end(), [] (const auto& flag) { return flag->load(); });
        };

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

        while (! allEnded() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));

        std::vector<bool> result;

        for (const auto& flag : ended)
            result.push_back (flag->load());

        return result;
    }

    // A parse of a few dozen bytes takes microseconds; this only tells a
    // reader that ends from one that never does.
    constexpr int neverEndsMs = 5000;

    juce::MemoryBlock savedBlockAround (const std::string& xml)
    {
        juce::MemoryOutputStream block;
        block.write ("VC2!", 4);
        block.writeInt (static_cast<int> (xml.size() + 1));
        block.write (xml.data(), xml.size());
        block.writeByte (0);
        return block.getMemoryBlock();
    }

    //==============================================================================
    // Finding: the framework's XML parser never returns when text follows a
    // processing instruction inside an element (it rolls back to the
    // instruction, reads no text, skips the instruction again, forever). The
    // check in front of it let such documents through, so a saved project,
    // a preset file or an older preset holding one froze the host.
    const std::string textAfterInstruction[] = {
        "<Root><??>t</Root>",
        "<HLV>a<?x?>b</HLV>",
        "<HLV><PARAM id=\"1\" value=\"5\"/><?pi data?> <!-- c --> text</HLV>",
        "<HLV><?pi?>&amp;</HLV>",
    };

    TEST (FuzzFinding, TextAfterAProcessingInstructionInsideAnElementIsNoPlainDocument)
    {
        for (const auto& xml : textAfterInstruction)
        {
            SCOPED_TRACE (xml);
            EXPECT_FALSE (Persistence::isPlainXmlDocument (juce::String (xml)));
        }
    }

    TEST (FuzzFinding, SavedStatesAndPresetsWithTextAfterAProcessingInstructionAreReadInBoundedTime)
    {
        std::vector<std::string> names;
        std::vector<std::function<void()>> readers;

        for (const auto& xml : textAfterInstruction)
        {
            const auto block = savedBlockAround (xml);
            const auto legacy = "<Root><Knob0>0.5</Knob0>" + xml + "</Root>";

            names.push_back ("saved state " + xml);
            readers.push_back ([block] { Persistence::readSessionState (block.getData(), block.getSize(), "HLV"); });
            names.push_back ("preset " + xml);
            readers.push_back ([xml] { Service::readPresetTree (xml.data(), xml.size()); });
            names.push_back ("older preset " + legacy);
            readers.push_back ([legacy] { Persistence::readLegacyPreset (legacy.data(), legacy.size()); });
        }

        const auto ended = endWithin (readers, neverEndsMs);

        for (size_t i = 0; i < readers.size(); ++i)
            EXPECT_TRUE (ended[i]) << names[i];
    }

    //==============================================================================
    // Finding: the framework's text-to-number conversion counts the digits
    // of an exponent in an int that overflows (undefined behaviour) once the
    // exponent has ten digits or more. Values in saved states, preset files
    // and older presets reached it unchecked. Under the sanitizers these
    // cases stop the test program; without them the value must still come
    // out as a finite number or not at all.
    const char* const longExponents[] = { "1e3666666666666666", "-2.5E+99999999999", "5e-12345678901" };

    TEST (FuzzFinding, SavedValueWithALongExponentIsReadWithoutOverflow)
    {
        for (const auto* number : longExponents)
        {
            SCOPED_TRACE (number);
            const auto block = savedBlockAround (std::string ("<HLV><PARAM id=\"1\" value=\"") + number + "\"/></HLV>");
            const auto restored = Persistence::readSessionState (block.getData(), block.getSize(), "HLV");

            ASSERT_TRUE (restored.has_value());

            for (const auto& value : restored->values)
                EXPECT_TRUE (std::isfinite (value.value)) << value.id;
        }
    }

    TEST (FuzzFinding, LegacyValueWithALongExponentIsReadWithoutOverflow)
    {
        for (const auto* number : longExponents)
        {
            SCOPED_TRACE (number);
            const auto legacy = std::string ("<Root><Knob0>") + number + "</Knob0></Root>";
            const auto values = Persistence::readLegacyPreset (legacy.data(), legacy.size());

            ASSERT_TRUE (values.has_value());

            for (const auto& found : *values)
                EXPECT_TRUE (found.value >= 0.0f && found.value <= 255.0f);
        }
    }

    class FuzzFindingInAnInstance : public ::testing::Test
    {
    protected:
        TestSupport::ScopedEnvironmentVariable noPortOverride { "KSW_DEVICE_HTTP_PORT", std::nullopt };
        TestSupport::TemporaryUserFolders folders;
        KSW::PluginProcessor processor;
    };

    TEST_F (FuzzFindingInAnInstance, PresetValueWithALongExponentIsLoadedWithoutOverflow)
    {
        auto& presets = *processor.presetManager;

        for (const auto* number : longExponents)
        {
            SCOPED_TRACE (number);
            const auto file = presets.getPresetFile ("Long exponent");
            ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
            ASSERT_TRUE (file.replaceWithText (juce::String ("<HLV><PARAM id=\"1\" value=\"") + number + "\"/></HLV>"));

            presets.loadPreset ("Long exponent");

            for (auto* parameter : processor.getParameters())
                EXPECT_TRUE (std::isfinite (parameter->getValue()) && parameter->getValue() >= 0.0f && parameter->getValue() <= 1.0f);
        }
    }
} // namespace
