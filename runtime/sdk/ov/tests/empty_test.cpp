// The unavailable and empty services, one table per family: each call answers
// at once with its fixed value, leaves x0 alone where it answers nothing, and
// keeps the callee-saved registers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "guest_call.h"

namespace {

// This differs from each fixed answer in the tables below, so an untouched x0 cannot be mistaken
// for an answer of 0 or an error code.
constexpr uint64_t kLeft = 0x5A5A5A5Aull;   // x0 going in, for calls that answer nothing
// A marker that is never passed to a call: check_rows replaces it with kLeft before comparing. A
// row therefore cannot ask for an answer with all 64 bits set.
constexpr uint64_t kNothing = ~0ull;        // want: x0 as it came

struct Row {
    const char* name;
    uint64_t want;
};

// kLeft goes in as the first argument even where the function takes a pointer there, and the next
// three arguments are 0. A call that stores through its first argument therefore does not belong
// in a table, as it would write to that made-up address.
void check_rows(const char* family, const Row* rows, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        // A new GuestCall for each row keeps the faults of one call from being reported against
        // the next. EXPECT_EQ does not stop the loop, so the remaining rows still run.
        GuestCall call;
        uint64_t x0 = call(rows[i].name, {kLeft, 0, 0, 0});
        uint64_t want = rows[i].want == kNothing ? kLeft : rows[i].want;
        EXPECT_EQ(x0, want) << family << " " << rows[i].name;
        EXPECT_EQ(call.faults, "") << rows[i].name;
    }
}

TEST(EmptyServices, ChatIsPresentButIdle)
{
    // The two buffer size rows receive kLeft, 0 and 0 as their three integers and still want 4096,
    // so the size is fixed and not worked out from the arguments.
    static const Row rows[] = {
        {"_ZN2nn4chat10InitializeEv", 0},
        {"_ZN2nn4chat10IsChattingEv", 0},
        {"_ZN2nn4chat13SetSharingKeyERKNS0_10SharingKeyE", 0},
        {"_ZN2nn4chat15ClearSharingKeyEv", 0},
        {"_ZN2nn4chat13ShowChatStartEv", 0},
        {"_ZN2nn4chat20SetScreenSharingModeENS0_17ScreenSharingModeE", 0},
        {"_ZN2nn4chat22ShowCameraSharingGuideEv", 0},
        {"_ZN2nn4chat36ShowLocalCameraConfigurationVersion0Ev", 0},
        {"_ZN2nn4chat46BeginFullScreenWithLocalCameraAvailableSectionEv", 0},
        {"_ZN2nn4chat44EndFullScreenWithLocalCameraAvailableSectionEv", 0},
        {"_ZN2nn4chat25StartLocalCameraStreamingEv", 0},
        {"_ZN2nn4chat24StopLocalCameraStreamingEv", 0},
        {"_ZN2nn4chat26StartRemoteCameraStreamingEv", 0},
        {"_ZN2nn4chat25StopRemoteCameraStreamingEv", 0},
        {"_ZN2nn4chat27RequestNextLocalCameraImageEPNS0_9VideoTypeE", 0},
        {"_ZN2nn4chat28RequestNextRemoteCameraImageEPNS0_9VideoTypeE", 0},
        {"_ZN2nn4chat31FinalizeLocalCameraVideoStorageEPNS0_9VideoTypeE", 0},
        {"_ZN2nn4chat32FinalizeRemoteCameraVideoStorageEPNS0_9VideoTypeE", 0},
        {"_ZN2nn4chat11GetRoomInfoEPNS0_8RoomInfoE", 0},
        {"_ZN2nn4chat35CalculateLocalCameraVideoBufferSizeEiii", 4096},
        {"_ZN2nn4chat36CalculateRemoteCameraVideoBufferSizeEiii", 4096},
    };
    check_rows("chat", rows, sizeof rows / sizeof rows[0]);
}

TEST(EmptyServices, CameraImageHandleCarriesTheStoredSize)
{
    // The local and remote functions take the same arguments and must behave alike, so one loop
    // covers both pairs.
    struct Side {
        const char* init;
        const char* handle;
    } sides[] = {
        {"_ZN2nn4chat33InitializeLocalCameraVideoStorageEPNS0_9VideoTypeEiiiPvm",
         "_ZN2nn4chat25GetLocalCameraImageHandleEPKNS0_9VideoTypeEi"},
        {"_ZN2nn4chat34InitializeRemoteCameraVideoStorageEPNS0_9VideoTypeEiiiPvm",
         "_ZN2nn4chat26GetRemoteCameraImageHandleEPKNS0_9VideoTypeEi"},
    };
    for (const Side& s : sides) {
        alignas(16) uint8_t video[64];
        // The filler makes untouched bytes recognisable, which the check of byte 8 below relies
        // on.
        memset(video, 0xEE, sizeof video);
        GuestCall call;
        // The last two arguments, the storage pointer and its size, are 0, and the call still has
        // to succeed. Only the video object itself must not be null.
        EXPECT_EQ(call(s.init, {U(video), 640, 480, 30, 0, 0}), 0u);
        // The handle packs the stored width into the upper 16 bits and the height into the lower
        // 16: 640 is 0x280 and 480 is 0x1E0, which gives 0x028001E0. It is read back from the
        // video object, so the initialising call must come first.
        EXPECT_EQ(call(s.handle, {U(video), 0}), 0x028001E0u) << s.handle;
        EXPECT_EQ(video[8], 0xEE) << "only bytes 0-7 of the video object are written";
        EXPECT_EQ(call.faults, "");
    }
    // The null check is tried on the local side only, and the expected message names neither side.
    EXPECT_EXIT(
        {
            GuestCall call;
            call(sides[0].init, {0, 640, 480});
            _exit(0);
        },
        ::testing::ExitedWithCode(70), "nn::chat::InitializeCameraVideoStorage: null video object");
}

TEST(EmptyServices, RoomInfoEventNeedsTheGamesSystemEvents)
{
    // Unlike the idle chat calls in the table above, this one needs a function of the game. No
    // game is loaded by this test, so the lookup of nn::os::CreateSystemEvent fails and the run
    // ends with code 70, although the event object passed in is valid.
    EXPECT_EXIT(
        {
            GuestCall call;
            alignas(16) uint8_t ev[256] = {};
            call("_ZN2nn4chat28AttachToRoomInfoChangedEventEPNS_2os11SystemEventE", {U(ev)});
            _exit(0);
        },
        ::testing::ExitedWithCode(70), "chat: nn::os::CreateSystemEvent not found");
}

TEST(EmptyServices, SecureConnectionsAndFriendProfilesAreUnavailable)
{
    // The two GetProfileList rows are overloads that differ only in the Profile or ProfileExtra
    // output type. Their symbols are split over two adjacent literals, which the compiler joins,
    // so no comma may be put between the halves.
    static const Row rows[] = {
        {"_ZN2nn3ssl7Context6CreateENS1_10SslVersionE", 0x27B},
        {"_ZN2nn3ssl7Context15ImportClientPkiEPmPKcS4_jj", 0x27B},
        {"_ZN2nn3ssl7Context15ImportServerPkiEPmPKcjNS0_17CertificateFormatE", 0x27B},
        {"_ZN2nn3ssl7Context9ImportCrlEPmPKcj", 0x27B},
        {"_ZN2nn7friends14GetProfileListEPNS0_12AsyncContextEPNS0_7ProfileERKNS_7account3UidEPKNS5_"
         "23NetworkServiceAccountIdEi",
         0x279},
        {"_ZN2nn7friends14GetProfileListEPNS0_12AsyncContextEPNS0_12ProfileExtraERKNS_7account3UidEPKNS5_"
         "23NetworkServiceAccountIdEi",
         0x279},
    };
    check_rows("ssl/friends", rows, sizeof rows / sizeof rows[0]);
}

TEST(EmptyServices, StreamingToOtherScreensIsUnavailable)
{
    // The calls fall into four kinds: a fixed memory size, the error 0x2CB, getters that answer 0,
    // and functions without a result, marked kNothing. The getters receive kLeft as their output
    // pointer, so they must answer 0 without storing anything.
    static const Row rows[] = {
        {"_ZN2nn10streamplay21GetRequiredMemorySizeERKNS0_13SessionConfigE", 4096},
        {"_ZN2nn10streamplay10InitializeEPvm", 0x2CB},
        {"_ZN2nn10streamplay31OpenSessionWithMatchmakeSupportERKNS0_13SessionConfigE", 0x2CB},
        {"_ZN2nn10streamplay24CreateIndividualDisplaysEi", 0x2CB},
        {"_ZN2nn10streamplay14StartStreamingEv", 0x2CB},
        {"_ZN2nn10streamplay16GetGuestNicknameEPNS0_8NicknameEi", 0x2CB},
        {"_ZN2nn10streamplay20GetGuestProfileImageEPmPvmi", 0x2CB},
        {"_ZN2nn10streamplay13GetGuestNsaIdEPNS0_5NsaIdEi", 0x2CB},
        {"_ZN2nn10streamplay21WriteGuestAudioStreamEPKvmi", 0x2CB},
        {"_ZN2nn10streamplay21GetNativeWindowHandleEPPvi", 0},
        {"_ZN2nn10streamplay19GetGuestPadStyleSetEPNS0_16GuestPadStyleSetEi", 0},
        {"_ZN2nn10streamplay17GetGuestPadStatesEPNS0_21GuestNpadFullKeyStateEii", 0},
        {"_ZN2nn10streamplay17GetGuestPadStatesEPNS0_22GuestNpadHandheldStateEii", 0},
        {"_ZN2nn10streamplay17GetGuestPadStatesEPNS0_21GuestNpadJoyDualStateEii", 0},
        {"_ZN2nn10streamplay17GetGuestPadStatesEPNS0_21GuestNpadJoyLeftStateEii", 0},
        {"_ZN2nn10streamplay17GetGuestPadStatesEPNS0_22GuestNpadJoyRightStateEii", 0},
        {"_ZN2nn10streamplay29SetSupportedGuestNpadStyleSetENS0_12NpadStyleSetE", kNothing},
        {"_ZN2nn10streamplay23SetGuestNpadJoyHoldTypeENS0_15NpadJoyHoldTypeE", kNothing},
        {"_ZN2nn10streamplay25DestroyIndividualDisplaysEv", kNothing},
        {"_ZN2nn10streamplay12CloseSessionEv", kNothing},
        {"_ZN2nn10streamplay8FinalizeEv", kNothing},
    };
    check_rows("streamplay", rows, sizeof rows / sizeof rows[0]);

    // The connection state: a 64-bit 0 stored, x0 left as it came.
    uint64_t state = ~0ull;
    // GetConnectionState is tested outside the table because it stores through its first argument,
    // and check_rows would pass kLeft there. The state starts with all bits set, so a store of
    // only 32 bits would leave the upper half behind and fail.
    GuestCall call;
    EXPECT_EQ(call("_ZN2nn10streamplay18GetConnectionStateEPNS0_15ConnectionStateE", {U(&state)}), U(&state));
    EXPECT_EQ(state, 0u);
    // With a null pointer the store has to be skipped. The 0 in x0 is the argument coming back,
    // not an answer.
    EXPECT_EQ(call("_ZN2nn10streamplay18GetConnectionStateEPNS0_15ConnectionStateE", {0}), 0u);
}

TEST(EmptyServices, ScreenshotsAndVolumeTuningDoNothing)
{
    // The two rows differ in kind: the screenshot call has to set x0 to 0, while the volume call
    // must leave it as it came.
    static const Row rows[] = {
        {"_ZN2nn5album21SaveCurrentScreenshotENS0_17AlbumReportOptionE", 0},
        {"_ZN2nn5audio40SetDeviceOutputVolumeAutoTuneModeEnabledEb", kNothing},
    };
    check_rows("album/audio", rows, sizeof rows / sizeof rows[0]);
}

}  // namespace
