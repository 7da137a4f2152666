# The product: one JUCE plug-in target whose shared-code static library holds
# every product source and the JUCE modules, compiled once. The format targets
# (VST3, VST2, Standalone) and every test link that one library.

set(HALVORA_FORMATS VST3 VST Standalone)

# Settings every JUCE build of this project shares, the product's and those of
# the tools that compile their own JUCE (host probe, picture generator): no
# network or browser code of JUCE's, no audio file formats, and Debian's
# system zlib in place of JUCE's bundled copy.
function(halvora_use_debian_juce target scope)
    target_compile_definitions(${target} ${scope}
        JUCE_USE_CURL=0
        JUCE_WEB_BROWSER=0
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCER_ENABLE_GPL_MODE=1
        JUCE_REPORT_APP_USAGE=0
        JUCE_USE_FLAC=0
        JUCE_USE_OGGVORBIS=0
        JUCE_USE_MP3AUDIOFORMAT=0
        JUCE_USE_LAME_AUDIO_FORMAT=0
        JUCE_USE_WINDOWS_MEDIA_FORMAT=0)
    target_link_libraries(${target} ${scope} ${HALVORA_ZLIB_TARGET})

    # On Linux JUCE's own CMake links libpng and libjpeg; the Windows build
    # links the cross-built ones.
    if(WIN32)
        target_link_libraries(${target} ${scope} PNG::PNG JPEG::JPEG)
        target_compile_options(${target} ${scope}
            "$<$<COMPILE_LANGUAGE:CXX>:--include=${PROJECT_SOURCE_DIR}/platform/windows/JpegBoolean.h>")
    endif()
endfunction()

juce_add_plugin(HalvoraV2
    PRODUCT_NAME "HalvoraV2"
    COMPANY_NAME "Korvane"
    COMPANY_WEBSITE "https://korvane.example"
    BUNDLE_ID "example.korvane.halvorav2"
    VERSION "2.2.1"
    PLUGIN_MANUFACTURER_CODE Manu
    PLUGIN_CODE HlvQ
    DESCRIPTION "Remote control for the Halvora hardware reverb"
    FORMATS ${HALVORA_FORMATS}
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT FALSE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS FALSE
    VST3_CATEGORIES Fx Reverb
    VST2_CATEGORY kPlugCategRoomFx
    NEEDS_CURL FALSE
    NEEDS_WEB_BROWSER FALSE
    COPY_PLUGIN_AFTER_BUILD FALSE)

halvora_use_debian_juce(HalvoraV2 PUBLIC)

target_compile_definitions(HalvoraV2
    PUBLIC
        JUCE_VST3_CAN_REPLACE_VST2=0
        JUCE_STRICT_REFCOUNTEDPOINTER=1)

target_include_directories(HalvoraV2 PUBLIC "${PROJECT_SOURCE_DIR}")

target_link_libraries(HalvoraV2
    PRIVATE
        juce::juce_audio_utils
        juce::juce_audio_plugin_client
    PUBLIC
        juce::juce_recommended_config_flags
        juce::juce_recommended_warning_flags)

# Tests and benchmarks link the product library as it is: they take its
# include paths and definitions but compile none of its sources again.
function(halvora_link_product target)
    target_link_libraries(${target} PRIVATE HalvoraV2)
    target_include_directories(${target} PRIVATE
        $<TARGET_PROPERTY:HalvoraV2,INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE
        $<TARGET_PROPERTY:HalvoraV2,COMPILE_DEFINITIONS>)
endfunction()

# The VST2 module is named like its Windows counterpart HalvoraV2.dll, without
# the "lib" prefix of ordinary shared libraries.
set_target_properties(HalvoraV2_VST PROPERTIES PREFIX "")
