#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace Platform
{
    // Appends `size` bytes to the file (created when missing) with one write
    // on a file opened for appending: the system puts each such write at the
    // end of the file as it is then, so what other threads and processes
    // append at the same time never overwrites or splits it. False when the
    // file cannot be opened or not every byte was written.
    bool appendToFile (const juce::File& file, const void* data, std::size_t size);

    // Creates one folder whose parent exists. A folder that already exists,
    // also one another thread or process made a moment ago, counts as made.
    bool makeFolder (const juce::File& folder);
} // namespace Platform
