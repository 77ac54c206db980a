#pragma once

#include "vocade/VocadeEngine.h"

#include <cstddef>
#include <cstdint>

// The process-wide platform layer: set-up and teardown, thread names, aborting and the host's
// background-mode notices.

// Run once per library load, before anything else; false makes the library's initialisation fail.
bool PlatformInit();
// Run once per library unload; the last one closes the background audio queues.
void PlatformDeinit();

// Names the calling thread (null gives the empty name). Names longer than the system's
// 15 characters are cut, never refused. The library's threads name themselves first (all but the
// short-lived address resolvers, which run no host code), so this also marks the thread as the
// library's (PlatformIsLibraryThread).
void PlatformSetThreadName(const char* name);
// True on a thread that named itself with PlatformSetThreadName: one the library started, never a
// host's own thread.
bool PlatformIsLibraryThread();
// Fills buffer with zeros, then with the calling thread's name; 0 on success.
int PlatformGetThreadName(char* buffer, size_t size);

// Ends the process, or traps into a debugger and returns when VOCADE_PLATFORM_DEBUG_ON_ABORT
// started with '1' at a PlatformInit.
void PlatformAbort();

// The host's platform-change notices, one text at a time (runs on the engine's queue).
void PlatformOnPlatformChangeNotification(const char* text);

// A host network device's control function, one call each on the calling thread with the argument
// layout the host expects; the result comes back as the host gave it (sign-extended for send and
// receive). A null function is never called: -1.
int32_t PlatformAppNetworkDeviceStart(int16_t deviceId, const char* parameters, VocadeNetworkDeviceCtlFunc_t callback);
int32_t PlatformAppNetworkDeviceStop(int16_t deviceId, const char* parameters, VocadeNetworkDeviceCtlFunc_t callback);
intptr_t PlatformAppNetworkDeviceSendVocadeDatagram(int16_t deviceId, const uint8_t* bytes, size_t size,
                                                    int32_t timeoutMs, const char* parameters,
                                                    VocadeNetworkDeviceCtlFunc_t callback);
intptr_t PlatformAppNetworkDeviceRecvVocadeDatagram(int16_t deviceId, uint8_t* buffer, size_t capacity,
                                                    int32_t timeoutMs, const char* parameters,
                                                    VocadeNetworkDeviceCtlFunc_t callback);

// Hooks with nothing to do on this platform.
void PlatformOnProcessStarted();
void PlatformOnProcessEnded();
void PlatformOnThreadStarted();
void PlatformOnThreadEnded();
void PlatformEnableAec();
void PlatformDisableAec();

// Observers for diagnostics and tests.
int PlatformGetInitCount();
bool PlatformIsBackgroundSpeakerOpen();
bool PlatformIsBackgroundMicrophoneOpen();

#define VOCADE_PLATFORM_CHANGE_APP_ENTERED_BACKGROUND_MODE "VOCADE_PLATFORM_CHANGE_APP_ENTERED_BACKGROUND_MODE"
#define VOCADE_PLATFORM_CHANGE_APP_LEFT_BACKGROUND_MODE "VOCADE_PLATFORM_CHANGE_APP_LEFT_BACKGROUND_MODE"
