// The one symbol the CLAP module exports: the host finds it by name (dlsym,
// GetProcAddress) and reads it as a data object. Which symbols leave the
// module is the linker's list (ClapExports.map, ClapExports.def).

#include "plugin/clap/ClapModule.h"

extern "C" __attribute__ ((visibility ("default"))) const clap_plugin_entry_t clap_entry {
    ClapAbi::version,
    HalvoraClap::entryInit,
    HalvoraClap::entryDeinit,
    HalvoraClap::entryGetFactory,
};
