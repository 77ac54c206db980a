// The presence call: the host's own presence descriptor, queued for the engine's presence groups.
#include "api/ApiEntry.h"
#include "api/ApiState.h"

#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include <string>

extern "C" VOCADE_API int vocadeUpdatePresenceDescriptor(const char* groupId, const char* descriptorJson,
                                                         int forceBeacon)
{
    return apiEntry({"vocadeUpdatePresenceDescriptor", ApiGate::started}, [&]() -> int {
        Log::d(kApiTag, "vocadeUpdatePresenceDescriptor()");
        // Only 1 forces an announcement: other non-zero values are not taken as true.
        queueCall("vocadeUpdatePresenceDescriptor",
                  [id = copyOrEmpty(groupId), json = copyOrEmpty(descriptorJson), force = forceBeacon == 1] {
                      if (Engine* engine = g_pEngine.load())
                      {
                          engine->updatePresenceDescriptor(id.c_str(), json.c_str(), force);
                      }
                  });
        return VOCADE_RESULT_OK;
    });
}
