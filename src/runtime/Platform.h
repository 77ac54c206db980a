#pragma once

#include <cstddef>

// The process-wide platform layer: set-up and teardown, thread names, aborting and the host's
// background-mode notices.

// Run once per library load, before anything else; false makes the library's initialisation fail.
bool PlatformInit();
// Run once per library unload; the last one closes the background audio queues.
void PlatformDeinit();

// Names the calling thread (null gives the empty name). Names longer than the system's
// 15 characters are cut, never refused.
void PlatformSetThreadName(const char* name);
// Fills buffer with zeros, then with the calling thread's name; 0 on success.
int PlatformGetThreadName(char* buffer, size_t size);

// Ends the process, or traps into a debugger and returns when VOCADE_PLATFORM_DEBUG_ON_ABORT
// started with '1' at a PlatformInit.
void PlatformAbort();

// The host's platform-change notices, one text at a time (runs on the engine's queue).
void PlatformOnPlatformChangeNotification(const char* text);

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
