// Services with no counterpart on the host: voice and video chat, secure
// connections, friend profiles, game streaming to other screens, screenshots and
// automatic volume tuning. Each call answers at once, as a present but idle
// service or as an unavailable one with that service's own result; none of
// these services keeps state.
#include <string.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "cpu/cpu.h"
#include "sdk/ov/ov.h"

namespace {

// ov_result keeps its first number in the low bits and shifts the second up by nine: 123 is 0x7B
// and 1 << 9 is 0x200, which together give 0x27B. The three values differ only in the low part, so
// a caller can tell which service turned it down.
constexpr u32 kSslUnavailable = ov_result(123, 1);         // 0x27B
constexpr u32 kFriendsUnavailable = ov_result(121, 1);     // 0x279
constexpr u32 kStreamingUnavailable = ov_result(203, 1);   // 0x2CB

// x0 carries the first argument in and the return value out, so this replaces the argument with 0.
// Depending on the call, 0 reads as success or as false. Memory behind pointer arguments stays as
// the caller left it.
void answer_0(Cpu* c) { c->x[0] = 0; }
// Serves the calls that ask how large a buffer must be, whatever dimensions or settings they pass.
// The answer is not zero, so the game can go on to allocate, and no handler here writes to such a
// buffer.
void answer_4096(Cpu* c) { c->x[0] = 4096; }
// Leaves x0 as it came in, still holding the first argument. It therefore fits only calls whose
// callers read no result; a call that returns something needs one of the other handlers.
void nothing(Cpu*) {}
// Sets the result register and nothing else. A caller has to look at the result before it reads
// anything through the pointers it passed, because those still hold their old contents.
void ssl_unavailable(Cpu* c) { c->x[0] = kSslUnavailable; }
void friends_unavailable(Cpu* c) { c->x[0] = kFriendsUnavailable; }
void streamplay_unavailable(Cpu* c) { c->x[0] = kStreamingUnavailable; }

// The room-info event: made by the game's own CreateSystemEvent (manual clear,
// not shared between processes) and never signalled.
void chat_attach_room_event(Cpu* c)
{
    // Resolved once; two first callers on different threads resolve the same address.
    static u64 resolved;
    // Pairs with the release store below, so a thread that sees a non-zero address can use it
    // without taking a lock. Zero means the symbol has not been looked up yet.
    u64 create = __atomic_load_n(&resolved, __ATOMIC_ACQUIRE);
    if (!create) {
        // The lookup goes by mangled name, so the string has to match the symbol letter for
        // letter, parameter types included.
        create = ldr_symbol("_ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb");
        if (!create)
            rt_fatal("chat: nn::os::CreateSystemEvent not found");
        __atomic_store_n(&resolved, create, __ATOMIC_RELEASE);
    }
    // The caller's event pointer goes through as the first of three arguments, followed by clear
    // mode 0 and a false flag. Whatever the game's function returns becomes the result of this
    // call.
    c->x[0] = rt_call(c, create, 3, c->x[0], 0, 0);
}

// Shared check for the handlers that read or write through the video pointer. The name in fn is
// used only in the fatal message, and the local and remote variants report under one common name.
u8* video_object(Cpu* c, const char* fn)
{
    if (!c->x[0])
        rt_fatal("nn::chat::%s: null video object", fn);
    return (u8*)(uintptr_t)c->x[0];
}

// Initialize{Local,Remote}CameraVideoStorage(video, width, height, ...): keeps the
// first two int arguments in the video object (bytes 0 and 4).
void chat_init_video_storage(Cpu* c)
{
    u8* v = video_object(c, "InitializeCameraVideoStorage");
    // Int arguments fill only the low half of a register, and the upper half is unspecified, so
    // both are cut to 32 bits. The remaining arguments, among them the caller's buffer and its
    // size, are not used.
    u32 w = (u32)c->x[1], h = (u32)c->x[2];
    // memcpy avoids assuming anything about the alignment of the guest's object. These eight bytes
    // are what chat_image_handle reads back, so both handlers must agree on the offsets.
    memcpy(v, &w, 4);
    memcpy(v + 4, &h, 4);
    c->x[0] = 0;
}

// Get{Local,Remote}CameraImageHandle(video, index): the kept values as one handle.
void chat_image_handle(Cpu* c)
{
    // Expects that the storage was initialized on this same object; otherwise it packs whatever
    // bytes happen to be there. The index argument in x1 plays no part.
    const u8* v = video_object(c, "GetCameraImageHandle");
    u32 w;
    uint16_t h;
    memcpy(&w, v, 4);
    // Takes only the low two bytes of the stored height, as the handle has 16 bits for it.
    memcpy(&h, v + 4, 2);
    // The width sits above bit 16 and the height below it: 1280 by 720 is 0x500 and 0x2D0, which
    // gives 0x50002D0. The widening to 64 bits comes before the shift, so no width bits are lost.
    c->x[0] = (u64)w << 16 | h;
}

void streamplay_connection_state(Cpu* c)
{
    // A null output pointer is accepted and skipped. x0 is not changed in either case.
    if (c->x[0]) {
        u64 zero = 0;
        // Clears exactly eight bytes at the caller's address, so the state reads as all zero.
        memcpy((void*)(uintptr_t)c->x[0], &zero, 8);
    }
}

}  // namespace

// Each row ties a handler to one mangled function name. The digits in the string are the lengths
// of the names that follow, so 28 covers AttachToRoomInfoChangedEvent, and a changed name needs a
// changed number.
RT_OVERRIDE(ovr_chat_attach_to_room_info_changed_event,
            "_ZN2nn4chat28AttachToRoomInfoChangedEventEPNS_2os11SystemEventE",
            chat_attach_room_event);
RT_OVERRIDE(ovr_chat_begin_full_screen_with_local_camera_available_section,
            "_ZN2nn4chat46BeginFullScreenWithLocalCameraAvailableSectionEv",
            answer_0);
RT_OVERRIDE(ovr_chat_calculate_local_camera_video_buffer_size, "_ZN2nn4chat35CalculateLocalCameraVideoBufferSizeEiii",
            answer_4096);
RT_OVERRIDE(ovr_chat_calculate_remote_camera_video_buffer_size, "_ZN2nn4chat36CalculateRemoteCameraVideoBufferSizeEiii",
            answer_4096);
RT_OVERRIDE(ovr_chat_clear_sharing_key, "_ZN2nn4chat15ClearSharingKeyEv", answer_0);
RT_OVERRIDE(ovr_chat_end_full_screen_with_local_camera_available_section,
            "_ZN2nn4chat44EndFullScreenWithLocalCameraAvailableSectionEv",
            answer_0);
RT_OVERRIDE(ovr_chat_finalize_local_camera_video_storage,
            "_ZN2nn4chat31FinalizeLocalCameraVideoStorageEPNS0_9VideoTypeE",
            answer_0);
RT_OVERRIDE(ovr_chat_finalize_remote_camera_video_storage,
            "_ZN2nn4chat32FinalizeRemoteCameraVideoStorageEPNS0_9VideoTypeE",
            answer_0);
RT_OVERRIDE(ovr_chat_get_local_camera_image_handle, "_ZN2nn4chat25GetLocalCameraImageHandleEPKNS0_9VideoTypeEi",
            chat_image_handle);
RT_OVERRIDE(ovr_chat_get_remote_camera_image_handle, "_ZN2nn4chat26GetRemoteCameraImageHandleEPKNS0_9VideoTypeEi",
            chat_image_handle);
// The RoomInfo structure is not filled in, although the call answers 0.
RT_OVERRIDE(ovr_chat_get_room_info, "_ZN2nn4chat11GetRoomInfoEPNS0_8RoomInfoE", answer_0);
RT_OVERRIDE(ovr_chat_initialize, "_ZN2nn4chat10InitializeEv", answer_0);
// The signature has three ints, a pointer and a size after the video object; the handler keeps the
// first two ints.
RT_OVERRIDE(ovr_chat_initialize_local_camera_video_storage,
            "_ZN2nn4chat33InitializeLocalCameraVideoStorageEPNS0_9VideoTypeEiiiPvm",
            chat_init_video_storage);
RT_OVERRIDE(ovr_chat_initialize_remote_camera_video_storage,
            "_ZN2nn4chat34InitializeRemoteCameraVideoStorageEPNS0_9VideoTypeEiiiPvm",
            chat_init_video_storage);
RT_OVERRIDE(ovr_chat_is_chatting, "_ZN2nn4chat10IsChattingEv", answer_0);
RT_OVERRIDE(ovr_chat_request_next_local_camera_image, "_ZN2nn4chat27RequestNextLocalCameraImageEPNS0_9VideoTypeE",
            answer_0);
RT_OVERRIDE(ovr_chat_request_next_remote_camera_image, "_ZN2nn4chat28RequestNextRemoteCameraImageEPNS0_9VideoTypeE",
            answer_0);
RT_OVERRIDE(ovr_chat_set_screen_sharing_mode, "_ZN2nn4chat20SetScreenSharingModeENS0_17ScreenSharingModeE", answer_0);
RT_OVERRIDE(ovr_chat_set_sharing_key, "_ZN2nn4chat13SetSharingKeyERKNS0_10SharingKeyE", answer_0);
RT_OVERRIDE(ovr_chat_show_camera_sharing_guide, "_ZN2nn4chat22ShowCameraSharingGuideEv", answer_0);
RT_OVERRIDE(ovr_chat_show_chat_start, "_ZN2nn4chat13ShowChatStartEv", answer_0);
RT_OVERRIDE(ovr_chat_show_local_camera_configuration_version0, "_ZN2nn4chat36ShowLocalCameraConfigurationVersion0Ev",
            answer_0);
RT_OVERRIDE(ovr_chat_start_local_camera_streaming, "_ZN2nn4chat25StartLocalCameraStreamingEv", answer_0);
RT_OVERRIDE(ovr_chat_start_remote_camera_streaming, "_ZN2nn4chat26StartRemoteCameraStreamingEv", answer_0);
RT_OVERRIDE(ovr_chat_stop_local_camera_streaming, "_ZN2nn4chat24StopLocalCameraStreamingEv", answer_0);
RT_OVERRIDE(ovr_chat_stop_remote_camera_streaming, "_ZN2nn4chat25StopRemoteCameraStreamingEv", answer_0);
RT_OVERRIDE(ovr_ssl_create, "_ZN2nn3ssl7Context6CreateENS1_10SslVersionE", ssl_unavailable);
RT_OVERRIDE(ovr_ssl_import_client_pki, "_ZN2nn3ssl7Context15ImportClientPkiEPmPKcS4_jj", ssl_unavailable);
RT_OVERRIDE(ovr_ssl_import_crl, "_ZN2nn3ssl7Context9ImportCrlEPmPKcj", ssl_unavailable);
RT_OVERRIDE(ovr_ssl_import_server_pki, "_ZN2nn3ssl7Context15ImportServerPkiEPmPKcjNS0_17CertificateFormatE",
            ssl_unavailable);
// Two overloads share this name and differ only in the type of the output array, so each needs its
// own row.
RT_OVERRIDE(ovr_friends_get_profile_list,
            "_ZN2nn7friends14GetProfileListEPNS0_12AsyncContextEPNS0_7ProfileERKNS_7account3UidEPKNS5_23NetworkServiceAccountIdEi",
            friends_unavailable);
RT_OVERRIDE(ovr_friends_get_profile_list_2,
            "_ZN2nn7friends14GetProfileListEPNS0_12AsyncContextEPNS0_12ProfileExtraERKNS_7account3UidEPKNS5_23NetworkServiceAccountIdEi",
            friends_unavailable);
RT_OVERRIDE(ovr_streamplay_close_session, "_ZN2nn10streamplay12CloseSessionEv", nothing);
RT_OVERRIDE(ovr_streamplay_create_individual_displays, "_ZN2nn10streamplay24CreateIndividualDisplaysEi",
            streamplay_unavailable);
RT_OVERRIDE(ovr_streamplay_destroy_individual_displays, "_ZN2nn10streamplay25DestroyIndividualDisplaysEv", nothing);
RT_OVERRIDE(ovr_streamplay_finalize, "_ZN2nn10streamplay8FinalizeEv", nothing);
RT_OVERRIDE(ovr_streamplay_get_connection_state, "_ZN2nn10streamplay18GetConnectionStateEPNS0_15ConnectionStateE",
            streamplay_connection_state);
RT_OVERRIDE(ovr_streamplay_get_guest_nickname, "_ZN2nn10streamplay16GetGuestNicknameEPNS0_8NicknameEi",
            streamplay_unavailable);
RT_OVERRIDE(ovr_streamplay_get_guest_nsa_id, "_ZN2nn10streamplay13GetGuestNsaIdEPNS0_5NsaIdEi", streamplay_unavailable);
// The five overloads differ only in the state type, so each mangled name gets its own row. None of
// them writes to the state array.
RT_OVERRIDE(ovr_streamplay_get_guest_pad_states,
            "_ZN2nn10streamplay17GetGuestPadStatesEPNS0_21GuestNpadFullKeyStateEii",
            answer_0);
RT_OVERRIDE(ovr_streamplay_get_guest_pad_states_2,
            "_ZN2nn10streamplay17GetGuestPadStatesEPNS0_22GuestNpadHandheldStateEii",
            answer_0);
RT_OVERRIDE(ovr_streamplay_get_guest_pad_states_3,
            "_ZN2nn10streamplay17GetGuestPadStatesEPNS0_21GuestNpadJoyDualStateEii",
            answer_0);
RT_OVERRIDE(ovr_streamplay_get_guest_pad_states_4,
            "_ZN2nn10streamplay17GetGuestPadStatesEPNS0_21GuestNpadJoyLeftStateEii",
            answer_0);
RT_OVERRIDE(ovr_streamplay_get_guest_pad_states_5,
            "_ZN2nn10streamplay17GetGuestPadStatesEPNS0_22GuestNpadJoyRightStateEii",
            answer_0);
RT_OVERRIDE(ovr_streamplay_get_guest_pad_style_set, "_ZN2nn10streamplay19GetGuestPadStyleSetEPNS0_16GuestPadStyleSetEi",
            answer_0);
RT_OVERRIDE(ovr_streamplay_get_guest_profile_image, "_ZN2nn10streamplay20GetGuestProfileImageEPmPvmi",
            streamplay_unavailable);
RT_OVERRIDE(ovr_streamplay_get_native_window_handle, "_ZN2nn10streamplay21GetNativeWindowHandleEPPvi", answer_0);
// A game that asks for the size first gets 4096 to allocate, and then learns from Initialize that
// the service is unavailable.
RT_OVERRIDE(ovr_streamplay_get_required_memory_size, "_ZN2nn10streamplay21GetRequiredMemorySizeERKNS0_13SessionConfigE",
            answer_4096);
RT_OVERRIDE(ovr_streamplay_initialize, "_ZN2nn10streamplay10InitializeEPvm", streamplay_unavailable);
RT_OVERRIDE(ovr_streamplay_open_session_with_matchmake_support,
            "_ZN2nn10streamplay31OpenSessionWithMatchmakeSupportERKNS0_13SessionConfigE",
            streamplay_unavailable);
RT_OVERRIDE(ovr_streamplay_set_guest_npad_joy_hold_type,
            "_ZN2nn10streamplay23SetGuestNpadJoyHoldTypeENS0_15NpadJoyHoldTypeE",
            nothing);
RT_OVERRIDE(ovr_streamplay_set_supported_guest_npad_style_set,
            "_ZN2nn10streamplay29SetSupportedGuestNpadStyleSetENS0_12NpadStyleSetE",
            nothing);
RT_OVERRIDE(ovr_streamplay_start_streaming, "_ZN2nn10streamplay14StartStreamingEv", streamplay_unavailable);
RT_OVERRIDE(ovr_streamplay_write_guest_audio_stream, "_ZN2nn10streamplay21WriteGuestAudioStreamEPKvmi",
            streamplay_unavailable);
RT_OVERRIDE(ovr_album_save_current_screenshot, "_ZN2nn5album21SaveCurrentScreenshotENS0_17AlbumReportOptionE",
            answer_0);
RT_OVERRIDE(ovr_audio_set_device_output_volume_auto_tune_mode_enabled,
            "_ZN2nn5audio40SetDeviceOutputVolumeAutoTuneModeEnabledEb",
            nothing);
