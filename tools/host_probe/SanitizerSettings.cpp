// Settings the sanitizer runtime reads from the probe itself, so that every
// way of starting it (tests, scripts, by hand) gets them. Without a
// sanitizer runtime nothing calls these.

extern "C"
{
    // JUCE's VST2 host asks X for the plug-in's child window and never frees
    // the list X returns. That is the host's leak, not the plug-in's.
    __attribute__ ((visibility ("default"), used))
    const char* __lsan_default_suppressions()
    {
        return "leak:XQueryTree\n";
    }

    __attribute__ ((visibility ("default"), used))
    const char* __lsan_default_options()
    {
        return "print_suppressions=0";
    }
}
