/*
 * Keeps the host's callbacks as one atomic slot per member of its table. A registration fills the
 * slots and the forwarders read them when an event is delivered, so a new table also governs
 * events already queued. The host's own switch for event delivery is set here too.
 */
#include "api/ApiEntry.h"
#include "api/ApiState.h"

#include <cstring>

std::atomic<void (*)()> g_eventSlots[kEventSlotCount];

static_assert(sizeof(VocadeEvents_t) == kEventSlotCount * sizeof(void (*)()),
              "the callback table is 68 function pointers and nothing else");

void clearEventTable()
{
    for (auto& slot : g_eventSlots)
    {
        slot.store(nullptr);
    }
}

extern "C" VOCADE_API int vocadeRegisterEventCallbacks(const VocadeEvents_t* events)
{
    return apiEntry({"vocadeRegisterEventCallbacks", ApiGate::none}, [&]() -> int {
        if (events == nullptr)
        {
            return VOCADE_RESULT_INVALID_PARAMETERS;
        }
        void (*pointers[kEventSlotCount])();
        std::memcpy(pointers, events, sizeof(pointers));
        for (int slot = 0; slot < kEventSlotCount; ++slot)
        {
            // A null member empties its slot; its event is then dropped at delivery.
            g_eventSlots[slot].store(pointers[slot]);
        }
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API int vocadeEnableNotifications(int32_t enable)
{
    return apiEntry({"vocadeEnableNotifications", ApiGate::none}, [&]() -> int {
        g_appAllowsNotifications.store(enable != 0);
        return VOCADE_RESULT_OK;
    });
}
