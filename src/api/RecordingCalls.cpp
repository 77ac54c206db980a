// Queued calls of the host's file recordings: the default microphone recorded to a WAVE file.
#include "api/ApiEntry.h"
#include "api/ApiState.h"
#include "api/EngineCall.h"

#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include <string>

extern "C" VOCADE_API int vocadeBeginFileRecording(const char* requestJson)
{
    return queueEngineCall<&Engine::beginFileRecording>({__func__, ApiGate::started, Shown::arguments}, requestJson);
}

extern "C" VOCADE_API int vocadeEndFileRecording(const char* recordingId)
{
    return queueEngineCall<&Engine::endFileRecording>({__func__, ApiGate::started, Shown::arguments}, recordingId);
}
