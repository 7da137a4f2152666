// The unit's state datagram taken all the way into a plug-in instance bound
// to that unit: the hub's payload text, the receiver's split, the two state
// properties the receiver writes and the processor's intake behind them.
//
// The first byte says whether the instance still takes every value from the
// unit (the first state after binding) or only those under hardware
// override; the rest is the datagram.

#include "fuzz/FuzzSupport.h"
#include "modules/common/StateIdentifiers.h"
#include "plugin/core/DeviceStateIntake.h"
#include "plugin/core/PluginProcessor.h"
#include "plugin/core/UdpStreamHub.h"

#include <array>
#include <cmath>

namespace ids = StateIdentifiers;
namespace Intake = KSW::DeviceStateIntake;

namespace
{
    const juce::String unitAddress ("127.0.0.1");

    FuzzSupport::ProcessorRig& boundRig()
    {
        static auto& rig = []() -> FuzzSupport::ProcessorRig&
        {
            auto& r = FuzzSupport::ProcessorRig::get();
            r.bindUnitAddress (unitAddress);
            return r;
        }();

        return rig;
    }

    // The control's hardware-override flag as the intake stored it; none
    // when this state did not reach the control.
    std::optional<bool> storedFlag (const juce::ValueTree& root, int control)
    {
        for (const auto& child : root)
        {
            if (child["id"].toString() != juce::String (control) || ! child.hasType ("PARAM"))
                continue;

            FuzzSupport::expect (child.getNumChildren() <= 1, "a control keeps one override flag");
            const auto flag = child.getChildWithName (ids::MANUAL_OVERRIDE);

            if (! flag.isValid())
                return std::nullopt;

            FuzzSupport::expect (flag[ids::MANUAL_OVERRIDE].isBool(), "an override flag is true or false");
            return static_cast<bool> (flag[ids::MANUAL_OVERRIDE]);
        }

        return std::nullopt;
    }
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    boundRig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 65508)
        return -1;

    auto& rig = boundRig();
    auto& processor = rig.processor();
    rig.resetToStart();

    const bool takingUnitValues = (data[0] & 1) != 0;
    auto& root = rig.state();
    root.setProperty (ids::PLUGIN_INIT, takingUnitValues, nullptr);

    const auto payload = KSW::UdpStreamHub::textFromDatagram (reinterpret_cast<const char*> (data + 1), (int) size - 1);
    const auto parts = Intake::splitDatagram (payload);

    // Controls a part of this datagram puts under hardware override, as the
    // reader sees them; each part is taken on its own, so a later part may
    // clear a flag an earlier one set.
    std::array<bool, 8> overriddenByAPart {};

    if (parts.has_value())
    {
        for (const auto* text : { &parts->knobs, &parts->comp })
        {
            const auto reading = Intake::readDeviceState (*text);

            for (size_t control = 0; control < reading.knobs.size() && control < overriddenByAPart.size(); ++control)
                overriddenByAPart[control] = overriddenByAPart[control] || reading.knobs[control].hardwareOverride;
        }

        root.setProperty (ids::UDP_JSON_DATA_KNOBS, parts->knobs, nullptr);
        root.setProperty (ids::UDP_JSON_DATA_COMP, parts->comp, nullptr);
    }

    FuzzSupport::expectParametersInRange (processor);
    FuzzSupport::expect (root[ids::PLUGIN_INIT].isBool(), "taking the unit's values is true or false");
    FuzzSupport::expect (std::isfinite (static_cast<double> (root[ids::BRIGHTNESS_SCREEN_LED])), "the screen brightness is a finite number");
    FuzzSupport::expect (! root.hasProperty (ids::COMP) || root[ids::COMP].isInt() || root[ids::COMP].isInt64(), "comp is an integer");

    // After the first state, only a control under hardware override takes
    // the unit's value; control 7 is the unit's screen, never parameter "7".
    for (int control = 0; control <= 7; ++control)
    {
        const auto flag = storedFlag (root, control);
        FuzzSupport::expect (! flag.value_or (false) || overriddenByAPart[(size_t) control], "a stored override flag comes from the datagram");

        if (control != 7 && (takingUnitValues || overriddenByAPart[(size_t) control]))
            continue;

        const auto* parameter = processor.valueTreeState.getParameter (juce::String (control));
        FuzzSupport::expect (parameter->getValue() == parameter->getDefaultValue(),
                             "a control the unit does not override (and parameter \"7\") keeps the plug-in's value");
    }

    return 0;
}
