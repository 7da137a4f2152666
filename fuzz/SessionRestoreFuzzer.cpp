// A host's saved-state block for the plug-in, from a project of any age or
// damaged in any way, restored into a live instance on the host's message
// thread with no unit bound.
//
// An input that starts with the block's magic number is the whole block;
// any other input is the XML text inside a well-formed block, so that the
// search spends its time on the text as well as on the block's header.

#include "fuzz/FuzzSupport.h"
#include "plugin/core/PluginProcessor.h"
#include "plugin/core/SessionState.h"

#include <cstring>

namespace
{
    juce::MemoryBlock blockAround (const std::uint8_t* text, std::size_t size)
    {
        juce::MemoryOutputStream block;
        block.write ("VC2!", 4);
        block.writeInt (static_cast<int> (size + 1));
        block.write (text, size);
        block.writeByte (0);
        return block.getMemoryBlock();
    }

    juce::MemoryBlock savedStateOf (KSW::PluginProcessor& processor)
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return block;
    }
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    FuzzSupport::ProcessorRig::get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > 1024 * 1024)
        return -1;

    auto& rig = FuzzSupport::ProcessorRig::get();
    auto& processor = rig.processor();

    // Only the parameters and the saved serial are restored; the serial is
    // read again by every restore that takes anything.
    rig.resetToStart();

    const bool wholeBlock = size >= 4 && std::memcmp (data, "VC2!", 4) == 0;
    const auto block = wholeBlock ? juce::MemoryBlock (data, size) : blockAround (data, size);
    const bool readable = Persistence::readSessionState (block.getData(), block.getSize(), "HLV").has_value();

    processor.setStateInformation (block.getData(), (int) block.getSize());
    FuzzSupport::expectParametersInRange (processor);

    if (! readable)
    {
        for (auto* parameter : processor.getParameters())
            FuzzSupport::expect (parameter->getValue() == parameter->getDefaultValue(), "a block that does not read changes nothing");

        return 0;
    }

    const auto saved = savedStateOf (processor);

    // Whatever was restored, the instance's own state reads back, and a
    // second round gives the same bytes.
    FuzzSupport::expect (Persistence::readSessionState (saved.getData(), saved.getSize(), "HLV").has_value(),
                         "the instance's own saved state reads back");

    processor.setStateInformation (saved.getData(), (int) saved.getSize());
    FuzzSupport::expect (savedStateOf (processor) == saved, "restoring the instance's own state changes nothing");
    return 0;
}
