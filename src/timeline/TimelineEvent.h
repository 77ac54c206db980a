#pragma once

#include "config/TimelineEvent.h"
#include "runtime/ReferenceCountedObject.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <string>

class AudioRecordingBuffer;
class Timeline;
struct EventRow;
struct sqlite3;

// One entry of a group's timeline: a transmission, a received burst or an application marker. It
// lives in memory while open, is written to a file of its own (a WAVE file when it carries audio, a
// JSON file otherwise, both signed when the timeline has a certificate and key) and is indexed by one
// row of the database's timeline_events table.
//
// Threads: used on the engine's queue; the "timelineIo" writers hold references and read only the
// copies they carry, the id, the uri and the audio buffer under its lock.
class TimelineEvent : public ReferenceCountedObject
{
public:
    enum AttachmentType_t : int32_t
    {
        atNone = 0,
        atAudioRecordingBuffer = 1,
        atNothing = 6
    };

    // What happened to the event's file at its last save.
    enum FileState_t : int32_t
    {
        fsNotWritten = 0, // not yet, or nothing to write while open
        fsPending = 1,    // handed to "timelineIo"
        fsWritten = 2,
        fsFailed = 3
    };

    // A value written under its key; every document this system writes carries all ten.
    template <typename T> struct OptionalValue
    {
        std::string key;
        T value{};
        bool isSet = false;

        void set(const T& v)
        {
            value = v;
            isSet = true;
        }
        void clear()
        {
            value = T{};
            isSet = true;
        }
    };

    TimelineEvent();
    ~TimelineEvent() override;

    // Releases the attachment and resets every value (optional values emptied and marked set).
    void clearContent();

    void setTimeline(Timeline* timeline);
    Timeline* getTimeline() const;

    void setId(const std::string& id);
    void setType(ConfigurationObjects::TimelineEvent::EventType_t type);
    void setAttachmentType(AttachmentType_t type);
    void setStarted(uint64_t ms);
    void setEnded(uint64_t ms);
    void setUri(const std::string& uri);
    void setThisNodeId(const std::string& nodeId);
    void setGroupInfo(const std::string& groupId, const std::string& groupName);
    void setAlias(const std::string& alias);
    void setNodeId(const std::string& nodeId);
    void setDirection(ConfigurationObjects::TimelineEvent::Direction_t direction);
    // Clears the owning timeline's saved mark, so its next autosave writes its events.
    void markDirty();
    // Takes a reference to the buffer (may be null) and releases the previous one.
    void setAttachment(AudioRecordingBuffer* buffer);
    // Appends samples to the audio buffer (audio attachments only); marks the event dirty always.
    void writeAudio(const int16_t* samples, size_t count);

    // Ends the event: ended time, not in progress, buffer finalized, saved, Ended notification; the
    // event leaves its timeline once its file is written. May destroy the event.
    void commit();
    // Writes the file and the row. False when the uri is unsupported or a file that was due was not
    // written (the next save of the timeline tries again).
    bool save();
    // A plain INSERT of the event's row with the given metadata, inline on the caller's thread (the index
    // rebuild); answers SQLite's step result (SQLITE_DONE on success).
    int insertRow(sqlite3* database, const std::string& metadata) const;

    nlohmann::json toJson() const;
    std::string toJsonString(bool wrapped) const;
    bool fromJson(const nlohmann::json& document);
    // Clears, parses the wrapped text ({"vocadeEvent": {...}}) and reads it.
    bool deserialize(const char* text);

    const std::string& getId() const;
    ConfigurationObjects::TimelineEvent::EventType_t getType() const;
    AttachmentType_t getAttachmentType() const;
    uint64_t getStarted() const;
    uint64_t getEnded() const;
    bool isInProgress() const;
    bool isArchived() const;
    const std::string& getUri() const;
    // Not counted for the caller.
    AudioRecordingBuffer* getAttachment() const;
    // The inner object as last read by deserialize.
    const nlohmann::json& getRawDocument() const;
    FileState_t getFileState() const;

    OptionalValue<std::string> thisNodeId;
    OptionalValue<int32_t> direction;
    OptionalValue<std::string> groupId;
    OptionalValue<std::string> groupName;
    OptionalValue<std::string> alias;
    OptionalValue<std::string> nodeId;
    OptionalValue<uint16_t> rxTxFlags;
    OptionalValue<uint16_t> rxTxPriority;
    OptionalValue<uint16_t> rxTxSubchannelTag;
    OptionalValue<uint32_t> txId;

private:
    friend class TimelineEventWriter;
    void fillRow(EventRow& row, const std::string& metadata) const;

    ConfigurationObjects::TimelineEvent::EventType_t m_type = ConfigurationObjects::TimelineEvent::etUndefined;
    AttachmentType_t m_attachmentType = atNone;
    std::string m_id;
    uint64_t m_started = 0;
    uint64_t m_ended = 0;
    bool m_inProgress = true;
    bool m_archived = false;
    std::string m_uri;
    AudioRecordingBuffer* m_attachment = nullptr;
    Timeline* m_timeline = nullptr;
    nlohmann::json m_rawDocument;
    std::atomic<int32_t> m_fileState{fsNotWritten};
};
