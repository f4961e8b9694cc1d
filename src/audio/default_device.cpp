// The system's notification that the default output device changed. On
// Windows the audio library's own rerouting is off (it stops, reinitialises
// and restarts the device inside this notification, racing the rest of the
// program); the notification only counts the change, and the main thread
// moves the music to a new device off its own thread (watchAudioClock).
#include "audio/soundtrack.h"

#if defined(_WIN32)
#include <windows.h>
#include <mmdeviceapi.h>

namespace {

// Where the changes are counted: the track playing now.
std::atomic<std::atomic<uint32_t>*> countedChanges{nullptr};

// Registered once and kept for the process's life (never deleted: the
// system may call it until the process ends).
class DefaultDeviceNotices final : public IMMNotificationClient {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
            *object = static_cast<IMMNotificationClient*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The console role's render device is the one a device opened as the
    // default plays through. Nothing else may happen here: the system holds
    // its own locks while it notifies.
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
        if (flow == eRender && role == eConsole)
            if (std::atomic<uint32_t>* changes = countedChanges.load()) changes->fetch_add(1);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    std::atomic<ULONG> references_{1};
};

} // namespace

void watchDefaultDevice(Soundtrack& track) {
    countedChanges.store(&track.defaultDeviceChanges);
    static bool registered = false;
    if (registered) return;
    registered = true;
    // The audio library initialised COM on this thread already; this only
    // makes sure (a second call answers S_FALSE).
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IMMDeviceEnumerator* enumerator = nullptr;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(&enumerator))))
        return;  // no notifications: a device that goes away is still found lost and replaced
    static DefaultDeviceNotices notices;
    if (FAILED(enumerator->RegisterEndpointNotificationCallback(&notices))) enumerator->Release();
}

#else

// PulseAudio (and PipeWire's server for it) moves a stream to the new default
// sink by itself.
void watchDefaultDevice(Soundtrack&) {}

#endif
