#pragma once

// JUCE's VST2 wrapper and VST2 hosting code include the classic SDK header
// names. We build against Debian's independently written "fst" declarations
// instead and map the names here.
//
// fst declares VstSpeakerArrangement with an unsized speaker array, while
// JUCE's hosting code sizes its speaker arrangement buffers assuming room for
// eight speakers in sizeof (VstSpeakerArrangement). With the unsized array a
// host writes past its allocation, so the arrangement is declared here with
// eight entries; the plug-in side only uses offsetof and is the same either way.
#define VstSpeakerArrangement HalvoraFstUnsizedSpeakerArrangement
#include <pluginterfaces/fst/aeffect.h>
#undef VstSpeakerArrangement

struct VstSpeakerArrangement
{
    int type;
    int numChannels;
    VstSpeakerProperties speakers[8];
};
