// The one symbol the CLAP module exports: the host finds it by name with
// dlsym and reads it as a data object.

#include "plugin/clap/ClapModule.h"

extern "C" __attribute__ ((visibility ("default"))) const clap_plugin_entry_t clap_entry {
    ClapAbi::version,
    HalvoraClap::entryInit,
    HalvoraClap::entryDeinit,
    HalvoraClap::entryGetFactory,
};
