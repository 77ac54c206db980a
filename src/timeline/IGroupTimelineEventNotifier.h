#pragma once

// Timeline events towards the engine, from any thread: group id, the event's JSON document, detail
// (null or empty for none). Texts are borrowed for the call.
class IGroupTimelineEventNotifier
{
public:
    virtual ~IGroupTimelineEventNotifier() = default;
    virtual void onGroupTimelineEventStarted(const char* id, const char* eventJson, const char* detail) = 0;
    virtual void onGroupTimelineEventUpdated(const char* id, const char* eventJson, const char* detail) = 0;
    virtual void onGroupTimelineEventEnded(const char* id, const char* eventJson, const char* detail) = 0;
    virtual void onGroupTimelineGroomed(const char* id, const char* groomingJson, const char* detail) = 0;
};
