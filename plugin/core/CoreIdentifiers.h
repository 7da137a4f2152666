#pragma once

#include "modules/common/StateIdentifiers.h"

// The one state-tree name the network modules and presets do not know:
// only the plug-in core writes it and only the editor reads it.
namespace StateIdentifiers
{
    static const juce::Identifier ARBITRATION_REASON ("ARBITRATION_REASON");
} // namespace StateIdentifiers
