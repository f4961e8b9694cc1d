// Soundtrack playback and the audio clock.
//
// The embedded MP3 stream is decoded by miniaudio and pulled by the playback
// device's own thread through onAudioData. The number of PCM frames handed to
// the device so far is the demo's clock: the callback publishes it as one
// atomic 64-bit value after every read, and the main thread reads only that,
// watching that it moves. A stream that the sound server moves to another
// device plays on. When the system's default device changes (Windows), the
// music moves to a freshly opened device on the new default; should the device
// really go away, the main thread carries the clock on by itself and a new
// default device is opened, as often as needed, until one plays.
//
// Devices are opened, started, stopped and released only off the main thread,
// each opening into a fresh device that is never used again once replaced: the
// main thread (the frame loop and the window's messages) never waits on a
// device, however long the system takes over it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <miniaudio.h>

using SteadyTime = std::chrono::steady_clock::time_point;

// A device that has not taken a frame for this long is gone. A sound server
// that only stalls (a sink waking up takes up to about 2 s) is waited for.
constexpr std::chrono::seconds kSilentDeviceLimit{2};

// A sound server or an audio library that moves a stream by itself stops it,
// moves it and starts it again within a few hundred milliseconds. A stop not
// followed by a start or a move within this time is the device going away.
constexpr std::chrono::seconds kRestartGrace{1};

// While no device plays, a new default device is tried at most this often:
// opening one probes every sound system, tens of milliseconds each time.
constexpr std::chrono::seconds kReopenInterval{1};

// What the device's notifications have said of its stream: playing, or stopped
// at a moment and neither started nor moved since. One 64-bit value, written by
// the device's threads and read by the main thread without a lock.
struct StreamNotes {
    SteadyTime stoppedAt = SteadyTime::max();  // max: playing
    bool stopped() const { return stoppedAt != SteadyTime::max(); }
};

// The notes after one notification. A stop counts from the first stop of a
// row; a start or a move (the library's reroute) ends it.
StreamNotes afterNotification(StreamNotes notes, ma_device_notification_type type, SteadyTime now);

// True once the stream has stayed stopped for kRestartGrace.
bool stoppedForGood(StreamNotes notes, SteadyTime now);

// What the main thread keeps about the clock from read to read: the device's
// last position and when it first saw it; while no device plays, the position
// and moment from which the clock runs on at real time, and when a device is
// tried next; the default-device changes it has acted on.
struct ClockWatch {
    uint64_t lastPosition = 0;
    SteadyTime lastMove{};
    bool freeRunning = false;
    uint64_t freeRunFrom = 0;
    SteadyTime freeRunSince{};
    SteadyTime nextReopen{};
    uint32_t defaultChangesSeen = 0;
    uint64_t lastShown = 0;  // the clock as the main thread last stored it, free-running
};

struct Soundtrack;

// How playback devices are made and unmade: miniaudio's (the default), or a
// test's. Each runs off the main thread, except the first opening at start-up.
struct PlaybackDevices {
    // A freshly allocated device on the default output in the decoder's
    // format, its user data the track, not started, into device; null and the
    // reason when none opens. miniaudio's null back-end (silent) is taken only
    // where silentAccepted (else MA_NO_DEVICE).
    ma_result (*open)(Soundtrack& track, bool silentAccepted, ma_device** device);
    ma_result (*start)(ma_device* device);
    void (*stop)(ma_device* device);  // where it is started
    // Stops the device, releases it and frees its memory.
    void (*release)(ma_device* device);
};
const PlaybackDevices& miniaudioDevices();

// What a device job off the main thread (an opening or a move) came to.
enum class DeviceJobOutcome {
    running,
    moved,        // the music plays on through the new default device
    playsAgain,   // a device took the music up where the clock was
    noDevice,     // none opened or started: things stay as they were
    overtaken,    // the device to move from was lost meanwhile: the new one was released
};
struct DeviceJob {
    std::atomic<DeviceJobOutcome> outcome{DeviceJobOutcome::running};
    uint64_t position = 0;  // where a device that plays again took the music up
};

struct Soundtrack {
    ma_decoder playbackDecoder;
    // The device the music plays through; null while none does. Set by the
    // worker that starts a device (under decoderLock) and by the main thread
    // when the device is lost; a device that is no longer the track's plays
    // silence until it is released.
    std::atomic<ma_device*> playbackDevice{nullptr};
    // Held by the data callback while it reads the decoder (it only tries it:
    // a period in which it cannot is silent) and by a worker while it moves
    // the decoder for a new device. The main thread never takes it.
    std::mutex decoderLock;
    // Set when a failure is about to be shown: no device reads on.
    std::atomic<bool> silenced{false};
    // Counted up by the system's notification that the default output device
    // changed (watchDefaultDevice); the main thread moves the music when it
    // sees a change.
    std::atomic<uint32_t> defaultDeviceChanges{0};
    const PlaybackDevices* devices = &miniaudioDevices();
    // Length of the stream in PCM frames at the decoder's output rate.
    uint64_t trackLength = 0;
    // The decoder's output rate, which the device plays at unconverted.
    uint32_t sampleRate = 0;
    // Decoder cursor in PCM frames as of the callback's last read (or, once the
    // sound is lost, the clock the main thread carries on).
    std::atomic<uint64_t> position{0};
    // Written by the device's notifications: the demo never stops the device,
    // so a stop came from the library or the system.
    std::atomic<StreamNotes> stream{};
    // The main thread's own; see watchAudioClock.
    ClockWatch watch;
    // The device job under way or last finished (null: none yet); polled by
    // the main thread, never waited for. One at a time.
    std::shared_ptr<DeviceJob> job;
    // Devices being released off the main thread, and jobs running.
    std::atomic<int> workersRunning{0};

    Soundtrack() = default;
    // The running device's user data points at this record, so it never moves.
    Soundtrack(const Soundtrack&) = delete;
    Soundtrack& operator=(const Soundtrack&) = delete;
};

// Which step of starting playback failed.
enum class SoundtrackStep {
    none,    // playback is running
    decode,  // ma_decoder_init_memory
    device,  // ma_device_init
    length,  // length query, or rewinding the decoder after it
    start,   // ma_device_start
};

struct SoundtrackStart {
    SoundtrackStep failedStep = SoundtrackStep::none;
    ma_result code = MA_SUCCESS;  // miniaudio's result for the failed step
    const char* message = nullptr;  // one line for the user; null on success

    bool ok() const { return failedStep == SoundtrackStep::none; }
};

// Decodes the MP3 block at data (which must outlive playback), opens the
// default playback device in the decoder's own format, measures the track and
// starts playing. On failure the device and the decoder are left as follows:
// decode failed: nothing was made; device failed: the decoder stays open;
// length or start failed: both are released.
SoundtrackStart startSoundtrack(Soundtrack& track, const void* data, size_t size);

// Length of the decoder's stream in PCM frames, leaving the decoder at frame 0.
// A stream that measures 0 frames counts as a failure (MA_INVALID_DATA): the
// MP3 back-end reports a failed measurement that way. Must not run while
// another thread reads from the decoder.
ma_result queryTrackLength(ma_decoder& decoder, uint64_t& length);

// Playback position in PCM frames; safe to call from any thread.
inline uint64_t readAudioClock(const Soundtrack& track) {
    return track.position.load(std::memory_order_acquire);
}

// Seconds as a 32-bit float: the exact quotient in double, then the nearest float.
inline float demoTimeFromPosition(uint64_t position, uint32_t sampleRate) {
    return static_cast<float>(static_cast<double>(position) / static_cast<double>(sampleRate));
}

inline bool trackEnded(const Soundtrack& track, uint64_t position) {
    return position >= track.trackLength;
}

// The device's data callback; user data is the Soundtrack. Exposed for tests.
void onAudioData(ma_device* device, void* output, const void* input, ma_uint32 frameCount);

// The device's notification callback: keeps the stream's notes (of the
// track's device only; one being released says nothing that counts).
void onDeviceNotification(const ma_device_notification* notification);

// Registers for the system's notification that the default output device
// changed, counting track.defaultDeviceChanges up; the notification itself
// does nothing else. Windows (where miniaudio's own rerouting is off);
// elsewhere the sound server moves streams itself and this does nothing.
void watchDefaultDevice(Soundtrack& track);

// Takes one reading of the device's position into the watch. True when the
// device is to be taken as lost: its stream stopped for good, or the position
// has not moved for kSilentDeviceLimit since the watch first saw it.
bool deviceLost(ClockWatch& watch, uint64_t position, bool stoppedForGood, SteadyTime now);

// The hand-over to the steady clock: from now on the clock runs on from
// position at real time.
void startFreeRunning(ClockWatch& watch, uint64_t position, SteadyTime now);

// The free-running clock at now: the hand-over position plus the frames of the
// time since, never less than the hand-over position.
uint64_t freeRunningPosition(const ClockWatch& watch, SteadyTime now, uint32_t sampleRate);

// The demo's clock for the main thread; it never waits on a device. When the
// default device changed, a new device is opened on it off the main thread
// and the music moves there, where the decoder is, with nothing said; the old
// one is released off the main thread. When the device is lost it is released
// the same way, one line on stderr says so, and the clock runs on at real
// time from the last position, so that the piece still reaches its end.
// Meanwhile the default device is opened again, at most once every
// kReopenInterval; the first that opens (miniaudio's silent null back-end does
// not count) takes the music up at the clock's position, and one more line
// says that the sound is back.
uint64_t watchAudioClock(Soundtrack& track);

// Silences the music at once (a failure is about to be shown): no device reads
// on, and the device is stopped off the main thread, waited for at most
// kStopWait (a device that hangs cannot hold the message back).
constexpr std::chrono::milliseconds kStopWait{500};
void stopSoundtrack(Soundtrack& track);

// Waits for every device job and release under way, then releases the device
// and the decoder. For tests and tools; the demo's process simply ends.
void closeSoundtrack(Soundtrack& track);
