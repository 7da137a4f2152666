/*
 * Declares, as plain C types, the tables through which a CLAP host and this module reach each
 * other, plus C++ constants for the string ids they exchange. Control starts at
 * clap_plugin_entry_t, whose get_factory yields the clap_plugin_factory_t for the id
 * pluginFactoryId. The factory's create_plugin returns a clap_plugin_t, and each side then fetches
 * the other's optional extension tables by passing an ext* string to get_extension and casting the
 * result to the matching table type. Audio and automation reach the plug-in in one clap_process_t
 * per block, whose buffers and event lists carry all the data of that block.
 */
#pragma once

// The part of the CLAP plug-in interface (version 1.2.7) that our adapter and
// our test host use, declared by us. CLAP is a C interface between separately
// built programs: a host reads these structures field by field and calls
// through these tables in this order, so every declaration must match the
// published interface to the byte. The static_asserts at the end pin sizes
// and field offsets for the builds we make, 64-bit Linux and 64-bit Windows,
// whose layouts of these structures are the same; any edit that moves a field
// fails to compile, and so does a build for any other system.
//
// Only what we use is declared. Calling convention: the default C one (the
// interface names cdecl on Windows, which is the only one 64-bit Windows has).

#include <cstddef>
#include <cstdint>

// Gives the function types declared in this block C language linkage, so that a function with C++
// linkage does not formally match these pointer types.
extern "C"
{
    //==============================================================================
    // Version, ids, string capacities

    typedef struct clap_version
    {
        // Three 4-byte fields with 4-byte alignment make 12 bytes with no padding; where this
        // struct comes first in a struct that holds pointers, 4 bytes of padding follow it, so the
        // next pointer lands at 16.
        uint32_t major;
        uint32_t minor;
        uint32_t revision;
    } clap_version_t;

    // 32 bits wide everywhere; ClapAbi::invalidId, the all-ones value, marks "no id".
    typedef uint32_t clap_id;

    enum
    {
        // Capacities of the fixed char arrays in port and parameter info, counted in those
        // structs' sizes: a name field starting at 4 ends at 4 + 256 = 260.
        CLAP_NAME_SIZE = 256,
        CLAP_PATH_SIZE = 1024,
    };

    //==============================================================================
    // Host

    typedef struct clap_host
    {
        clap_version_t clap_version;
        // Opaque to the plug-in; only the host's own callbacks interpret it.
        void* host_data;
        const char* name;
        const char* vendor;
        const char* url;
        const char* version;

        // The plug-in passes an id such as ClapAbi::extParams and casts the returned pointer to
        // the matching table, here clap_host_params_t; a null result means the host lacks that
        // extension.
        const void* (*get_extension) (const struct clap_host* host, const char* extension_id);
        void (*request_restart) (const struct clap_host* host);
        void (*request_process) (const struct clap_host* host);
        // Asks the host to call the plug-in's on_main_thread later on the main thread.
        void (*request_callback) (const struct clap_host* host);
    } clap_host_t;

    //==============================================================================
    // Events

    typedef struct clap_event_header
    {
        uint32_t size;      // of the whole event, this header included
        uint32_t time;      // sample offset in the block
        // Only ClapAbi::coreEventSpace (0) gives type the meanings of the enum below; an event in
        // another space must be skipped without reading past its header.
        uint16_t space_id;
        uint16_t type;
        // A bit set of CLAP_EVENT_IS_LIVE and CLAP_EVENT_DONT_RECORD.
        uint32_t flags;
    } clap_event_header_t;

    enum
    {
        CLAP_EVENT_IS_LIVE = 1 << 0,
        CLAP_EVENT_DONT_RECORD = 1 << 1,
    };

    // Event types of the core space (space id 0).
    enum
    {
        // A reader checks space_id, then type, then casts the header pointer to the struct of that
        // type, since every event struct begins with this header.
        CLAP_EVENT_NOTE_ON = 0,
        CLAP_EVENT_NOTE_OFF = 1,
        CLAP_EVENT_NOTE_CHOKE = 2,
        CLAP_EVENT_NOTE_END = 3,
        CLAP_EVENT_NOTE_EXPRESSION = 4,
        CLAP_EVENT_PARAM_VALUE = 5,
        CLAP_EVENT_PARAM_MOD = 6,
        CLAP_EVENT_PARAM_GESTURE_BEGIN = 7,
        CLAP_EVENT_PARAM_GESTURE_END = 8,
        CLAP_EVENT_TRANSPORT = 9,
        CLAP_EVENT_MIDI = 10,
        CLAP_EVENT_MIDI_SYSEX = 11,
        CLAP_EVENT_MIDI2 = 12,
    };

    // Layout: 16-byte header, param_id at 16, 4 bytes of padding so cookie sits at 24, note_id at
    // 32, three int16s at 36, 38 and 40, then 6 bytes of padding so value aligns at 48, making 56
    // bytes.
    typedef struct clap_event_param_value
    {
        clap_event_header_t header;
        clap_id param_id;
        // The value the plug-in set in clap_param_info_t::cookie for this parameter, handed back
        // by the host.
        void* cookie;
        int32_t note_id;
        int16_t port_index;
        int16_t channel;
        int16_t key;
        double value;
    } clap_event_param_value_t;

    // Header plus one 4-byte id with no pointer or double, so alignment stays 4 and the size is
    // 20, not 24.
    typedef struct clap_event_param_gesture
    {
        clap_event_header_t header;
        clap_id param_id;
    } clap_event_param_gesture_t;

    // Only ever handled through a pointer: the adapter has no use for the transport.
    typedef struct clap_event_transport clap_event_transport_t;

    typedef struct clap_input_events
    {
        void* ctx;
        // Valid indices for get run from 0 to size() - 1.
        uint32_t (*size) (const struct clap_input_events* list);
        const clap_event_header_t* (*get) (const struct clap_input_events* list, uint32_t index);
    } clap_input_events_t;

    typedef struct clap_output_events
    {
        void* ctx;
        // Returns false when the host's list takes no more events.
        bool (*try_push) (const struct clap_output_events* list, const clap_event_header_t* event);
    } clap_output_events_t;

    //==============================================================================
    // Audio processing

    typedef struct clap_audio_buffer
    {
        // Per-port arrays of channel_count channel pointers; a port is read through the one of the
        // two that matches the sample size in use.
        float** data32;
        double** data64;
        uint32_t channel_count;
        uint32_t latency;
        // Bit n set means channel n holds one constant value for the whole block; 64 bits cover at
        // most 64 channels.
        uint64_t constant_mask;
    } clap_audio_buffer_t;

    enum
    {
        // Values a process call returns, stored in the 4-byte clap_process_status.
        CLAP_PROCESS_ERROR = 0,
        CLAP_PROCESS_CONTINUE = 1,
        CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
        CLAP_PROCESS_TAIL = 3,
        CLAP_PROCESS_SLEEP = 4,
    };
    typedef int32_t clap_process_status;

    typedef struct clap_process
    {
        // 8 bytes first, then frames_count at 8 and 4 bytes of padding so the transport pointer
        // lands at 16.
        int64_t steady_time;
        uint32_t frames_count;
        // Points to an incomplete type, so this code never reads through it.
        const clap_event_transport_t* transport;
        // Each of the two buffer pointers addresses an array of the matching count.
        const clap_audio_buffer_t* audio_inputs;
        clap_audio_buffer_t* audio_outputs;
        uint32_t audio_inputs_count;
        uint32_t audio_outputs_count;
        const clap_input_events_t* in_events;
        const clap_output_events_t* out_events;
    } clap_process_t;

    //==============================================================================
    // Plug-in, descriptor, factory, entry

    typedef struct clap_plugin_descriptor
    {
        clap_version_t clap_version;
        const char* id;
        const char* name;
        const char* vendor;
        const char* url;
        const char* manual_url;
        const char* support_url;
        const char* version;
        const char* description;
        // The array must end with a null pointer, since the host reads until it finds one; the
        // module builds it that way.
        const char* const* features;   // null-terminated list
    } clap_plugin_descriptor_t;

    typedef struct clap_plugin
    {
        const clap_plugin_descriptor_t* desc;
        // Belongs to the plug-in, which uses it to get back to its own state from the const
        // clap_plugin_t* that every call receives.
        void* plugin_data;

        // A host calls these in lifecycle order: init, then activate, then start_processing before
        // any process, stop_processing before deactivate, and destroy last; process runs on the
        // audio thread between start and stop.
        bool (*init) (const struct clap_plugin* plugin);
        void (*destroy) (const struct clap_plugin* plugin);
        bool (*activate) (const struct clap_plugin* plugin, double sample_rate, uint32_t min_frames_count, uint32_t max_frames_count);
        void (*deactivate) (const struct clap_plugin* plugin);
        bool (*start_processing) (const struct clap_plugin* plugin);
        void (*stop_processing) (const struct clap_plugin* plugin);
        // Clears processing state such as tails and buffers, without a new activate.
        void (*reset) (const struct clap_plugin* plugin);
        clap_process_status (*process) (const struct clap_plugin* plugin, const clap_process_t* process);
        // The same lookup as clap_host::get_extension, in the other direction: the host passes ids
        // such as ClapAbi::extGui.
        const void* (*get_extension) (const struct clap_plugin* plugin, const char* id);
        void (*on_main_thread) (const struct clap_plugin* plugin);
    } clap_plugin_t;

    typedef struct clap_plugin_factory
    {
        uint32_t (*get_plugin_count) (const struct clap_plugin_factory* factory);
        const clap_plugin_descriptor_t* (*get_plugin_descriptor) (const struct clap_plugin_factory* factory, uint32_t index);
        // Returns null for an unknown id; the instance is not yet initialised, and the host must
        // still call its init.
        const clap_plugin_t* (*create_plugin) (const struct clap_plugin_factory* factory, const clap_host_t* host, const char* plugin_id);
    } clap_plugin_factory_t;

    typedef struct clap_plugin_entry
    {
        clap_version_t clap_version;
        // Called before get_factory; ClapModule counts these calls and the matching deinit calls.
        bool (*init) (const char* plugin_path);
        void (*deinit) (void);
        const void* (*get_factory) (const char* factory_id);
    } clap_plugin_entry_t;

    //==============================================================================
    // Extension: audio ports

    enum
    {
        // Bits for clap_audio_port_info::flags.
        CLAP_AUDIO_PORT_IS_MAIN = 1 << 0,
        CLAP_AUDIO_PORT_SUPPORTS_64BITS = 1 << 1,
        CLAP_AUDIO_PORT_PREFERS_64BITS = 1 << 2,
        CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE = 1 << 3,
    };

    // Layout: id at 0, name from 4 to 260, flags at 260, channel_count at 264, 4 bytes of padding
    // so port_type aligns at 272, in_place_pair at 280, and 4 bytes of tail padding to a multiple
    // of 8, making 288.
    typedef struct clap_audio_port_info
    {
        clap_id id;
        char name[CLAP_NAME_SIZE];
        uint32_t flags;
        uint32_t channel_count;
        // A type string such as ClapAbi::portStereo.
        const char* port_type;
        // ClapAbi::invalidId when the port has no in-place partner.
        clap_id in_place_pair;
    } clap_audio_port_info_t;

    typedef struct clap_plugin_audio_ports
    {
        uint32_t (*count) (const clap_plugin_t* plugin, bool is_input);
        // Fills the caller's info for index 0 to count(is_input) - 1 and returns false outside
        // that range.
        bool (*get) (const clap_plugin_t* plugin, uint32_t index, bool is_input, clap_audio_port_info_t* info);
    } clap_plugin_audio_ports_t;

    //==============================================================================
    // Extension: parameters

    enum
    {
        // Bits combined into clap_param_info_flags.
        CLAP_PARAM_IS_STEPPED = 1 << 0,
        CLAP_PARAM_IS_PERIODIC = 1 << 1,
        CLAP_PARAM_IS_HIDDEN = 1 << 2,
        CLAP_PARAM_IS_READONLY = 1 << 3,
        CLAP_PARAM_IS_BYPASS = 1 << 4,
        CLAP_PARAM_IS_AUTOMATABLE = 1 << 5,
        CLAP_PARAM_IS_AUTOMATABLE_PER_NOTE_ID = 1 << 6,
        CLAP_PARAM_IS_AUTOMATABLE_PER_KEY = 1 << 7,
        CLAP_PARAM_IS_AUTOMATABLE_PER_CHANNEL = 1 << 8,
        CLAP_PARAM_IS_AUTOMATABLE_PER_PORT = 1 << 9,
        CLAP_PARAM_IS_MODULATABLE = 1 << 10,
        CLAP_PARAM_IS_MODULATABLE_PER_NOTE_ID = 1 << 11,
        CLAP_PARAM_IS_MODULATABLE_PER_KEY = 1 << 12,
        CLAP_PARAM_IS_MODULATABLE_PER_CHANNEL = 1 << 13,
        CLAP_PARAM_IS_MODULATABLE_PER_PORT = 1 << 14,
        CLAP_PARAM_REQUIRES_PROCESS = 1 << 15,
        CLAP_PARAM_IS_ENUM = 1 << 16,
    };
    typedef uint32_t clap_param_info_flags;

    // Layout: id 0, flags 4, cookie 8, name from 16 to 272, module from 272 to 1296; 1296 is a
    // multiple of 8, so the three doubles follow with no padding at 1296, 1304 and 1312, making
    // 1320.
    typedef struct clap_param_info
    {
        clap_id id;
        clap_param_info_flags flags;
        void* cookie;
        char name[CLAP_NAME_SIZE];
        char module[CLAP_PATH_SIZE];
        double min_value;
        double max_value;
        double default_value;
    } clap_param_info_t;

    typedef struct clap_plugin_params
    {
        uint32_t (*count) (const clap_plugin_t* plugin);
        bool (*get_info) (const clap_plugin_t* plugin, uint32_t param_index, clap_param_info_t* param_info);
        bool (*get_value) (const clap_plugin_t* plugin, clap_id param_id, double* out_value);
        // Writes a null-terminated string of at most out_buffer_capacity bytes, terminator
        // included.
        bool (*value_to_text) (const clap_plugin_t* plugin, clap_id param_id, double value, char* out_buffer, uint32_t out_buffer_capacity);
        bool (*text_to_value) (const clap_plugin_t* plugin, clap_id param_id, const char* param_value_text, double* out_value);
        // Lets the host deliver parameter events and collect the plug-in's output events while
        // process is not running.
        void (*flush) (const clap_plugin_t* plugin, const clap_input_events_t* in, const clap_output_events_t* out);
    } clap_plugin_params_t;

    enum
    {
        // Bits for clap_host_params::rescan, telling the host what to read again.
        CLAP_PARAM_RESCAN_VALUES = 1 << 0,
        CLAP_PARAM_RESCAN_TEXT = 1 << 1,
        CLAP_PARAM_RESCAN_INFO = 1 << 2,
        CLAP_PARAM_RESCAN_ALL = 1 << 3,
    };
    typedef uint32_t clap_param_rescan_flags;
    typedef uint32_t clap_param_clear_flags;

    typedef struct clap_host_params
    {
        void (*rescan) (const clap_host_t* host, clap_param_rescan_flags flags);
        void (*clear) (const clap_host_t* host, clap_id param_id, clap_param_clear_flags flags);
        void (*request_flush) (const clap_host_t* host);
    } clap_host_params_t;

    //==============================================================================
    // Extension: state, with its streams

    typedef struct clap_istream
    {
        void* ctx;
        // A reader loops, since one call can deliver fewer bytes than asked, until it has them all
        // or meets 0 or -1.
        int64_t (*read) (const struct clap_istream* stream, void* buffer, uint64_t size);   // 0: end, -1: error
    } clap_istream_t;

    typedef struct clap_ostream
    {
        void* ctx;
        // Returns the number of bytes taken, which can be fewer than size, so a writer loops too.
        int64_t (*write) (const struct clap_ostream* stream, const void* buffer, uint64_t size);   // -1: error
    } clap_ostream_t;

    typedef struct clap_plugin_state
    {
        bool (*save) (const clap_plugin_t* plugin, const clap_ostream_t* stream);
        bool (*load) (const clap_plugin_t* plugin, const clap_istream_t* stream);
    } clap_plugin_state_t;

    typedef struct clap_host_state
    {
        // Tells the host the plug-in's state changed, so the host saves it again.
        void (*mark_dirty) (const clap_host_t* host);
    } clap_host_state_t;

    //==============================================================================
    // Extension: latency

    typedef struct clap_plugin_latency
    {
        uint32_t (*get) (const clap_plugin_t* plugin);
    } clap_plugin_latency_t;

    typedef struct clap_host_latency
    {
        // Tells the host that the value clap_plugin_latency::get returns has changed.
        void (*changed) (const clap_host_t* host);
    } clap_host_latency_t;

    //==============================================================================
    // Extension: GUI

    typedef struct clap_window
    {
        // Selects the union member that holds the window: compared against ClapAbi::windowApiX11
        // or windowApiWin32.
        const char* api;
        // All members share offset 8, and the pointers make the union 8 bytes even where unsigned
        // long is 4, so the struct is 16 bytes.
        union
        {
            void* cocoa;
            unsigned long x11;
            void* win32;
            void* ptr;
        };
    } clap_window_t;

    // Three bools at 0, 1 and 2, one byte of padding, then the two ratio fields at 4 and 8, making
    // 12.
    typedef struct clap_gui_resize_hints
    {
        bool can_resize_horizontally;
        bool can_resize_vertically;
        bool preserve_aspect_ratio;
        uint32_t aspect_ratio_width;
        uint32_t aspect_ratio_height;
    } clap_gui_resize_hints_t;

    typedef struct clap_plugin_gui
    {
        bool (*is_api_supported) (const clap_plugin_t* plugin, const char* api, bool is_floating);
        bool (*get_preferred_api) (const clap_plugin_t* plugin, const char** api, bool* is_floating);
        // A host creates the GUI first, then sizes it, gives it a parent window with set_parent
        // and shows it; destroy removes it.
        bool (*create) (const clap_plugin_t* plugin, const char* api, bool is_floating);
        void (*destroy) (const clap_plugin_t* plugin);
        bool (*set_scale) (const clap_plugin_t* plugin, double scale);
        // Sizes come back through the two pointers; the bool tells whether they were filled.
        bool (*get_size) (const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
        bool (*can_resize) (const clap_plugin_t* plugin);
        bool (*get_resize_hints) (const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints);
        // Rounds a requested size to one the GUI accepts, in place through the pointers.
        bool (*adjust_size) (const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
        bool (*set_size) (const clap_plugin_t* plugin, uint32_t width, uint32_t height);
        bool (*set_parent) (const clap_plugin_t* plugin, const clap_window_t* window);
        bool (*set_transient) (const clap_plugin_t* plugin, const clap_window_t* window);
        void (*suggest_title) (const clap_plugin_t* plugin, const char* title);
        bool (*show) (const clap_plugin_t* plugin);
        bool (*hide) (const clap_plugin_t* plugin);
    } clap_plugin_gui_t;

    typedef struct clap_host_gui
    {
        void (*resize_hints_changed) (const clap_host_t* host);
        bool (*request_resize) (const clap_host_t* host, uint32_t width, uint32_t height);
        bool (*request_show) (const clap_host_t* host);
        bool (*request_hide) (const clap_host_t* host);
        // Tells the host that a floating window was closed by the plug-in.
        void (*closed) (const clap_host_t* host, bool was_destroyed);
    } clap_host_gui_t;

    //==============================================================================
    // Extensions: timers and file descriptors in the host's main-thread loop

    typedef struct clap_plugin_timer_support
    {
        // Called on the main thread with the id that register_timer wrote back.
        void (*on_timer) (const clap_plugin_t* plugin, clap_id timer_id);
    } clap_plugin_timer_support_t;

    typedef struct clap_host_timer_support
    {
        // Writes the new timer's id through timer_id; a false return leaves no timer registered.
        bool (*register_timer) (const clap_host_t* host, uint32_t period_ms, clap_id* timer_id);
        bool (*unregister_timer) (const clap_host_t* host, clap_id timer_id);
    } clap_host_timer_support_t;

    enum
    {
        // Bits telling which readiness to watch on a descriptor and which one occurred.
        CLAP_POSIX_FD_READ = 1 << 0,
        CLAP_POSIX_FD_WRITE = 1 << 1,
        CLAP_POSIX_FD_ERROR = 1 << 2,
    };
    typedef uint32_t clap_posix_fd_flags_t;

    typedef struct clap_plugin_posix_fd_support
    {
        void (*on_fd) (const clap_plugin_t* plugin, int fd, clap_posix_fd_flags_t flags);
    } clap_plugin_posix_fd_support_t;

    typedef struct clap_host_posix_fd_support
    {
        // modify_fd changes the flags of a descriptor already registered; unregister_fd stops
        // watching it.
        bool (*register_fd) (const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
        bool (*modify_fd) (const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
        bool (*unregister_fd) (const clap_host_t* host, int fd);
    } clap_host_posix_fd_support_t;
} // extern "C"

//==============================================================================
// Constants kept out of the C block: C++ gives them internal linkage here.
namespace ClapAbi
{
    // Stored in the descriptor and in clap_entry, where the host reads it as the version the
    // module was built for.
    inline constexpr clap_version_t version { 1, 2, 7 };

    // The all-ones clap_id, meaning "no id".
    inline constexpr clap_id invalidId = UINT32_MAX;
    inline constexpr uint16_t coreEventSpace = 0;

    // Compared by strcmp in entryGetFactory; any other id gets a null factory.
    inline constexpr char pluginFactoryId[] = "clap.plugin-factory";

    // Ids passed to the get_extension functions of either side.
    inline constexpr char extAudioPorts[] = "clap.audio-ports";
    inline constexpr char extParams[] = "clap.params";
    inline constexpr char extState[] = "clap.state";
    inline constexpr char extLatency[] = "clap.latency";
    inline constexpr char extGui[] = "clap.gui";
    inline constexpr char extTimerSupport[] = "clap.timer-support";
    inline constexpr char extPosixFdSupport[] = "clap.posix-fd-support";

    inline constexpr char portStereo[] = "stereo";
    inline constexpr char windowApiX11[] = "x11";
    inline constexpr char windowApiWin32[] = "win32";

    // Entries of the descriptor's null-terminated features list.
    inline constexpr char featureAudioEffect[] = "audio-effect";
    inline constexpr char featureReverb[] = "reverb";
    inline constexpr char featureStereo[] = "stereo";

    // A host accepts any 1.x module; 0.x was the unstable draft interface.
    constexpr bool isCompatible (const clap_version_t& v) noexcept { return v.major >= 1; }
} // namespace ClapAbi

//==============================================================================
// The layout hosts rely on: 8-byte pointers, 4-byte int, 1-byte bool, and
// 8-byte fields aligned to 8. `long` differs (8 bytes on Linux, 4 on
// Windows); only the window union holds one, and its pointers keep it at 8.
static_assert (sizeof (void*) == 8 && sizeof (int) == 4 && sizeof (bool) == 1 && alignof (uint64_t) == 8
                   && alignof (double) == 8,
               "these pins describe the 64-bit Linux and Windows interface");
#if ! defined (__linux__) && ! defined (_WIN32)
 #error "the CLAP layout is pinned for Linux and Windows only"
#endif
// A window id stored in x11 must fit inside the 8-byte union.
static_assert ((sizeof (unsigned long) == 8 || sizeof (unsigned long) == 4) && sizeof (unsigned long) <= sizeof (void*),
               "the window union is as wide as a pointer");

// Each pin fails compilation with the type and field named in the message, e.g.
// "clap_host_t.name".
#define HALVORA_CLAP_PIN(type, field, offset) static_assert (offsetof (type, field) == (offset), #type "." #field)

static_assert (sizeof (clap_version_t) == 12);
HALVORA_CLAP_PIN (clap_version_t, minor, 4);
HALVORA_CLAP_PIN (clap_version_t, revision, 8);

// 12-byte version plus 4 bytes of padding, four data pointers and four function pointers: 16 + 32
// + 32 = 80, plus name… here host_data, name, vendor, url, version are five pointers, so 16 + 40 +
// 32 = 88.
static_assert (sizeof (clap_host_t) == 88);
HALVORA_CLAP_PIN (clap_host_t, host_data, 16);
HALVORA_CLAP_PIN (clap_host_t, name, 24);
HALVORA_CLAP_PIN (clap_host_t, vendor, 32);
HALVORA_CLAP_PIN (clap_host_t, url, 40);
HALVORA_CLAP_PIN (clap_host_t, version, 48);
HALVORA_CLAP_PIN (clap_host_t, get_extension, 56);
HALVORA_CLAP_PIN (clap_host_t, request_restart, 64);
HALVORA_CLAP_PIN (clap_host_t, request_process, 72);
HALVORA_CLAP_PIN (clap_host_t, request_callback, 80);

static_assert (sizeof (clap_event_header_t) == 16);
HALVORA_CLAP_PIN (clap_event_header_t, time, 4);
HALVORA_CLAP_PIN (clap_event_header_t, space_id, 8);
HALVORA_CLAP_PIN (clap_event_header_t, type, 10);
HALVORA_CLAP_PIN (clap_event_header_t, flags, 12);

static_assert (sizeof (clap_event_param_value_t) == 56);
HALVORA_CLAP_PIN (clap_event_param_value_t, param_id, 16);
HALVORA_CLAP_PIN (clap_event_param_value_t, cookie, 24);
HALVORA_CLAP_PIN (clap_event_param_value_t, note_id, 32);
HALVORA_CLAP_PIN (clap_event_param_value_t, port_index, 36);
HALVORA_CLAP_PIN (clap_event_param_value_t, channel, 38);
HALVORA_CLAP_PIN (clap_event_param_value_t, key, 40);
HALVORA_CLAP_PIN (clap_event_param_value_t, value, 48);

// Alignment 4, so 16 + 4 = 20 with no tail padding.
static_assert (sizeof (clap_event_param_gesture_t) == 20);
HALVORA_CLAP_PIN (clap_event_param_gesture_t, param_id, 16);

static_assert (sizeof (clap_input_events_t) == 24);
HALVORA_CLAP_PIN (clap_input_events_t, size, 8);
HALVORA_CLAP_PIN (clap_input_events_t, get, 16);

static_assert (sizeof (clap_output_events_t) == 16);
HALVORA_CLAP_PIN (clap_output_events_t, try_push, 8);

static_assert (sizeof (clap_audio_buffer_t) == 32);
HALVORA_CLAP_PIN (clap_audio_buffer_t, data64, 8);
HALVORA_CLAP_PIN (clap_audio_buffer_t, channel_count, 16);
HALVORA_CLAP_PIN (clap_audio_buffer_t, latency, 20);
HALVORA_CLAP_PIN (clap_audio_buffer_t, constant_mask, 24);

// 8 + 4 + 4 bytes of padding, four pointers to 48 with the two counts filling 40 to 48, then two
// pointers: 64.
static_assert (sizeof (clap_process_t) == 64);
HALVORA_CLAP_PIN (clap_process_t, frames_count, 8);
HALVORA_CLAP_PIN (clap_process_t, transport, 16);
HALVORA_CLAP_PIN (clap_process_t, audio_inputs, 24);
HALVORA_CLAP_PIN (clap_process_t, audio_outputs, 32);
HALVORA_CLAP_PIN (clap_process_t, audio_inputs_count, 40);
HALVORA_CLAP_PIN (clap_process_t, audio_outputs_count, 44);
HALVORA_CLAP_PIN (clap_process_t, in_events, 48);
HALVORA_CLAP_PIN (clap_process_t, out_events, 56);

// 12-byte version padded to 16, then nine pointers: 16 + 72 = 88.
static_assert (sizeof (clap_plugin_descriptor_t) == 88);
HALVORA_CLAP_PIN (clap_plugin_descriptor_t, id, 16);
HALVORA_CLAP_PIN (clap_plugin_descriptor_t, name, 24);
HALVORA_CLAP_PIN (clap_plugin_descriptor_t, vendor, 32);
HALVORA_CLAP_PIN (clap_plugin_descriptor_t, url, 40);
HALVORA_CLAP_PIN (clap_plugin_descriptor_t, manual_url, 48);
HALVORA_CLAP_PIN (clap_plugin_descriptor_t, support_url, 56);
HALVORA_CLAP_PIN (clap_plugin_descriptor_t, version, 64);
HALVORA_CLAP_PIN (clap_plugin_descriptor_t, description, 72);
HALVORA_CLAP_PIN (clap_plugin_descriptor_t, features, 80);

// Two data pointers and ten function pointers: 12 × 8 = 96.
static_assert (sizeof (clap_plugin_t) == 96);
HALVORA_CLAP_PIN (clap_plugin_t, plugin_data, 8);
HALVORA_CLAP_PIN (clap_plugin_t, init, 16);
HALVORA_CLAP_PIN (clap_plugin_t, destroy, 24);
HALVORA_CLAP_PIN (clap_plugin_t, activate, 32);
HALVORA_CLAP_PIN (clap_plugin_t, deactivate, 40);
HALVORA_CLAP_PIN (clap_plugin_t, start_processing, 48);
HALVORA_CLAP_PIN (clap_plugin_t, stop_processing, 56);
HALVORA_CLAP_PIN (clap_plugin_t, reset, 64);
HALVORA_CLAP_PIN (clap_plugin_t, process, 72);
HALVORA_CLAP_PIN (clap_plugin_t, get_extension, 80);
HALVORA_CLAP_PIN (clap_plugin_t, on_main_thread, 88);

static_assert (sizeof (clap_plugin_factory_t) == 24);
HALVORA_CLAP_PIN (clap_plugin_factory_t, get_plugin_descriptor, 8);
HALVORA_CLAP_PIN (clap_plugin_factory_t, create_plugin, 16);

// 16 for the padded version, plus three function pointers: 40.
static_assert (sizeof (clap_plugin_entry_t) == 40);
HALVORA_CLAP_PIN (clap_plugin_entry_t, init, 16);
HALVORA_CLAP_PIN (clap_plugin_entry_t, deinit, 24);
HALVORA_CLAP_PIN (clap_plugin_entry_t, get_factory, 32);

static_assert (sizeof (clap_audio_port_info_t) == 288);
HALVORA_CLAP_PIN (clap_audio_port_info_t, name, 4);
HALVORA_CLAP_PIN (clap_audio_port_info_t, flags, 260);
HALVORA_CLAP_PIN (clap_audio_port_info_t, channel_count, 264);
HALVORA_CLAP_PIN (clap_audio_port_info_t, port_type, 272);
HALVORA_CLAP_PIN (clap_audio_port_info_t, in_place_pair, 280);

static_assert (sizeof (clap_plugin_audio_ports_t) == 16);
HALVORA_CLAP_PIN (clap_plugin_audio_ports_t, get, 8);

// 1312 + 8 for the last double gives 1320, a multiple of 8, so there is no tail padding.
static_assert (sizeof (clap_param_info_t) == 1320);
HALVORA_CLAP_PIN (clap_param_info_t, flags, 4);
HALVORA_CLAP_PIN (clap_param_info_t, cookie, 8);
HALVORA_CLAP_PIN (clap_param_info_t, name, 16);
HALVORA_CLAP_PIN (clap_param_info_t, module, 272);
HALVORA_CLAP_PIN (clap_param_info_t, min_value, 1296);
HALVORA_CLAP_PIN (clap_param_info_t, max_value, 1304);
HALVORA_CLAP_PIN (clap_param_info_t, default_value, 1312);

// Six function pointers: 48 bytes.
static_assert (sizeof (clap_plugin_params_t) == 48);
HALVORA_CLAP_PIN (clap_plugin_params_t, get_info, 8);
HALVORA_CLAP_PIN (clap_plugin_params_t, get_value, 16);
HALVORA_CLAP_PIN (clap_plugin_params_t, value_to_text, 24);
HALVORA_CLAP_PIN (clap_plugin_params_t, text_to_value, 32);
HALVORA_CLAP_PIN (clap_plugin_params_t, flush, 40);

static_assert (sizeof (clap_host_params_t) == 24);
HALVORA_CLAP_PIN (clap_host_params_t, clear, 8);
HALVORA_CLAP_PIN (clap_host_params_t, request_flush, 16);

static_assert (sizeof (clap_istream_t) == 16);
HALVORA_CLAP_PIN (clap_istream_t, read, 8);
static_assert (sizeof (clap_ostream_t) == 16);
HALVORA_CLAP_PIN (clap_ostream_t, write, 8);

static_assert (sizeof (clap_plugin_state_t) == 16);
HALVORA_CLAP_PIN (clap_plugin_state_t, load, 8);
static_assert (sizeof (clap_host_state_t) == 8);

static_assert (sizeof (clap_plugin_latency_t) == 8);
static_assert (sizeof (clap_host_latency_t) == 8);

// api pointer at 0 and the 8-byte union at 8: 16.
static_assert (sizeof (clap_window_t) == 16);
HALVORA_CLAP_PIN (clap_window_t, x11, 8);
HALVORA_CLAP_PIN (clap_window_t, win32, 8);

static_assert (sizeof (clap_gui_resize_hints_t) == 12);
HALVORA_CLAP_PIN (clap_gui_resize_hints_t, can_resize_vertically, 1);
HALVORA_CLAP_PIN (clap_gui_resize_hints_t, preserve_aspect_ratio, 2);
HALVORA_CLAP_PIN (clap_gui_resize_hints_t, aspect_ratio_width, 4);
HALVORA_CLAP_PIN (clap_gui_resize_hints_t, aspect_ratio_height, 8);

// Fifteen function pointers: 120 bytes.
static_assert (sizeof (clap_plugin_gui_t) == 120);
HALVORA_CLAP_PIN (clap_plugin_gui_t, get_preferred_api, 8);
HALVORA_CLAP_PIN (clap_plugin_gui_t, create, 16);
HALVORA_CLAP_PIN (clap_plugin_gui_t, destroy, 24);
HALVORA_CLAP_PIN (clap_plugin_gui_t, set_scale, 32);
HALVORA_CLAP_PIN (clap_plugin_gui_t, get_size, 40);
HALVORA_CLAP_PIN (clap_plugin_gui_t, can_resize, 48);
HALVORA_CLAP_PIN (clap_plugin_gui_t, get_resize_hints, 56);
HALVORA_CLAP_PIN (clap_plugin_gui_t, adjust_size, 64);
HALVORA_CLAP_PIN (clap_plugin_gui_t, set_size, 72);
HALVORA_CLAP_PIN (clap_plugin_gui_t, set_parent, 80);
HALVORA_CLAP_PIN (clap_plugin_gui_t, set_transient, 88);
HALVORA_CLAP_PIN (clap_plugin_gui_t, suggest_title, 96);
HALVORA_CLAP_PIN (clap_plugin_gui_t, show, 104);
HALVORA_CLAP_PIN (clap_plugin_gui_t, hide, 112);

// Five function pointers: 40 bytes.
static_assert (sizeof (clap_host_gui_t) == 40);
HALVORA_CLAP_PIN (clap_host_gui_t, request_resize, 8);
HALVORA_CLAP_PIN (clap_host_gui_t, request_show, 16);
HALVORA_CLAP_PIN (clap_host_gui_t, request_hide, 24);
HALVORA_CLAP_PIN (clap_host_gui_t, closed, 32);

static_assert (sizeof (clap_plugin_timer_support_t) == 8);
static_assert (sizeof (clap_host_timer_support_t) == 16);
HALVORA_CLAP_PIN (clap_host_timer_support_t, unregister_timer, 8);

static_assert (sizeof (clap_plugin_posix_fd_support_t) == 8);
static_assert (sizeof (clap_host_posix_fd_support_t) == 24);
HALVORA_CLAP_PIN (clap_host_posix_fd_support_t, modify_fd, 8);
HALVORA_CLAP_PIN (clap_host_posix_fd_support_t, unregister_fd, 16);

#undef HALVORA_CLAP_PIN
