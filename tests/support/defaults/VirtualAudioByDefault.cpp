#include "platform/AudioQueue.h"

// Test programs never open a sound card: queues go to the virtual device unless a test installs
// another back end. Compiled into every test program, so it runs before any test.
namespace {
const bool g_virtualAudio = [] {
    platform::installDefaultAudioBackend(&platform::virtualAudioBackend());
    return true;
}();
} // namespace
