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

    // The plug-in's thread-local storage is allocated on first use on each
    // thread (its audio thread included), and this runtime (GCC 12) takes a
    // block that happens to start 16 bytes into a page for one with a header
    // of glibc before 2.25: it records a range read from the two words in
    // front of it (here from 0x544, 64 GiB long), and the leak check at
    // exit crashes scanning it ("Tracer caught signal 11"). Without
    // following those blocks the check scans no such range; a block the
    // plug-in reaches only through its thread-local storage is then
    // reported as a leak, never hidden.
    __attribute__ ((visibility ("default"), used))
    const char* __asan_default_options()
    {
        return "intercept_tls_get_addr=0";
    }
}
