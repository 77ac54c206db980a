// Queued calls of the host's file recordings: the default microphone recorded to a WAVE file.
#include "api/ApiEntry.h"
#include "api/ApiState.h"

#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include <string>

extern "C" VOCADE_API int vocadeBeginFileRecording(const char* requestJson)
{
    return apiEntry({"vocadeBeginFileRecording", ApiGate::started}, [&]() -> int {
        std::string request = copyOrEmpty(requestJson);
        Log::d(kApiTag, "vocadeBeginFileRecording(%s)", request.c_str());
        queueCall("vocadeBeginFileRecording", [request = std::move(request)] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->beginFileRecording(request.c_str());
            }
        });
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadeEndFileRecording(const char* recordingId)
{
    return apiEntry({"vocadeEndFileRecording", ApiGate::started}, [&]() -> int {
        std::string id = copyOrEmpty(recordingId);
        Log::d(kApiTag, "vocadeEndFileRecording(%s)", id.c_str());
        queueCall("vocadeEndFileRecording", [id = std::move(id)] {
            if (Engine* engine = g_pEngine.load())
            {
                engine->endFileRecording(id.c_str());
            }
        });
        return VOCADE_RESULT_OK;
    });
}
