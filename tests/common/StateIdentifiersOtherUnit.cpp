#include "modules/common/StateIdentifiers.h"

// A second translation unit with its own copies of the constants.
namespace StateIdentifiersOtherUnit
{
    const juce::Identifier& deviceIpHere() { return StateIdentifiers::DEVICE_IP; }
    const juce::Identifier& twentyTwoHere() { return StateIdentifiers::TWENTY_TWO; }
}
