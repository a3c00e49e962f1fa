#pragma once

#include <alsa/asoundlib.h>

namespace platform::audio {

// The libasound entry points the ALSA driver calls, each typed by the library's own
// declaration. The library is opened at the first use of an ALSA device (listing one,
// opening one, loading a configuration), not linked: a process that plays only to the
// virtual device never maps it (about 0.3 MiB resident).
#define VORLIND_ALSA_ENTRY_POINTS(X)          \
    X(snd_lib_error_set_handler)              \
    X(snd_strerror)                           \
    X(snd_card_get_index)                     \
    X(snd_card_next)                          \
    X(snd_config_update)                      \
    X(snd_config_copy)                        \
    X(snd_config_top)                         \
    X(snd_config_load)                        \
    X(snd_config_delete)                      \
    X(snd_input_buffer_open)                  \
    X(snd_input_close)                        \
    X(snd_ctl_open)                           \
    X(snd_ctl_close)                          \
    X(snd_ctl_card_info)                      \
    X(snd_ctl_card_info_malloc)               \
    X(snd_ctl_card_info_free)                 \
    X(snd_ctl_card_info_get_id)               \
    X(snd_ctl_card_info_get_name)             \
    X(snd_ctl_card_info_get_longname)         \
    X(snd_ctl_card_info_get_driver)           \
    X(snd_ctl_pcm_next_device)                \
    X(snd_ctl_pcm_info)                       \
    X(snd_pcm_info_malloc)                    \
    X(snd_pcm_info_free)                      \
    X(snd_pcm_info_set_device)                \
    X(snd_pcm_info_set_subdevice)             \
    X(snd_pcm_info_set_stream)                \
    X(snd_pcm_info_get_name)                  \
    X(snd_pcm_open)                           \
    X(snd_pcm_open_lconf)                     \
    X(snd_pcm_close)                          \
    X(snd_pcm_type)                           \
    X(snd_pcm_prepare)                        \
    X(snd_pcm_drop)                           \
    X(snd_pcm_recover)                        \
    X(snd_pcm_delay)                          \
    X(snd_pcm_avail_update)                   \
    X(snd_pcm_wait)                           \
    X(snd_pcm_writei)                         \
    X(snd_pcm_set_chmap)                      \
    X(snd_pcm_hw_params_malloc)               \
    X(snd_pcm_hw_params_free)                 \
    X(snd_pcm_hw_params_any)                  \
    X(snd_pcm_hw_params)                      \
    X(snd_pcm_hw_params_set_access)           \
    X(snd_pcm_hw_params_set_format)           \
    X(snd_pcm_hw_params_test_format)          \
    X(snd_pcm_hw_params_set_channels)         \
    X(snd_pcm_hw_params_get_channels_max)     \
    X(snd_pcm_hw_params_set_rate)             \
    X(snd_pcm_hw_params_set_rate_near)        \
    X(snd_pcm_hw_params_set_rate_resample)    \
    X(snd_pcm_hw_params_test_rate)            \
    X(snd_pcm_hw_params_get_rate)             \
    X(snd_pcm_hw_params_get_rate_min)         \
    X(snd_pcm_hw_params_get_rate_max)         \
    X(snd_pcm_hw_params_set_period_size_near) \
    X(snd_pcm_hw_params_get_period_size)      \
    X(snd_pcm_hw_params_get_period_size_min)  \
    X(snd_pcm_hw_params_get_period_size_max)  \
    X(snd_pcm_hw_params_set_buffer_size_near) \
    X(snd_pcm_hw_params_get_buffer_size)      \
    X(snd_pcm_sw_params_malloc)               \
    X(snd_pcm_sw_params_free)                 \
    X(snd_pcm_sw_params_current)              \
    X(snd_pcm_sw_params_set_start_threshold)  \
    X(snd_pcm_sw_params_set_avail_min)        \
    X(snd_pcm_sw_params)

struct AlsaLibrary {
#define VORLIND_ALSA_MEMBER(name) decltype(&::name) name = nullptr;
    VORLIND_ALSA_ENTRY_POINTS(VORLIND_ALSA_MEMBER)
#undef VORLIND_ALSA_MEMBER
    // The library's global configuration tree (its variable snd_config).
    snd_config_t** config = nullptr;
};

// Opens libasound on the first call, with its own error printing silenced (ALSA reports
// through return codes; for a machine without cards every probe of "default" would print
// five lines). Null when the library or one of its entry points is missing;
// alsaLibraryError() then says why.
// Threads: any; the library is opened under a once flag, its entry points only read after.
const AlsaLibrary* alsaLibrary();
const char* alsaLibraryError();

}  // namespace platform::audio
