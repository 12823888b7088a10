// "--probe-services": the service binding self-test. The case table of probed
// overrides (each row named by the section that probes it), the call functions
// every section shares, the binding checks against the loaded modules, the
// guest-side sections, the child runs that watch fatal stops, and the verdict.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/kernel/kernel.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "gfx/nvn/procs/nvn.h"
#include "platform/platform.h"
#include "probes/ov_probe.h"
#include "probes/probe_check.h"
#include "probes/probes.h"

// The account UID that a second run has to reproduce: word 0 is the low half and word 1 the high
// half, the order in which child_main reads id[0] and id[1]. It must hold this run's UID before
// child_uid compares against it, so the child runs come after the guest-side sections.
uint64_t probe_uid[2];

namespace {

// One row of the case table.
struct Ov {
    // Looked up by exact strcmp and the first match wins, so it must be unique. "oe.Initialize"
    // and a spelling with "::" are different keys.
    const char* key;        // the short name the sections call it by
    // Compared whole with the names in the host-function window and handed to hostfn_override, so
    // each overload needs its own row.
    const char* name;       // the override's mangled symbol
    int fatal;              // its only answer is a fatal stop (proved in a child)
    void (*section)(void);  // the section that probes it; null: not in this build
    // Zero until bind_addresses fills it; live_row takes zero as not callable.
    u64 addr = 0;           // its slot in the host-function window
    // Set once by binding_checks, which also uses it to avoid counting a row twice.
    int bound = 0;          // a relocation of the loaded modules uses it
    // Raised by call8, ovp_call_full and ovp_credit. The verdict demands at least one for each row
    // whose section is present.
    int calls = 0;          // calls made or credited
};

// The table is writable because the last three fields are filled during the run; the rows leave
// them to their default initialisers. Overloads are told apart only by their mangled symbols, as
// with the five GetNpadStates rows, which differ in the state type of the first parameter.
Ov ovs[] = {
    {"oe.Initialize", "_ZN2nn2oe10InitializeEv", 0, probe_oe},
    {"oe.GetDesiredLanguage", "_ZN2nn2oe18GetDesiredLanguageEv", 0, probe_oe},
    {"oe.SetCpuBoostMode", "_ZN2nn2oe15SetCpuBoostModeENS0_12CpuBoostModeE", 0, probe_oe},
    {"oe.GetOperationMode", "_ZN2nn2oe16GetOperationModeEv", 0, probe_oe},
    {"oe.GetPerformanceMode", "_ZN2nn2oe18GetPerformanceModeEv", 0, probe_oe},
    {"oe.SetFocusHandlingMode", "_ZN2nn2oe20SetFocusHandlingModeENS0_17FocusHandlingModeE", 0, probe_oe},
    {"oe.GetCurrentFocusState", "_ZN2nn2oe20GetCurrentFocusStateEv", 0, probe_oe},
    {"oe.SetResumeNotificationEnabled", "_ZN2nn2oe28SetResumeNotificationEnabledEb", 0, probe_oe},
    {"oe.SetOperationModeChangedNotificationEnabled", "_ZN2nn2oe42SetOperationModeChangedNotificationEnabledEb", 0, probe_oe},
    {"oe.SetPerformanceModeChangedNotificationEnabled", "_ZN2nn2oe44SetPerformanceModeChangedNotificationEnabledEb", 0, probe_oe},
    {"applet.GetPreviousProgramIndex", "_ZN2nn6applet23GetPreviousProgramIndexEv", 0, probe_oe},
    {"applet.GetAppletResourceUserId", "_ZN2nn6applet23GetAppletResourceUserIdEv", 0, probe_oe},
    {"am.GetAppletResourceUserId", "_ZN2nn2am23GetAppletResourceUserIdEv", 0, probe_oe},
    {"oe.GetProgramTotalActiveTime", "_ZN2nn2oe25GetProgramTotalActiveTimeEv", 0, probe_oe},
    {"oe.SetUserInactivityDetectionTimeExtended", "_ZN2nn2oe38SetUserInactivityDetectionTimeExtendedEb", 0, probe_oe},
    {"oe.FinishStartupLogo", "_ZN2nn2oe17FinishStartupLogoEv", 0, probe_oe},
    {"oe.PopNotificationMessage", "_ZN2nn2oe22PopNotificationMessageEv", 0, probe_messages},
    {"prepo.Save", "_ZN2nn5prepo10PlayReport4SaveEv", 0, probe_applet},
    {"prepo.SaveUid", "_ZN2nn5prepo10PlayReport4SaveERKNS_7account3UidE", 0, probe_applet},
    {"prepo.RequestImmediateTransmission", "_ZN2nn5prepo28RequestImmediateTransmissionEv", 0, probe_applet},
    {"prepo.AddInternetConnectionStatus", "_ZN2nn5prepo27AddInternetConnectionStatusEPNS0_10PlayReportEPKcS4_S4_", 0, probe_applet},
    {"nfp.Mount", "_ZN2nn3nfp5MountERKNS0_12DeviceHandleENS0_9ModelTypeENS0_11MountTargetE", 0, probe_applet},
    {"err.ShowError", "_ZN2nn3err9ShowErrorENS_6ResultE", 0, probe_applet},
    {"err.ShowErrorVariant", "_ZN2nn3err9ShowErrorERKNS0_18ErrorResultVariantE", 0, probe_applet},
    {"crypto.GenerateCryptographicallyRandomBytes", "_ZN2nn6crypto36GenerateCryptographicallyRandomBytesEPvm", 0, probe_applet},
    {"nndiagStartup", "nndiagStartup", 0, probe_applet},
    {"aoc.Initialize", "_ZN2nn3aoc10InitializeEv", 0, probe_applet},
    {"err.InitializeContextWriterApi", "_ZN2nn3err26InitializeContextWriterApiEv", 0, probe_applet},
    {"pctl.Initialize", "_ZN2nn4pctl10InitializeEv", 0, probe_applet},
    {"diag.InitializeApplicationAbortObserver", "_ZN2nn4diag34InitializeApplicationAbortObserverEv", 0, probe_applet},
    {"account.Initialize", "_ZN2nn7account10InitializeEv", 0, probe_account},
    {"account.TryOpenPreselectedUser", "_ZN2nn7account22TryOpenPreselectedUserEPNS0_10UserHandleE", 0, probe_account},
    {"account.CloseUser", "_ZN2nn7account9CloseUserERKNS0_10UserHandleE", 0, probe_account},
    {"account.GetUserId", "_ZN2nn7account9GetUserIdEPNS0_3UidERKNS0_10UserHandleE", 0, probe_account},
    {"account.GetUserExistence", "_ZN2nn7account16GetUserExistenceEPbRKNS0_3UidE", 0, probe_account},
    {"account.GetNickname", "_ZN2nn7account11GetNicknameEPNS0_8NicknameERKNS0_3UidE", 0, probe_account},
    {"time.Initialize", "_ZN2nn4time10InitializeEv", 0, probe_time},
    {"time.Finalize", "_ZN2nn4time8FinalizeEv", 0, probe_time},
    {"time.IsInitialized", "_ZN2nn4time13IsInitializedEv", 0, probe_time},
    {"time.UserClock.GetCurrentTime", "_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE", 0, probe_time},
    {"time.NetworkClock.GetCurrentTime", "_ZN2nn4time26StandardNetworkSystemClock14GetCurrentTimeEPNS0_9PosixTimeE", 0, probe_time},
    {"time.ToCalendarTime", "_ZN2nn4time14ToCalendarTimeEPNS0_12CalendarTimeEPNS0_22CalendarAdditionalInfoERKNS0_9PosixTimeE", 0, probe_time},
    {"time.ToCalendarTimeInUtc", "_ZN2nn4time19ToCalendarTimeInUtcERKNS0_9PosixTimeE", 0, probe_time},
    {"time.ToPosixTimeFromUtc", "_ZN2nn4time18ToPosixTimeFromUtcERKNS0_12CalendarTimeE", 0, probe_time},
    {"time.ClockSnapshot.C1", "_ZN2nn4time13ClockSnapshotC1Ev", 0, probe_time},
    {"time.CalculateSpanBetween", "_ZN2nn4time20CalculateSpanBetweenEPNS_8TimeSpanERKNS0_13ClockSnapshotES5_", 0, probe_time},
    {"time.UserDifference", "_ZN2nn4time48CalculateStandardUserSystemClockDifferenceByUserERKNS0_13ClockSnapshotES3_", 0, probe_time},
    {"pl.GetSharedFontLoadState", "_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE", 0, probe_font_state},
    {"pl.GetSharedFontAddress", "_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE", 1, probe_font_state},
    {"pl.GetSharedFontSize", "_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE", 1, probe_font_state},
    {"hid.InitializeNpad", "_ZN2nn3hid14InitializeNpadEv", 0, probe_input},
    {"hid.SetSupportedNpadIdType", "_ZN2nn3hid22SetSupportedNpadIdTypeEPKjm", 0, probe_input},
    {"hid.SetSupportedNpadStyleSet", "_ZN2nn3hid24SetSupportedNpadStyleSetENS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE", 0, probe_input},
    {"hid.GetNpadStyleSet", "_ZN2nn3hid15GetNpadStyleSetERKj", 0, probe_input},
    {"hid.GetNpadStates.FullKey", "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadFullKeyStateEiRKj", 0, probe_input},
    {"hid.GetNpadStates.JoyDual", "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadJoyDualStateEiRKj", 0, probe_input},
    {"hid.GetNpadStates.JoyLeft", "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadJoyLeftStateEiRKj", 0, probe_input},
    {"hid.GetNpadStates.JoyRight", "_ZN2nn3hid13GetNpadStatesEPNS0_17NpadJoyRightStateEiRKj", 0, probe_input},
    {"hid.GetNpadStates.Handheld", "_ZN2nn3hid13GetNpadStatesEPNS0_17NpadHandheldStateEiRKj", 0, probe_input},
    {"hid.SetNpadJoyHoldType", "_ZN2nn3hid18SetNpadJoyHoldTypeENS0_15NpadJoyHoldTypeE", 0, probe_input},
    {"hid.DisconnectNpad", "_ZN2nn3hid14DisconnectNpadERKj", 0, probe_input},
    {"hid.SwapNpadAssignment", "_ZN2nn3hid18SwapNpadAssignmentERKjS2_", 0, probe_input},
    {"hid.ShowControllerSupport", "_ZN2nn3hid21ShowControllerSupportEPNS0_27ControllerSupportResultInfoERKNS0_20ControllerSupportArgE", 0, probe_input},
    {"hid.GetVibrationDeviceHandles", "_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE", 0, probe_input},
    {"hid.GetSixAxisSensorHandles", "_ZN2nn3hid23GetSixAxisSensorHandlesEPNS0_19SixAxisSensorHandleEiRKjNS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE", 0, probe_input},
    {"hid.InitializeVibrationDevice", "_ZN2nn3hid6detail25InitializeVibrationDeviceERKNS0_21VibrationDeviceHandleE", 0, probe_input},
    {"hid.SendVibrationValue", "_ZN2nn3hid6detail18SendVibrationValueERKNS0_21VibrationDeviceHandleERKNS0_14VibrationValueE", 0, probe_input},
    {"hid.SendVibrationValues", "_ZN2nn3hid6detail19SendVibrationValuesEPKNS0_21VibrationDeviceHandleEPKNS0_14VibrationValueEi", 0, probe_input},
    {"hid.GetActualVibrationValue", "_ZN2nn3hid6detail23GetActualVibrationValueEPNS0_14VibrationValueERKNS0_21VibrationDeviceHandleE", 0, probe_input},
    {"hid.GetVibrationDeviceInfo", "_ZN2nn3hid6detail22GetVibrationDeviceInfoEPNS0_19VibrationDeviceInfoERKNS0_21VibrationDeviceHandleE", 0, probe_input},
    {"hid.IsVibrationDeviceMounted", "_ZN2nn3hid6detail24IsVibrationDeviceMountedEPbRKNS0_21VibrationDeviceHandleE", 0, probe_input},
    {"hid.IsVibrationPermitted", "_ZN2nn3hid6detail20IsVibrationPermittedEPb", 0, probe_input},
    {"hid.PermitVibration", "_ZN2nn3hid6detail15PermitVibrationEb", 0, probe_input},
    {"hid.StartSixAxisSensor", "_ZN2nn3hid6detail18StartSixAxisSensorERKNS0_19SixAxisSensorHandleE", 0, probe_input},
    {"hid.StopSixAxisSensor", "_ZN2nn3hid6detail17StopSixAxisSensorERKNS0_19SixAxisSensorHandleE", 0, probe_input},
    {"hid.GetSixAxisSensorStates", "_ZN2nn3hid6detail22GetSixAxisSensorStatesEPiPNS0_18SixAxisSensorStateEiRKNS0_19SixAxisSensorHandleE", 0, probe_input},
    {"hid.GetSixAxisSensorState", "_ZN2nn3hid6detail21GetSixAxisSensorStateEPNS0_18SixAxisSensorStateERKNS0_19SixAxisSensorHandleE", 0, probe_input},
    {"codec.GetWorkBufferSize", "_ZN2nn5codec36GetHardwareOpusDecoderWorkBufferSizeEiii", 0, probe_opus},
    {"codec.Initialize", "_ZN2nn5codec29InitializeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeEiiPvmi", 0, probe_opus},
    {"codec.Finalize", "_ZN2nn5codec27FinalizeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE", 0, probe_opus},
    {"codec.GetSampleRate", "_ZN2nn5codec32GetHardwareOpusDecoderSampleRateEPKNS0_23HardwareOpusDecoderTypeE", 0, probe_opus},
    {"codec.GetChannelCount", "_ZN2nn5codec34GetHardwareOpusDecoderChannelCountEPKNS0_23HardwareOpusDecoderTypeE", 0, probe_opus},
    {"codec.Reset", "_ZN2nn5codec24ResetHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE", 0, probe_opus},
    {"codec.Decode", "_ZN2nn5codec33DecodeOpusInterleavedWithHardwareEPNS0_23HardwareOpusDecoderTypeEPmPiPsmPKvm", 1, probe_opus},
    {"swkbd.ShowKeyboard", "_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE", 1, probe_swkbd},
    {"nv.SetGraphicsAllocator", "_ZN2nv20SetGraphicsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", 0, probe_gfx_display},
    {"nv.InitializeGraphics", "_ZN2nv18InitializeGraphicsEPvm", 0, probe_gfx_display},
    {"nv.SetGraphicsDevtoolsAllocator", "_ZN2nv28SetGraphicsDevtoolsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", 0, probe_gfx_display},
    {"vi.Initialize", "_ZN2nn2vi10InitializeEv", 0, probe_gfx_display},
    {"vi.OpenDefaultDisplay", "_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", 0, probe_gfx_display},
    {"vi.CreateLayer", "_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", 0, probe_gfx_display},
    {"vi.GetNativeWindow", "_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", 0, probe_gfx_display},
    {"vi.GetDisplayVsyncEvent", "_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE", 0, probe_gfx_display},
    {"vi.QueryDisplayHdrStatus", "_ZN2nn2vi21QueryDisplayHdrStatusEPbPNS0_15HdrOutputFormatEPtPKNS0_7DisplayE", 0, probe_gfx_display},
    {"vi.QueryDisplayHdrPaperWhite", "_ZN2nn2vi25QueryDisplayHdrPaperWhiteEPtPKNS0_7DisplayE", 0, probe_gfx_display},
    {"vi.SetLayerNextHdrStandard", "_ZN2nn2vi52SetLayerNextHdrStandardContentLuminanceRangeMetadataEPNS0_5LayerEtt", 0, probe_gfx_display},
    {"vi.SetLayerNextHdrExtended", "_ZN2nn2vi52SetLayerNextHdrExtendedContentLuminanceRangeMetadataEPNS0_5LayerEtt", 0, probe_gfx_display},
    {"vi.QueryDisplayVrrSupported", "_ZN2nn2vi24QueryDisplayVrrSupportedEPbPKNS0_7DisplayE", 0, probe_gfx_display},
    {"vi.SetDisplayVrrCapability", "_ZN2nn2vi23SetDisplayVrrCapabilityEPNS0_7DisplayEb", 0, probe_gfx_display},
    {"vi.SetLayerExtendedSwapInterval", "_ZN2nn2vi28SetLayerExtendedSwapIntervalEPNS0_5LayerEii", 0, probe_gfx_display},
    {"vi.ClearLayerExtendedSwapInterval", "_ZN2nn2vi30ClearLayerExtendedSwapIntervalEPNS0_5LayerE", 0, probe_gfx_display},
    {"nvnBootstrapLoader", "nvnBootstrapLoader", 1, probe_gfx_display},
    {"nimg.SetDefaults", "_Z32nvnNativeImageBuilderSetDefaultsP21NVNnativeImageBuilder", 0, probe_native_images},
    {"nimg.SetDevice", "_Z30nvnNativeImageBuilderSetDeviceP21NVNnativeImageBuilderP9NVNdevice", 0, probe_native_images},
    {"nimg.SetFormat", "_Z30nvnNativeImageBuilderSetFormatP21NVNnativeImageBuilder9NVNformat", 0, probe_native_images},
    {"nimg.SetMemoryPermission", "_Z40nvnNativeImageBuilderSetMemoryPermissionP21NVNnativeImageBuilder30NVNnativeImageMemoryPermission", 0, probe_native_images},
    {"nimg.SetNativeImageHandle", "_Z41nvnNativeImageBuilderSetNativeImageHandleP21NVNnativeImageBuilderN2nn2gs17NativeImageHandleE", 0, probe_native_images},
    {"nimg.Initialize", "_Z24nvnNativeImageInitializeP14NVNnativeImagePK21NVNnativeImageBuilder", 0, probe_native_images},
    {"nimg.Finalize", "_Z22nvnNativeImageFinalizeP14NVNnativeImage", 0, probe_native_images},
    {"nimg.TextureInitialize", "_Z35nvnTextureInitializeFromNativeImageP10NVNtextureP14NVNnativeImage", 0, probe_native_images},
    {"account::EnsureNetworkServiceAccountAvailable", "_ZN2nn7account36EnsureNetworkServiceAccountAvailableERKNS0_10UserHandleE", 0, probe_account_qelt},
    {"account::EnsureNetworkServiceAccountIdTokenCacheAsync", "_ZN2nn7account44EnsureNetworkServiceAccountIdTokenCacheAsyncEPNS0_12AsyncContextERKNS0_10UserHandleE", 0, probe_account_qelt},
    {"account::GetNetworkServiceAccountId", "_ZN2nn7account26GetNetworkServiceAccountIdEPNS0_23NetworkServiceAccountIdERKNS0_10UserHandleE", 0, probe_account_qelt},
    {"account::IsNetworkServiceAccountAvailable", "_ZN2nn7account32IsNetworkServiceAccountAvailableEPbRKNS0_10UserHandleE", 0, probe_account_qelt},
    {"account::ListAllUsers", "_ZN2nn7account12ListAllUsersEPiPNS0_3UidEi", 0, probe_account_qelt},
    {"account::LoadNetworkServiceAccountIdTokenCache", "_ZN2nn7account37LoadNetworkServiceAccountIdTokenCacheEPmPcmRKNS0_10UserHandleE", 0, probe_account_qelt},
    {"account::OpenUser", "_ZN2nn7account8OpenUserEPNS0_10UserHandleERKNS0_3UidE", 0, probe_account_qelt},
    {"codec::AcquireVp9DecoderOutputBuffer", "_ZN2nn5codec29AcquireVp9DecoderOutputBufferEPjPNS_2gs16NativeSyncHandleEPNS0_14Vp9DecoderTypeE", 0, probe_codec},
    {"codec::CalculateDecoderImagePoolBuffer", "_ZN2nn5codec31CalculateDecoderImagePoolBufferEPmS1_RKNS0_27VideoDecoderImagePreferenceEj", 0, probe_codec},
    {"codec::CalculateVp9DecoderWorkBuffer", "_ZN2nn5codec29CalculateVp9DecoderWorkBufferEPmS1_NS0_9CodecModeEtt", 0, probe_codec},
    {"codec::FinalizeDecoderImagePool", "_ZN2nn5codec24FinalizeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeE", 0, probe_codec},
    {"codec::FinalizeVp9Decoder", "_ZN2nn5codec18FinalizeVp9DecoderEPNS0_14Vp9DecoderTypeE", 0, probe_codec},
    {"codec::FlushVp9Decoder", "_ZN2nn5codec15FlushVp9DecoderEPNS0_14Vp9DecoderTypeE", 0, probe_codec},
    {"codec::GetDecoderImagePoolNativeImageHandle", "_ZN2nn5codec36GetDecoderImagePoolNativeImageHandleEPKNS0_25VideoDecoderImagePoolTypeEj", 0, probe_codec},
    {"codec::GetVp9DecoderOutputBufferProperties", "_ZN2nn5codec35GetVp9DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS0_10ColorSpaceEPNS_8TimeSpanEPbPNS0_14Vp9DecoderTypeEj", 0, probe_codec},
    {"codec::GetVp9DecoderSubmissionReadyEvent", "_ZN2nn5codec33GetVp9DecoderSubmissionReadyEventEPPNS_2os15SystemEventTypeEPNS0_14Vp9DecoderTypeE", 0, probe_codec},
    {"codec::InitializeAv1Decoder", "_ZN2nn5codec20InitializeAv1DecoderEPNS0_14Av1DecoderTypeENS0_9CodecModeEittj", 0, probe_codec},
    {"codec::InitializeAv1Decoder(work)", "_ZN2nn5codec20InitializeAv1DecoderEPNS0_14Av1DecoderTypeEPvmNS0_9CodecModeEttjjj", 0, probe_codec},
    {"codec::InitializeDecoderImagePool", "_ZN2nn5codec26InitializeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeEPvmRKNS0_27VideoDecoderImagePreferenceEjNS0_9CodecModeE", 0, probe_codec},
    {"codec::InitializeH264Decoder", "_ZN2nn5codec21InitializeH264DecoderEPNS0_15H264DecoderTypeENS0_9CodecModeEittj", 0, probe_codec},
    {"codec::InitializeH264Decoder(work)", "_ZN2nn5codec21InitializeH264DecoderEPNS0_15H264DecoderTypeEPvmNS0_9CodecModeEttjjj", 0, probe_codec},
    {"codec::InitializeVp8Decoder", "_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeENS0_9CodecModeEittj", 0, probe_codec},
    {"codec::InitializeVp8Decoder(work)", "_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeEPvmNS0_9CodecModeEttjjj", 0, probe_codec},
    {"codec::InitializeVp9Decoder", "_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeENS0_9CodecModeEittj", 0, probe_codec},
    {"codec::InitializeVp9Decoder(work)", "_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEPvmNS0_9CodecModeEttjjj", 0, probe_codec},
    {"codec::MakeDecodeImagePreference", "_ZN2nn5codec25MakeDecodeImagePreferenceEttNS0_24VideoDecoderOutputFormatENS0_9CodecModeE", 0, probe_codec},
    {"codec::ReadDecoderOutputImageNv12", "_ZN2nn5codec26ReadDecoderOutputImageNv12EPKNS0_25VideoDecoderImagePoolTypeEjttttPvmmS4_mm", 0, probe_codec},
    {"codec::RegisterVp9DecoderBuffer", "_ZN2nn5codec24RegisterVp9DecoderBufferEPNS0_14Vp9DecoderTypeEjPNS0_25VideoDecoderImagePoolTypeEj", 0, probe_codec},
    {"codec::ReleaseVp9DecoderOutputBuffer", "_ZN2nn5codec29ReleaseVp9DecoderOutputBufferEPNS0_14Vp9DecoderTypeEjNS_2gs16NativeSyncHandleE", 0, probe_codec},
    {"codec::sdk::MakeDecodeImagePreferenceForCompat", "_ZN2nn5codec3sdk34MakeDecodeImagePreferenceForCompatEttNS0_24VideoDecoderOutputFormatENS0_9CodecModeE", 0, probe_codec},
    {"codec::StartVp9Decoder", "_ZN2nn5codec15StartVp9DecoderEPNS0_14Vp9DecoderTypeE", 0, probe_codec},
    {"codec::StopVp9Decoder", "_ZN2nn5codec14StopVp9DecoderEPNS0_14Vp9DecoderTypeE", 0, probe_codec},
    {"codec::SubmitVp9DecoderInputBuffer", "_ZN2nn5codec27SubmitVp9DecoderInputBufferEPmPNS0_14Vp9DecoderTypeEPKvmNS_8TimeSpanEb", 0, probe_codec},
    {"codec::video::Finalize", "_ZN2nn5codec5video8FinalizeEv", 0, probe_codec},
    {"codec::video::Initialize", "_ZN2nn5codec5video10InitializeEv", 0, probe_codec},
    {"friends::AddPlayHistory", "_ZN2nn7friends14AddPlayHistoryERKNS_7account3UidERKNS0_26PlayHistoryRegistrationKeyEPKcS9_", 0, probe_offline},
    {"friends::CheckFriendListAvailability", "_ZN2nn7friends27CheckFriendListAvailabilityEPbRKNS_7account3UidE", 0, probe_offline},
    {"friends::EnsureFriendListAvailable", "_ZN2nn7friends25EnsureFriendListAvailableEPNS0_12AsyncContextERKNS_7account3UidE", 0, probe_offline},
    {"friends::GetFriendList", "_ZN2nn7friends13GetFriendListEPiPNS0_8FriendIdERKNS_7account3UidEiiRKNS0_12FriendFilterE", 0, probe_offline},
    {"friends::GetPlayHistoryRegistrationKey", "_ZN2nn7friends29GetPlayHistoryRegistrationKeyEPNS0_26PlayHistoryRegistrationKeyERKNS_7account3UidEb", 0, probe_offline},
    {"friends::Initialize", "_ZN2nn7friends10InitializeEv", 0, probe_offline},
    {"friends::SetAllocator", "_ZN2nn7friends12SetAllocatorEPFPvmEPFvS1_mE", 0, probe_offline},
    {"hid::GetTouchScreenStates", "_ZN2nn3hid20GetTouchScreenStatesILm16EEEiPNS0_16TouchScreenStateIXT_EEEi", 0, probe_system_qelt},
    {"hid::InitializeTouchScreen", "_ZN2nn3hid21InitializeTouchScreenEv", 0, probe_system_qelt},
    {"ldn::AddAcceptFilterEntry", "_ZN2nn3ldn20AddAcceptFilterEntryENS0_10MacAddressE", 0, probe_offline},
    {"ldn::AttachStateChangeEvent", "_ZN2nn3ldn22AttachStateChangeEventEPNS_2os15SystemEventTypeE", 0, probe_offline},
    {"ldn::CloseAccessPoint", "_ZN2nn3ldn16CloseAccessPointEv", 0, probe_offline},
    {"ldn::CloseStation", "_ZN2nn3ldn12CloseStationEv", 0, probe_offline},
    {"ldn::Connect", "_ZN2nn3ldn7ConnectERKNS0_11NetworkInfoERKNS0_14SecurityConfigERKNS0_10UserConfigEii", 0, probe_offline},
    {"ldn::ConnectPrivate", "_ZN2nn3ldn14ConnectPrivateERKNS0_13NetworkConfigERKNS0_14SecurityConfigERKNS0_17SecurityParameterERKNS0_10UserConfigEii", 0, probe_offline},
    {"ldn::CreateNetwork", "_ZN2nn3ldn13CreateNetworkERKNS0_13NetworkConfigERKNS0_14SecurityConfigERKNS0_10UserConfigE", 0, probe_offline},
    {"ldn::CreateNetworkPrivate", "_ZN2nn3ldn20CreateNetworkPrivateERKNS0_13NetworkConfigERKNS0_14SecurityConfigERKNS0_17SecurityParameterERKNS0_10UserConfigEiPKNS0_11Ipv4AddressE", 0, probe_offline},
    {"ldn::DestroyNetwork", "_ZN2nn3ldn14DestroyNetworkEv", 0, probe_offline},
    {"ldn::Disconnect", "_ZN2nn3ldn10DisconnectEv", 0, probe_offline},
    {"ldn::Finalize", "_ZN2nn3ldn8FinalizeEv", 0, probe_offline},
    {"ldn::GetDisconnectReason", "_ZN2nn3ldn19GetDisconnectReasonEv", 0, probe_offline},
    {"ldn::GetIpv4Address", "_ZN2nn3ldn14GetIpv4AddressEPNS0_11Ipv4AddressEPNS0_10SubnetMaskE", 0, probe_offline},
    {"ldn::GetNetworkInfo", "_ZN2nn3ldn14GetNetworkInfoEPNS0_11NetworkInfoE", 0, probe_offline},
    {"ldn::GetSecurityParameter", "_ZN2nn3ldn20GetSecurityParameterEPNS0_17SecurityParameterE", 0, probe_offline},
    {"ldn::GetState", "_ZN2nn3ldn8GetStateEv", 0, probe_offline},
    {"ldn::Initialize", "_ZN2nn3ldn10InitializeEv", 0, probe_offline},
    {"ldn::OpenAccessPoint", "_ZN2nn3ldn15OpenAccessPointEv", 0, probe_offline},
    {"ldn::OpenStation", "_ZN2nn3ldn11OpenStationEv", 0, probe_offline},
    {"ldn::Reject", "_ZN2nn3ldn6RejectENS0_11Ipv4AddressE", 0, probe_offline},
    {"ldn::Scan", "_ZN2nn3ldn4ScanEPNS0_11NetworkInfoEPiiRKNS0_10ScanFilterEi", 0, probe_offline},
    {"ldn::ScanPrivate", "_ZN2nn3ldn11ScanPrivateEPNS0_11NetworkInfoEPiiRKNS0_10ScanFilterEi", 0, probe_offline},
    {"ldn::SetAdvertiseData", "_ZN2nn3ldn16SetAdvertiseDataEPKvm", 0, probe_offline},
    {"ldn::SetStationAcceptPolicy", "_ZN2nn3ldn22SetStationAcceptPolicyENS0_12AcceptPolicyE", 0, probe_offline},
    {"nifm::CancelNetworkRequest", "_ZN2nn4nifm20CancelNetworkRequestEv", 0, probe_offline},
    {"nifm::GetCurrentIpConfigInfo", "_ZN2nn4nifm22GetCurrentIpConfigInfoEP7in_addrS2_S2_S2_S2_", 0, probe_offline},
    {"nifm::GetCurrentProxySetting", "_ZN2nn4nifm22GetCurrentProxySettingEPNS0_12ProxySettingE", 0, probe_offline},
    {"nifm::HandleNetworkRequestErrorResult", "_ZN2nn4nifm31HandleNetworkRequestErrorResultEv", 0, probe_offline},
    {"nifm::Initialize", "_ZN2nn4nifm10InitializeEv", 0, probe_offline},
    {"nifm::IsNetworkAvailable", "_ZN2nn4nifm18IsNetworkAvailableEv", 0, probe_offline},
    {"nifm::SetLocalNetworkMode", "_ZN2nn4nifm19SetLocalNetworkModeEb", 0, probe_offline},
    {"nifm::SubmitNetworkRequestAndWait", "_ZN2nn4nifm27SubmitNetworkRequestAndWaitEv", 0, probe_offline},
    {"nsd::GetEnvironmentIdentifier", "_ZN2nn3nsd24GetEnvironmentIdentifierEPNS0_21EnvironmentIdentifierE", 0, probe_offline},
    {"nsd::ResolveEx", "_ZN2nn3nsd9ResolveExEPNS0_4FqdnERKS1_", 0, probe_offline},
    {"nv::InitCheck", "_ZN2nv9InitCheckEv", 0, probe_system_qelt},
    {"oe::EnterExitRequestHandlingSection", "_ZN2nn2oe31EnterExitRequestHandlingSectionEv", 0, probe_system_qelt},
    {"oe::GetCurrentGraphicsScale", "_ZN2nn2oe23GetCurrentGraphicsScaleEv", 0, probe_system_qelt},
    {"oe::GetDisplayVersion", "_ZN2nn2oe17GetDisplayVersionEPNS0_14DisplayVersionE", 0, probe_system_qelt},
    {"oe::LeaveExitRequestHandlingSection", "_ZN2nn2oe31LeaveExitRequestHandlingSectionEv", 0, probe_system_qelt},
    {"oe::SendServerMaintenanceOverlayNotification", "_ZN2nn2oe40SendServerMaintenanceOverlayNotificationENS_4time9PosixTimeES2_", 0, probe_system_qelt},
    {"oe::SetGraphicsScaleChangedNotificationEnabled", "_ZN2nn2oe42SetGraphicsScaleChangedNotificationEnabledEb", 0, probe_system_qelt},
    {"syncpt::sdk::CancelSyncPointEvent", "_ZN2nn6syncpt3sdk20CancelSyncPointEventEPNS0_18SyncPointEventTypeE", 0, probe_codec},
    {"syncpt::sdk::CreateSyncPointEvent", "_ZN2nn6syncpt3sdk20CreateSyncPointEventEPNS0_18SyncPointEventTypeE", 0, probe_codec},
    {"syncpt::sdk::DestroySyncPointEvent", "_ZN2nn6syncpt3sdk21DestroySyncPointEventEPNS0_18SyncPointEventTypeE", 0, probe_codec},
    {"syncpt::sdk::InitializeMultiWaitHolder", "_ZN2nn6syncpt3sdk25InitializeMultiWaitHolderEPNS_2os19MultiWaitHolderTypeEPNS0_18SyncPointEventTypeE", 0, probe_codec},
    {"syncpt::sdk::RequestSyncPointEvent", "_ZN2nn6syncpt3sdk21RequestSyncPointEventEPNS0_18SyncPointEventTypeERKNS0_15SyncPointHandleE", 0, probe_codec},
    {"syncpt::sdk::TryWaitSyncPoint", "_ZN2nn6syncpt3sdk16TryWaitSyncPointERKNS0_15SyncPointHandleE", 0, probe_codec},
    {"syncpt::sdk::TryWaitSyncPointEvent", "_ZN2nn6syncpt3sdk21TryWaitSyncPointEventEPKNS0_18SyncPointEventTypeE", 0, probe_codec},
    {"socket::Bind", "_ZN2nn6socket4BindEiPKNS0_8SockAddrEj", 0, probe_offline},
    {"socket::Bind(sockaddr)", "_ZN2nn6socket4BindEiPK8sockaddrj", 0, probe_offline},
    {"socket::Close", "_ZN2nn6socket5CloseEi", 0, probe_offline},
    {"socket::EventFd", "_ZN2nn6socket7EventFdEmNS0_12EventFdFlagsE", 0, probe_offline},
    {"socket::EventFdRead", "_ZN2nn6socket11EventFdReadEiPm", 0, probe_offline},
    {"socket::EventFdWrite", "_ZN2nn6socket12EventFdWriteEim", 0, probe_offline},
    {"socket::Finalize", "_ZN2nn6socket8FinalizeEv", 0, probe_offline},
    {"socket::FreeAddrInfo", "_ZN2nn6socket12FreeAddrInfoEPNS0_8AddrInfoE", 0, probe_offline},
    {"socket::FreeAddrInfo(addrinfo)", "_ZN2nn6socket12FreeAddrInfoEP8addrinfo", 0, probe_offline},
    {"socket::GetAddrInfo", "_ZN2nn6socket11GetAddrInfoEPKcS2_PKNS0_8AddrInfoEPPS3_", 0, probe_offline},
    {"socket::GetAddrInfo(addrinfo)", "_ZN2nn6socket11GetAddrInfoEPKcS2_PK8addrinfoPPS3_", 0, probe_offline},
    {"socket::GetLastErrno", "_ZN2nn6socket12GetLastErrnoEv", 0, probe_offline},
    {"socket::GetLastError", "_ZN2nn6socket12GetLastErrorEv", 0, probe_offline},
    {"socket::IsInitialized", "_ZN2nn6socket13IsInitializedEv", 0, probe_offline},
    {"socket::Poll", "_ZN2nn6socket4PollEPNS0_6PollFdEmi", 0, probe_offline},
    {"socket::RecvFrom", "_ZN2nn6socket8RecvFromEiPvmNS0_7MsgFlagEPNS0_8SockAddrEPj", 0, probe_offline},
    {"socket::RecvFrom(sockaddr)", "_ZN2nn6socket8RecvFromEiPvmiP8sockaddrPj", 0, probe_offline},
    {"socket::SendTo", "_ZN2nn6socket6SendToEiPKvmNS0_7MsgFlagEPKNS0_8SockAddrEj", 0, probe_offline},
    {"socket::SendTo(sockaddr)", "_ZN2nn6socket6SendToEiPKvmiPK8sockaddrj", 0, probe_offline},
    {"socket::SetAllocator", "_ZN2nn6socket12SetAllocatorEPNS_14MemoryResourceE", 0, probe_offline},
    {"socket::SetSockOpt", "_ZN2nn6socket10SetSockOptEiNS0_5LevelENS0_6OptionEPKvj", 0, probe_offline},
    {"socket::Shutdown", "_ZN2nn6socket8ShutdownEiNS0_14ShutdownMethodE", 0, probe_offline},
    {"socket::Socket", "_ZN2nn6socket6SocketENS0_6FamilyENS0_4TypeENS0_8ProtocolE", 0, probe_offline},
    {"socket::Socket(int)", "_ZN2nn6socket6SocketEiii", 0, probe_offline},
    {"socket::internal::Initialize", "_ZN2nn6socket8internal10InitializeEi", 0, probe_offline},
    {"time::AsyncEnsureNetworkClockAvailabilityTask::GetResult", "_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask9GetResultEv", 0, probe_system_qelt},
    {"time::AsyncEnsureNetworkClockAvailabilityTask::StartTask", "_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask9StartTaskEv", 0, probe_system_qelt},
    {"time::GetDeviceLocationName", "_ZN2nn4time21GetDeviceLocationNameEPNS0_12LocationNameE", 0, probe_system_qelt},
    {"time::LoadTimeZoneRule", "_ZN2nn4time16LoadTimeZoneRuleEPNS0_12TimeZoneRuleERKNS0_12LocationNameE", 0, probe_system_qelt},
    {"time::StandardNetworkSystemClock::IsAccuracySufficient", "_ZN2nn4time26StandardNetworkSystemClock20IsAccuracySufficientEv", 0, probe_system_qelt},
};
constexpr int kRows = (int)(sizeof ovs / sizeof ovs[0]);
// Adding or dropping a row fails the build until this number is changed too, so a row cannot
// disappear from the self-test unnoticed.
static_assert(kRows == 232, "the case table has 232 rows");

// One child run that has to end in a fatal stop: how to start it, which row it proves and what its
// output must contain.
struct Fatal {
    // Passed to the child as its mode, and so it must be a name that child_main handles.
    const char* child;
    // The row that gets the credit. If that row's section is absent, the child is not started at
    // all.
    const char* key;
    // Searched for with strstr, so the beginning of the message is enough; the native-image entry
    // stops in the middle of its sentence.
    const char* fatal;
    // Null, or one NAME=value setting that holds for this child alone. It is split at the first
    // '=', and the name has to fit the 64-byte buffer in child_fatal.
    const char* env;
};

// The codec:: entries repeat the key as the child name because child_main uses such a mode
// directly as the key. The other entries have short names, each with its own branch there; a new
// short name needs a new branch, or the child stops with the unknown-case message.
const Fatal fatals[] = {
    {"opus", "codec.Decode", "FATAL: nn::codec::DecodeOpusInterleavedWithHardware", nullptr},
    {"font-address", "pl.GetSharedFontAddress", "FATAL: nn::pl::GetSharedFontAddress(0)",
     "QELT_SHARED_FONTS=:probe-services:no-such-dir"},
    {"font-size", "pl.GetSharedFontSize", "FATAL: nn::pl::GetSharedFontSize(0)",
     "QELT_SHARED_FONTS=:probe-services:no-such-dir"},
    {"codec::InitializeH264Decoder", "codec::InitializeH264Decoder",
     "FATAL: codec: H.264, AV1 or VP8 video decoder: only VP9 is served", nullptr},
    {"codec::InitializeH264Decoder(work)", "codec::InitializeH264Decoder(work)",
     "FATAL: codec: H.264, AV1 or VP8 video decoder: only VP9 is served", nullptr},
    {"codec::InitializeAv1Decoder", "codec::InitializeAv1Decoder",
     "FATAL: codec: H.264, AV1 or VP8 video decoder: only VP9 is served", nullptr},
    {"codec::InitializeAv1Decoder(work)", "codec::InitializeAv1Decoder(work)",
     "FATAL: codec: H.264, AV1 or VP8 video decoder: only VP9 is served", nullptr},
    {"codec::InitializeVp8Decoder", "codec::InitializeVp8Decoder",
     "FATAL: codec: H.264, AV1 or VP8 video decoder: only VP9 is served", nullptr},
    {"codec::InitializeVp8Decoder(work)", "codec::InitializeVp8Decoder(work)",
     "FATAL: codec: H.264, AV1 or VP8 video decoder: only VP9 is served", nullptr},
    {"native-image", "nimg.TextureInitialize",
     "FATAL: nvn2: TextureInitializeFromNativeImage with an uninitialized", nullptr},
};
constexpr int kFatals = (int)(sizeof fatals / sizeof fatals[0]);

// Symbols that are observed rather than overridden. binding_checks wants each of them registered
// as an observer and also found among the linked names, and it compares the matches with a literal
// 6, so the list and that number change together.
const char* const kObservers[6] = {
    "_ZN2nn2os21AllocateAddressRegionEPmm", "_ZN2nn2os19AllocateMemoryPagesEmm", "nnosInitialize",
    "nninitInitializeSdkModule", "nninitStartup", "nnMain",
};

// Shared by all checks of one process. A child has its own pair starting at zero, and a nonzero
// failures count reaches the parent only as the child's exit code.
int checks, failures;
// The guest CPU that the call functions work on. It is null until probe_main or child_main stores
// it, so no section call may be made before then.
Cpu* gc;
// Carries the mode across kern_run_on_guest_main, whose callback receives nothing but the Cpu
// pointer.
const char* child_mode;
// One output buffer reused by every child run. A pointer into it is good only until the next
// run_child clears it, so the children run one after another.
struct {
    char out[16384];
} probe_children;

bool present(const Ov& o) { return o.section != nullptr; }

// Gives the denominator for the bound and called totals; rows of absent sections are left out, so
// a smaller build can still report full coverage.
int present_rows()
{
    int n = 0;
    for (const Ov& o : ovs)
        n += present(o);
    return n;
}

// Finds a row even if its section is absent, which is enough for crediting. An unknown key ends
// the run: there is no return after the loop, so this depends on rt_fatal not coming back.
Ov* row(const char* key)
{
    for (Ov& o : ovs)
        if (strcmp(o.key, key) == 0)
            return &o;
    rt_fatal("probe-services: no case %s", key);
}

// The stricter lookup for real calls. It turns down a row whose section is absent, and one whose
// address is still zero because bind_addresses has not run, since calling through address 0 would
// be meaningless.
Ov* live_row(const char* key)
{
    Ov* o = row(key);
    if (!present(o[0]) || !o->addr)
        rt_fatal("probe-services: case %s is not bound in this build (its section is absent)", key);
    return o;
}

// Unlike row, this answers false for an unknown key instead of stopping, so the child checks can
// use it to decide quietly whether to start a child.
bool key_present(const char* key)
{
    for (const Ov& o : ovs)
        if (strcmp(o.key, key) == 0)
            return present(o);
    return false;
}

// A row of a section not in this build probes nothing: a game that imports
// its override shows it as linked but not probed.
bool probed(const char* name)
{
    for (const Ov& o : ovs)
        if (present(o) && strcmp(o.name, name) == 0)
            return true;
    return false;
}

// Names whose overrides the kernel and file-system self-tests prove.
bool left_to_others(const char* name)
{
    // Whole symbols, compared exactly; the nn::fs functions are recognised by prefix below
    // instead.
    static const char* const kOthers[] = {
        "memcpy",
        "_ZN2nn5audio26CreateAudioRendererManagerEb",
        "_ZN2nn2os15InitializeFiberEPNS0_9FiberTypeEPFS2_PvES3_S3_mi",
        "_ZN2nn2os13FinalizeFiberEPNS0_9FiberTypeE",
        "_ZN2nn2os13SwitchToFiberEPNS0_9FiberTypeE",
    };
    // The nine characters are the complete mangled prefix of nn::fs, so every symbol that starts
    // with it matches, including those of classes nested in that namespace.
    if (strncmp(name, "_ZN2nn2fs", 9) == 0)
        return true;
    for (const char* o : kOthers)
        if (strcmp(o, name) == 0)
            return true;
    return false;
}

// Calls an override with eight integer arguments and tests the AArch64 calling convention on the
// way. It plants known values in x8 to x29, makes the call, checks that x19 to x29 and sp came
// back unchanged, and then puts the caller's own values back. The result is x0 in full; a caller
// that expects a narrower type has to cut it down.
u64 call8(Ov* o, const uint64_t a[8])
{
    Cpu* c = gc;
    // x8 to x29 are 29 - 8 + 1 = 22 registers, and register r is stored at index r - 8, so x29
    // lands in the last slot, 21.
    u64 keep[22];
    for (int r = 8; r <= 29; r++)
        keep[r - 8] = c->x[r];
    // Scratch registers get conspicuous junk, x8 = 0xdead0008 up to x18 = 0xdead0012, so an
    // override that wrongly takes input from one of them does not find a plausible leftover. An
    // override that really needs x8, for a result returned through memory, must go through
    // ovp_call_full.
    for (int r = 8; r <= 18; r++)
        c->x[r] = 0xdead0000ull + (u64)r;
    // Each callee-saved register gets a value of its own, x19 = 0x1913 up to x29 = 0x191d, so two
    // registers swapped by the callee are noticed as well as one overwritten.
    for (int r = 19; r <= 29; r++)
        c->x[r] = 0x1900ull + (u64)r;
    u64 sp = c->sp;
    u64 x0 = rt_call_array(c, o->addr, 8, a, 8);
    bool kept = c->sp == sp;
    // This has to be tested before the restore loop below, which would hide any loss.
    for (int r = 19; r <= 29; r++)
        kept = kept && c->x[r] == 0x1900ull + (u64)r;
    // A loss is recorded as a failed check and the run goes on; in a child it turns into exit code
    // 1.
    ovp_check(kept, "%s lost a callee-saved register or sp", o->key);
    // Restored whether or not the check passed, so that one override that spoils registers does
    // not upset the guest code that runs this section or the calls after it.
    for (int r = 8; r <= 29; r++)
        c->x[r] = keep[r - 8];
    c->sp = sp;
    o->calls++;
    return x0;
}

// The host function of every present row at the slot the loader gave it.
void bind_addresses()
{
    for (Ov& o : ovs) {
        if (!present(o))
            continue;
        // A row whose symbol has no host function cannot be probed at all, so this ends the run
        // instead of counting as one failed check. A typing error in the table shows up here.
        GuestFn fn = hostfn_override(o.name);
        if (!fn)
            rt_fatal("probe-services: no HOST_OVERRIDE for %s", o.name);
        o.addr = hostfn_register(o.name, fn);
    }
}

}  // namespace

// ---- the call functions of every section ----------------------------------------------

uint64_t ovp_call(const char* key, const uint64_t a[8]) { return call8(live_row(key), a); }

// For signatures that call8 cannot serve: those that return a structure through x8 and those with
// more than eight integer arguments. It restores only sp and x8 and does not test the callee-saved
// registers, so prefer ovp_call where that one is enough.
uint64_t ovp_call_full(const char* key, const uint64_t a[8], uint64_t x8, const uint64_t* stack, int nstack)
{
    Ov* o = live_row(key);
    Cpu* c = gc;
    u64 sp = c->sp, x8_was = c->x[8];
    // A zero or negative count means no stack arguments, and then the stack pointer may be null
    // because nothing is copied.
    u64 bytes = 8ull * (u64)(nstack > 0 ? nstack : 0);
    // AArch64 wants sp aligned to 16 at a call, so the block is moved down to the next boundary.
    // With three words and sp at 0x1000, 0x1000 - 24 = 0xfe8 is rounded down to 0xfe0, and the
    // words occupy 0xfe0 to 0xff7.
    u64 area = (sp - bytes) & ~15ull;
    if (bytes) {
        // The guest address is used directly as a host pointer. The first word goes to the lowest
        // address, where the callee looks for its ninth integer argument.
        memcpy((void*)(uintptr_t)area, stack, bytes);
        mem_mark(area, bytes);
    }
    // Lowered only after the arguments are in place, so that the callee finds them starting
    // exactly at sp.
    c->sp = area;
    c->x[8] = x8;
    u64 x0 = rt_call_array(c, o->addr, 8, a, 8);
    // The original sp is put back rather than adding the size again, since the rounding may have
    // moved it by more than that.
    c->sp = sp;
    c->x[8] = x8_was;
    o->calls++;
    return x0;
}

// Records one check and carries on, so a single run can report many failures. The format text
// describes the failure and takes printf arguments; the two counters it updates decide the
// verdict.
void ovp_check(int ok, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    probe_check(&checks, &failures, ok != 0, fmt, ap);
    va_end(ap);
}

// Lets a section reach the guest registers that the call functions use; it gives null before the
// guest main has started.
Cpu* ovp_cpu(void) { return gc; }

// The result needs no null test, because a failed allocation ends the run here. Nothing in this
// file gives the block back, so it is meant for small buffers that may last as long as the
// process.
void* ovp_alloc(uint64_t n)
{
    void* p = mem_kernel_alloc((size_t)n, 16);
    if (!p)
        rt_fatal("probe-services: no guest memory for %llu bytes", (unsigned long long)n);
    return p;
}

// Marks a row as exercised when the call happened in a child process, whose own counter is lost
// when it exits. It uses row, not live_row, because the address in this process does not matter.
void ovp_credit(const char* key) { row(key)->calls++; }

// ---- the guest-side sections --------------------------------------------------------------

namespace {

// A section that is not in this build is a null pointer, which is skipped here just as present
// leaves out its rows.
void run(void (*section)(void))
{
    if (section)
        section();
}

// Runs on the guest main thread. The menu, hack gate and probe_fonts sections own no rows of the
// case table, so they add checks but do not count towards the called total.
void probe_main(Cpu* c)
{
    // Has to come first, since every section reaches the CPU through the call functions.
    gc = c;
    run(probe_oe);
    run(probe_messages);
    run(probe_applet);
    run(probe_account);
    run(probe_time);
    run(probe_font_state);
    run(probe_input);
    run(probe_opus);
    run(probe_gfx_display);
    run(probe_native_images);
    run(probe_swkbd);
    run(probe_menu_text);
    run(probe_menu_gate);
    run(probe_hack_gate);
    run(probe_fonts);
    // Called directly and not through run, so it must be linked into every build. The table also
    // names probe_account_qelt, probe_codec, probe_offline and probe_system_qelt, which are not
    // started in the list above, yet their present rows need a call before the verdict.
    probe_qelt_services();
}

// ---- child runs ------------------------------------------------------------------------------

void child_main(Cpu* c)
{
    gc = c;
    const char* m = child_mode;
    // Starts as all zeros, so unset arguments are 0. The two font cases depend on it: they ask for
    // font type 0, and the expected messages end in "(0)".
    uint64_t a[8] = {};
    if (strcmp(m, "uid") == 0) {
        // The handle is filled by TryOpenPreselectedUser and then read by GetUserId, so the two
        // calls must share this block and keep this order.
        u64* handle = (u64*)ovp_alloc(32);
        u64* id = (u64*)ovp_alloc(16);
        ovp_call("account.Initialize", a);
        a[0] = (u64)(uintptr_t)handle;
        // Only the low byte of x0 counts for a bool result in the AArch64 convention; the bits
        // above it may hold anything.
        unsigned open = (unsigned)(u8)ovp_call("account.TryOpenPreselectedUser", a);
        a[0] = (u64)(uintptr_t)id;
        a[1] = (u64)(uintptr_t)handle;
        u32 r = (u32)ovp_call("account.GetUserId", a);
        // The high word goes first and both are padded to 16 digits. The parent splits the 32
        // digits by width, so without the padding a word with leading zeros would shift the split.
        printf("child uid %016llx%016llx (open %u, result %#x)\n", (unsigned long long)id[1],
               (unsigned long long)id[0], open, r);
        return;
    }
    if (strcmp(m, "nvn") == 0) {
        // A host string literal can serve as a guest argument because guest addresses are used as
        // host pointers.
        a[0] = (u64)(uintptr_t) "nvnDeviceGetProcAddress";
        u64 known = ovp_call("nvnBootstrapLoader", a);
        a[0] = (u64)(uintptr_t) "nvnNoSuchProc";
        u64 unknown = ovp_call("nvnBootstrapLoader", a);
        // The expected address is looked up in this same process and printed beside the result,
        // since function addresses need not agree between two processes. The wording has to match
        // the sscanf format in child_nvn.
        printf("child nvn: known %#llx expected %#llx unknown %#llx\n", (unsigned long long)known,
               (unsigned long long)nvn_proc_address("nvnDeviceGetProcAddress"), (unsigned long long)unknown);
        return;
    }
    u64 b = (u64)(uintptr_t)ovp_alloc(4096);   // a fresh zeroed block for the fatal cases
    const char* key = nullptr;
    if (strcmp(m, "opus") == 0) {
        key = "codec.Decode";
        // The order follows the mangled signature: decoder, unsigned long pointer, int pointer,
        // sample output, its size, input, its size. Even as 256 shorts the output would end at b +
        // 576, well below the input at b + 2048. The eighth value is unused.
        uint64_t v[8] = {b, b + 8, b + 16, b + 64, 256, b + 2048, 16, 0};
        memcpy(a, v, sizeof a);
    } else if (strcmp(m, "font-address") == 0) {
        key = "pl.GetSharedFontAddress";
    } else if (strcmp(m, "font-size") == 0) {
        key = "pl.GetSharedFontSize";
    } else if (strcmp(m, "native-image") == 0) {
        key = "nimg.TextureInitialize";
        a[0] = b;
        // The image half of the block is still zero, so no initialise call has touched it; this is
        // the uninitialized image that the expected message speaks of.
        a[1] = b + 2048;
    } else if (strncmp(m, "codec::", 7) == 0) {
        // The mode is itself the row key, with "::" in it, so "codec.Decode" does not come this
        // way.
        key = m;
        // One argument set serves both overloads of each decoder, as the same message is expected
        // from all of them. It is laid out for the overload with a work buffer: decoder at b,
        // buffer at b + 256 of 256 bytes, then the mode, two sizes of 64 and the counts.
        uint64_t v[8] = {b, b + 256, 256, 256, 64, 64, 1, 0};
        memcpy(a, v, sizeof a);
    } else {
        rt_fatal("probe-services: unknown child case %s", m);
    }
    ovp_call(key, a);
    // Reached only if the override returned instead of stopping. The line is flushed by hand
    // before plat_exit so that the parent can show it, and exit code 0 makes the parent's check
    // fail because it wants 70.
    printf("child %s: the call returned\n", m);
    fflush(stdout);
    plat_exit(0);
}

// Starts this same program again with the mode in an environment variable, which sends the new
// process into child_run. Returns the child's exit code and leaves its output in
// probe_children.out.
int run_child(const char* name)
{
    // Without this, text left by the child before could satisfy the strstr searches for this one.
    memset(probe_children.out, 0, sizeof probe_children.out);
    // Pushes out the parent's own buffered lines first, so they are not held back or mixed up
    // while the child runs.
    fflush(stdout);
    int code = plat_run_self("QELT_PROBE_SERVICES_CHILD", name, probe_children.out, sizeof probe_children.out, 0);
    // Only a negative code means that the child did not start. Other codes go to the caller, since
    // for a fatal case a nonzero exit is the expected result.
    if (code < 0)
        rt_fatal("probe-services: cannot start the %s child", name);
    return code;
}

// Proves that the account UID outlives the process: a second run opens the preselected user again
// and must print the same 128 bits as probe_uid.
void child_uid()
{
    // The child calls all three overrides, and live_row would stop it if any of their sections
    // were absent, so the whole check is skipped in that case.
    if (!key_present("account.Initialize") || !key_present("account.TryOpenPreselectedUser") ||
        !key_present("account.GetUserId"))
        return;
    unsigned code = (unsigned)run_child("uid");
    const char* out = probe_children.out;
    unsigned long long hi = 0, lo = 0;
    const char* at = strstr(out, "child uid ");
    // The 10 skips the text "child uid ". Each %16llx then takes at most 16 digits, so sixteen
    // digits ending in 1 followed by sixteen ending in 2, the rest zeros, read as hi = 1 and lo =
    // 2.
    bool read = at && sscanf(at + 10, "%16llx%16llx", &hi, &lo) == 2;
    bool ok = read && code == 0 && hi == probe_uid[1] && lo == probe_uid[0];
    ovp_check(ok, "the second run's account UID differs (exit %u): %s", code, out);
    // The child's words may be wrong or unread here, so the summary line falls back to the UID of
    // this run.
    if (!ok) {
        hi = probe_uid[1];
        lo = probe_uid[0];
    }
    printf("account: UID %016llx%016llx in %s/account.uid, the same in a second run: %s\n", hi, lo,
           rt_config()->profile, ok ? "yes" : "NO");
}

// Checks the loader from outside: a known name has to give the address in the proc table, and an
// unknown one has to give zero.
void child_nvn()
{
    if (!key_present("nvnBootstrapLoader"))
        return;
    unsigned code = (unsigned)run_child("nvn");
    const char* out = probe_children.out;
    // The starting values cannot pass by accident: unknown begins at 1, so an unread field does
    // not look like the wanted zero.
    unsigned long long known = 0, expected = 0, unknown = 1;
    const char* at = strstr(out, "child nvn: ");
    int n = at ? sscanf(at, "child nvn: known %llx expected %llx unknown %llx", &known, &expected, &unknown) : 0;
    // The test for nonzero is needed besides the equality, because two lookups that both failed
    // would be equal at zero.
    bool ok = code == 0 && n == 3 && known != 0 && known == expected && unknown == 0;
    // The call was made in the child, so the row in this process would otherwise still show no
    // calls and fail the verdict.
    if (ok)
        ovp_credit("nvnBootstrapLoader");
    ovp_check(ok, "child nvn: exit %u, output: %s", code, out);
    if (ok)
        printf("nvnBootstrapLoader: nvnDeviceGetProcAddress -> %#llx (proc table %#llx), unknown name -> %#llx\n",
               known, known, 0ull);
    else
        printf("nvnBootstrapLoader: nvnDeviceGetProcAddress -> %#llx (proc table %#llx), unknown name -> %#llx\n",
               known, expected, unknown);
}

// Runs one fatal case in a process of its own, since the stop would otherwise end the whole
// self-test. The row is credited only if both the exit code and the message are as expected.
void child_fatal(const Fatal& f)
{
    if (!key_present(f.key))
        return;
    char var[64] = "";
    const char* eq = f.env ? strchr(f.env, '=') : nullptr;
    if (eq) {
        // Copies just the part before '='; for the font entries that is the 17 characters of
        // QELT_SHARED_FONTS. The value starts at eq + 1.
        snprintf(var, sizeof var, "%.*s", (int)(eq - f.env), f.env);
        // Set in this process before the start, so that the child takes it over with the rest of
        // the environment.
        plat_setenv(var, eq + 1);
    }
    unsigned code = (unsigned)run_child(f.child);
    // Emptied as soon as the child has ended, so that the setting does not carry over to the
    // children that follow.
    if (eq)
        plat_setenv(var, "");
    const char* out = probe_children.out;
    // Both halves are needed: the code alone would accept a different fatal stop, and the text
    // alone would accept a process that printed the message but ended in another way.
    bool ok = code == 70 && strstr(out, f.fatal);
    if (ok)
        ovp_credit(f.key);
    ovp_check(ok, "child %s: exit %u, output: %s", f.child, code, out);
    const char* line = strstr(out, "FATAL: ");
    // Prints just the first fatal line. strcspn ends it at a carriage return or a newline, so
    // either kind of line ending is handled.
    if (line)
        printf("fatal stub %-20s child exit %u: %.*s\n", f.key, code, (int)strcspn(line, "\r\n"), line);
    else
        printf("fatal stub %-20s child exit %u: %s\n", f.key, code, "(no FATAL line)");
}

// Runs in the parent after the guest-side sections and before the verdict, which counts the
// credits given here.
void probe_children_run()
{
    child_uid();
    child_nvn();
    for (int i = 0; i < kFatals; i++)
        child_fatal(fatals[i]);
}

// ---- binding checks --------------------------------------------------------------------------

int g_other_probes;

// Compares the table with the loaded modules in both directions: every present row must be used by
// a relocation, and every linked override must have a present row or be left to another self-test.
// It needs the modules loaded and the window still free of names added by bind_addresses.
void binding_checks()
{
    // Holds the name pointers, not copies. Being static, the RT_HOST_MAX entries take no stack.
    static const char* linked[RT_HOST_MAX];
    int nlinked = 0, bound = 0, obs_match = 0;
    for (int i = 0; i < RT_HOST_MAX; i++) {
        // Slots lie 16 bytes apart, so slot 3 is at the window start plus 48. The first slot
        // without a name ends the scan, which relies on the slots being filled from the start
        // without gaps.
        const char* nm = hostfn_name(RT_HOST_WINDOW + 16ull * (u64)i);
        if (!nm)
            break;
        linked[nlinked++] = nm;
        // The test of bound keeps a symbol that appears in two slots from being counted twice.
        for (Ov& o : ovs)
            if (present(o) && !o.bound && strcmp(o.name, nm) == 0) {
                o.bound = 1;
                bound++;
            }
        for (const char* ob : kObservers)
            obs_match += strcmp(ob, nm) == 0;
    }
    for (const Ov& o : ovs)
        if (present(o))
            ovp_check(o.bound, "override %s matches no relocation", o.name);
    // Two separate conditions: here the observer must exist in this program, and the count below
    // shows that the loaded modules really import it.
    for (const char* ob : kObservers)
        ovp_check(hostfn_observer(ob) != nullptr, "observer %s is not linked", ob);
    ovp_check(obs_match == 6, "%d of %d observers match a JUMP_SLOT", obs_match, 6);

    int other_version = 0;
    // Table 0 holds the overrides and table 1 the observers, as the closing totals print them.
    int n = hostfn_table_size(0);
    for (int i = 0; i < n; i++) {
        const char* nm = hostfn_table_name(0, i);
        bool is_probed = probed(nm), is_linked = false;
        for (int k = 0; k < nlinked && !is_linked; k++)
            is_linked = strcmp(linked[k], nm) == 0;
        // Sorts each override into one of three groups. With neither a present row nor a
        // relocation it only raises other_version. A name such as memcpy, when linked, goes to the
        // other self-tests. Anything left must have a present row, so a newly imported override
        // without one fails here.
        if (!is_probed && !is_linked) {
            other_version++;
        } else if (left_to_others(nm) || strcmp(nm, "_ZN2nn2os15GetCurrentFiberEv") == 0) {
            // Proved by the kernel and fs self-tests: no check of this one's.
            g_other_probes++;
        } else {
            // A present row that is not linked passes this test, as its missing relocation has
            // already failed in the loop over ovs.
            ovp_check(is_probed, "override %s is linked but not probed", nm);
        }
    }
    printf("bound: %d of %d overrides and %d of %d observers match relocations of the loaded modules (%d overrides "
           "of another game version)\n",
           bound, present_rows(), obs_match, 6, other_version);
}

// The whole life of a child process. It loads no modules and makes no binding checks; it needs
// only the addresses of the rows, which are registered before the seal, and then runs the one case
// on the guest main thread. The fatal cases do not get as far as the return.
int child_run(const char* mode)
{
    child_mode = mode;
    bind_addresses();
    hostfn_seal();
    kern_run_on_guest_main(child_main);
    // A check that failed in the child (a lost callee-saved register) fails the
    // parent's check of this child through the exit code.
    return failures ? 1 : 0;
}

}  // namespace

// Entry point for both roles: the parent does the full self-test, and a process started by
// run_child does a single case. Returns 0 for a pass and 1 for a failure.
int probe_services(void)
{
    const char* child = plat_env("QELT_PROBE_SERVICES_CHILD");
    // An empty value counts as unset, so only a real mode name turns the process into a child.
    if (child && *child)
        return child_run(child);

    // The load has to come first because it applies the relocations whose names binding_checks
    // reads; the rows are bound only after that scan, and the seal follows once every slot is
    // registered.
    ldr_load(rt_config()->exefs);
    binding_checks();
    bind_addresses();
    hostfn_seal();
    kern_run_on_guest_main(probe_main);
    probe_children_run();

    int called = 0, rows = present_rows();
    for (const Ov& o : ovs) {
        if (!present(o))
            continue;
        // Tested after the children have run, because rows that can only stop fatally get their
        // single count from ovp_credit. Failures found here still count in the verdict below.
        ovp_check(o.calls > 0, "override %s was not called", o.key);
        called += o.calls > 0;
    }
    int stubs = 0;
    // Counts the fatal cases that this build includes, whether or not they passed.
    for (const Fatal& f : fatals)
        stubs += key_present(f.key);
    printf("called: %d of %d overrides through rt_dispatch (%d named fatal stubs in child processes); %d other "
           "overrides belong to the kernel and fs probes\n",
           called, rows, stubs, g_other_probes);
    printf("overrides %d, observers %d\n", hostfn_table_size(0), hostfn_table_size(1));
    // Any single failed check fails the whole run, including a binding check made before the guest
    // code started.
    if (!failures) {
        printf("probe-services: passed\n");
        return 0;
    }
    printf("probe-services: FAILED (%d of %d checks)\n", failures, checks);
    return 1;
}
