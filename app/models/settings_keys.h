#pragma once

// The user-default keys the engine model reads and writes.
namespace vorlind::settings_keys {

inline constexpr const char* kSampleRateMode = "BriskenSampleRateMode";
inline constexpr const char* kFixedSampleRate = "BriskenFixedSampleRate";
inline constexpr const char* kResamplerQuality = "BriskenResamplerQuality";
inline constexpr const char* kDsdFilterCutoff = "BriskenDsdFilterCutoff";
inline constexpr const char* kChannelMode = "BriskenChannelMode";
inline constexpr const char* kFixedChannels = "BriskenFixedChannels";
inline constexpr const char* kPlayerName = "BriskenPlayerName";
inline constexpr const char* kLoudnessLeveling = "BriskenLoudnessLeveling";
inline constexpr const char* kExclusiveMode = "BriskenExclusiveMode";
inline constexpr const char* kSweetFades = "BriskenSweetFades";
inline constexpr const char* kSweetFadeMaxSec = "BriskenSweetFadeMaxSec";
inline constexpr const char* kPauseFadeMs = "BriskenPauseFadeMs";
inline constexpr const char* kResumeFadeMs = "BriskenResumeFadeMs";
inline constexpr const char* kSeekFadeMs = "BriskenSeekFadeMs";
inline constexpr const char* kDacSettlingDelayMs = "BriskenDacSettlingDelayMs";
inline constexpr const char* kOvraBufferMs = "BriskenOvraBufferMs";
inline constexpr const char* kCacheMaxSizeBytes = "BriskenCacheMaxSizeBytes";
inline constexpr const char* kOutputDeviceUID = "BriskenOutputDeviceUID";
inline constexpr const char* kOutputSampleRate = "BriskenOutputSampleRate";
inline constexpr const char* kOutputBitDepth = "BriskenOutputBitDepth";
inline constexpr const char* kOutputIsFloat = "BriskenOutputIsFloat";
inline constexpr const char* kAugmentationService = "BriskenAugmentationService";
inline constexpr const char* kSelectedLibrary = "BriskenSelectedLibrary";
inline constexpr const char* kSelectedServer = "BriskenSelectedServer";
// A secret: the credential store's entry, never the settings file.
inline constexpr const char* kAuthToken = "BriskenAuthToken";

// The debug-log upload's e-mail web API: its endpoint and the address the logs are sent
// from and to are settings; its credential is a secret in the credential store.
inline constexpr const char* kLogUploadEndpoint = "BriskenLogUploadEndpoint";
inline constexpr const char* kLogUploadAddress = "BriskenLogUploadAddress";
inline constexpr const char* kLogUploadCredential = "BriskenLogUploadCredential";

}  // namespace vorlind::settings_keys
