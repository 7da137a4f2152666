#pragma once

// JUCE's VST2 wrapper and VST2 hosting code include the classic SDK header
// names. We build against Debian's independently written "fst" declarations
// instead and map the names here.
//
// Two fst structures are shorter than what hosts actually hand around, and
// JUCE's code relies on the full size:
// - VstSpeakerArrangement: fst's speaker array is unsized, while JUCE's
//   hosting code sizes its arrangement buffers assuming room for eight
//   speakers in sizeof (VstSpeakerArrangement), so a host would write past
//   its allocation.
// - VstPinProperties: hosts reserve 48 bytes after the short label, and the
//   plug-in wrapper writes a terminated 8-character short label (9 bytes)
//   into it; without the reserve a host's own struct overflows.
// Both are declared here at their full size; the plug-in side is the same
// either way, since it only fills structures its host owns.
#define VstSpeakerArrangement HalvoraFstUnsizedSpeakerArrangement
#define VstPinProperties HalvoraFstUnpaddedPinProperties
#include <pluginterfaces/fst/aeffect.h>
#undef VstPinProperties
#undef VstSpeakerArrangement

struct VstSpeakerArrangement
{
    int type;
    int numChannels;
    VstSpeakerProperties speakers[8];
};

struct VstPinProperties
{
    char label[64];
    int flags;
    int arrangementType;
    char shortLabel[8];
    char reserved[48];
};

static_assert (sizeof (VstPinProperties) == 128, "hosts hand the plug-in 128-byte pin properties");
