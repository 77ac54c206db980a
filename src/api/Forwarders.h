#pragma once

#include "engine/EngineNotifications.h"

// The host-side subscribers: each event is copied and queued on "apiNotificationQ", where its slot of
// the host's callback table is read and called. Stateless apart from their log tags; one process-wide
// instance each, made on first use. Their operations follow from the event lists (EngineEvents.h).
class MyEngineNotifications : public IEngineNotifications
{
public:
    VOCADE_ENGINE_EVENTS(VOCADE_EVENT_OVERRIDE)
};

class MyGroupNotifications : public IGroupNotifications
{
public:
    VOCADE_GROUP_EVENTS(VOCADE_EVENT_OVERRIDE)
};

class MyBridgeNotifications : public IBridgeNotifications
{
public:
    VOCADE_BRIDGE_EVENTS(VOCADE_EVENT_OVERRIDE)
};

class MyJunctionNotifications : public IJunctionNotifications
{
public:
    VOCADE_JUNCTION_EVENTS(VOCADE_EVENT_OVERRIDE)
};

MyEngineNotifications& engineForwarder();
MyGroupNotifications& groupForwarder();
MyBridgeNotifications& bridgeForwarder();
MyJunctionNotifications& junctionForwarder();
