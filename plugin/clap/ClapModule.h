#pragma once

#include "plugin/clap/ClapAbi.h"
#include "plugin/clap/MessageLoop.h"

namespace HalvoraClap
{
    // The module's entry points (exported together as `clap_entry`). A host's
    // scan may call init and deinit more than once; every init is matched by
    // one deinit, and after the last deinit no thread of ours runs.
    bool entryInit (const char* pluginPath);
    void entryDeinit();
    const void* entryGetFactory (const char* factoryId);

    const clap_plugin_descriptor_t& descriptor();

    // JUCE and its message loop, shared by every instance of this module,
    // started by the first instance and ended by the last deinit. Main thread.
    MessageLoop& acquireRuntime (bool hostCanDriveLoop);
    void instanceGone();
} // namespace HalvoraClap
