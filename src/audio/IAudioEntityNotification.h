#pragma once

class AudioEntity;

// Device events towards the object that owns the device. Called on whatever thread the device is on:
// implementations copy what they need and queue their handling.
class IAudioEntityNotification
{
public:
    enum NotificationEvent_t : int
    {
        neNone = 0,
        neStartFailed = 1,
        neStarted = 2,
        neStopped = 3,
        nePlaybackCompleted = 4
    };

    virtual ~IAudioEntityNotification() = default;

    virtual void onAudioEntityNotification(AudioEntity* entity, NotificationEvent_t event) = 0;
};
