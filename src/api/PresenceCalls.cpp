// The presence call: the host's own presence descriptor, queued for the engine's presence groups.
#include "api/ApiEntry.h"
#include "api/ApiState.h"
#include "api/EngineCall.h"

#include "engine/Engine.h"
#include "runtime/TaskExecutor.h"

#include <string>

extern "C" VOCADE_API int vocadeUpdatePresenceDescriptor(const char* groupId, const char* descriptorJson,
                                                         int forceBeacon)
{
    // Only 1 forces an announcement: other non-zero values are not taken as true.
    return queueEngineCall<&Engine::updatePresenceDescriptor>({__func__, ApiGate::started, Shown::nothing}, groupId,
                                                              descriptorJson, forceBeacon == 1);
}
