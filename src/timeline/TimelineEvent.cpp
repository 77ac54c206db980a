/*
 * Holds one timeline event and turns it into JSON, a file on disk and a database row. commit
 * closes the event and calls save, which writes a JSON file for an event without attachment and a
 * WAVE file, with the JSON as metadata, for a finished recording; deserialize reads the JSON back.
 * Signed WAVE writes and rows are handed to the TimelineIo executor as a TimelineEventWriter and a
 * copied EventRow, while other files are written on the calling thread. m_fileState links the two
 * sides: after save it tells whether the file is pending, written or failed.
 */
#include "timeline/TimelineEvent.h"

#include "audio/AudioRecordingBuffer.h"
#include "runtime/FileUtils.h"
#include "runtime/ILogger.h"
#include "runtime/ProcessUtils.h"
#include "security/RiffUtils.h"
#include "timeline/EventSigner.h"
#include "timeline/JsonUtils.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineIo.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace {

const char* const TAG = "TimelineEvent";
const char* const FILE_SCHEME = "file://";
// The outer member around the event document in files and row metadata. deserialize rejects text
// without it, so changing it makes existing files unreadable.
const char* const WRAPPER_KEY = "vocadeEvent";

std::string dump(const nlohmann::json& document)
{
    // A peer's alias may hold invalid UTF-8: replace it rather than throw.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Nanoseconds as a double for the logs, which divide by 1e6 for milliseconds: 2500000 gives 2.5.
double elapsedSince(uint64_t startedNs)
{
    return static_cast<double>(Utils::getTickNanos() - startedNs);
}

// Files are written under a hidden temporary name beside their final one and renamed into place, so a
// crash or a full disk mid-write never leaves a truncated event file (gathering skips "." names).
std::string temporaryPathFor(const std::string& path)
{
    // For /data/g1/abc.json and process 42 the result is /data/g1/.abc.json.42.tmp; a bare name
    // gets no directory part.
    const size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The writer's process id marks the file as its own: start-up cleanup of another engine sharing the
    // directory leaves a live writer's file alone.
    return directory + "." + name + "." + std::to_string(Utils::getProcessId()) + ".tmp";
}

// Both names share a directory, so the rename replaces the target in one step. On failure the
// temporary file is removed and an earlier file at the final path stays as it was.
bool renameIntoPlace(const std::string& temporary, const std::string& path)
{
    if (::rename(temporary.c_str(), path.c_str()) != 0)
    {
        // Logged before the unlink, which may overwrite errno.
        Log::e(TAG, "cannot rename '%s' to '%s' (%s)", temporary.c_str(), path.c_str(), std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool writeTextFile(const std::string& path, const std::string& text)
{
    const std::string temporary = temporaryPathFor(path);
    FILE* file = Utils::createPrivateFile(temporary.c_str());
    if (file == nullptr)
    {
        Log::e(TAG, "cannot open '%s' for writing (%s)", temporary.c_str(), std::strerror(errno));
        return false;
    }
    // A full disk may show only at flush or close, so all three results count. Each call stands
    // left of the &&, so fclose runs even after an earlier failure.
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    ok = std::fflush(file) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    if (!ok)
    {
        Log::e(TAG, "cannot write '%s' (%s)", temporary.c_str(), std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    return renameIntoPlace(temporary, path);
}

// The buffer's lock is held by the caller.
bool writeWaveFile(const std::string& path, const AudioRecordingBuffer& buffer, const std::string& metadata,
                   ISigner* signer)
{
    const std::string temporary = temporaryPathFor(path);
    const int32_t channels = buffer.getChannels();
    const int32_t rate = buffer.getSamplingRate();
    // Negative channel counts or rates become 0 here instead of wrapping to large unsigned values.
    // The signer is null when the event is not signed.
    const bool ok = RiffUtils::writePcm16BitWaveFile(
        temporary, static_cast<uint16_t>(channels > 0 ? channels : 0), static_cast<uint32_t>(rate > 0 ? rate : 0),
        buffer.getSamples(), static_cast<size_t>(buffer.getSampleCount()), metadata.c_str(), signer);
    if (!ok)
    {
        ::unlink(temporary.c_str());
        return false;
    }
    return renameIntoPlace(temporary, path);
}

// /data/g1/abc.wav gives /data/g1. A bare name or a file directly under the root gives an empty
// text, which tells save that there is no directory to create.
std::string directoryOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

} // namespace

// The fifteen values of an event's row, copied so the row is written later on "timelineIo".
struct EventRow
{
    std::string eventId;
    std::string groupId;
    int32_t type = 0;
    int32_t direction = 0;
    std::string thisNodeId;
    // Start and end are wall-clock milliseconds; the end is 0 while none is set.
    int64_t started = 0;
    int64_t ended = 0;
    // 0 or 1, since SQLite has no boolean storage type; archived works the same way.
    int32_t inProgress = 0;
    std::string uri;
    std::string nodeId;
    std::string alias;
    int32_t rxTxFlags = 0;
    // The wrapped event JSON. For an event without attachment it is the text of the written file,
    // signature included.
    std::string metadata;
    int32_t archived = 0;
    int64_t txId = 0;
};

namespace {

// The length is passed along, so a zero byte inside the text does not cut it short, and SQLite
// takes its own copy.
void bindText(sqlite3_stmt* statement, int index, const std::string& text)
{
    sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Prepares, binds and steps the row statement; answers the step's result code (or the prepare's).
int stepRow(sqlite3* database, const EventRow& row, bool replace)
{
    // Stays null when the prepare fails; finalizing null at the end does nothing.
    sqlite3_stmt* statement = nullptr;
    int rc =
        sqlite3_prepare_v2(database,
                           replace ? "INSERT OR REPLACE INTO timeline_events (event_id, group_id, type, direction, "
                                     "this_node_id, ts_started, ts_ended, in_progress, file_uri, node_id, alias, "
                                     "rxtx_flags, metadata, archived, tx_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                     "?, ?, ?, ?, ?, ?);"
                                   : "INSERT INTO timeline_events (event_id, group_id, type, direction, "
                                     "this_node_id, ts_started, ts_ended, in_progress, file_uri, node_id, alias, "
                                     "rxtx_flags, metadata, archived, tx_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                     "?, ?, ?, ?, ?, ?);",
                           -1, &statement, nullptr);
    if (rc == SQLITE_OK)
    {
        // Indexes count from 1 and follow the column list, which is the same in both statements. A
        // new column needs its place in both texts and in this block.
        bindText(statement, 1, row.eventId);
        bindText(statement, 2, row.groupId);
        sqlite3_bind_int(statement, 3, row.type);
        sqlite3_bind_int(statement, 4, row.direction);
        bindText(statement, 5, row.thisNodeId);
        sqlite3_bind_int64(statement, 6, row.started);
        sqlite3_bind_int64(statement, 7, row.ended);
        sqlite3_bind_int(statement, 8, row.inProgress);
        bindText(statement, 9, row.uri);
        bindText(statement, 10, row.nodeId);
        bindText(statement, 11, row.alias);
        sqlite3_bind_int(statement, 12, row.rxTxFlags);
        bindText(statement, 13, row.metadata);
        sqlite3_bind_int(statement, 14, row.archived);
        // The transmit id is unsigned 32-bit: bound as 64-bit so large ids stay positive.
        sqlite3_bind_int64(statement, 15, row.txId);
        rc = sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    return rc;
}

// Runs as an executor job, when save may have returned long ago, so a failure can only be logged.
void writeRow(sqlite3* database, const EventRow& row)
{
    const uint64_t startedNs = Utils::getTickNanos();
    const int rc = stepRow(database, row, true);
    if (rc != SQLITE_DONE)
    {
        Log::e(TAG, "database error %d on INSERT OR REPLACE in offloaded event i/o", rc);
    }
    const double elapsedNs = elapsedSince(startedNs);
    Log::d(TAG, "offloaded event i/o operation for %s completed in %f nanoseconds (%f milliseconds)",
           row.eventId.c_str(), elapsedNs, elapsedNs / 1e6);
}

} // namespace

// The signed WAVE write handed to "timelineIo". It holds a reference to the event and keeps the
// buffer busy; a job dropped unrun (executor stopped or closed) marks the file failed so the next
// save of the timeline writes it again.
class TimelineEventWriter
{
public:
    // The reference keeps the event alive while the job is queued. save creates a writer only with
    // an initialized signer, after marking the buffer busy and the file pending.
    TimelineEventWriter(TimelineEvent* event, std::string path, std::string metadata,
                        std::unique_ptr<EventSigner> signer)
        : m_event(event), m_path(std::move(path)), m_metadata(std::move(metadata)), m_signer(std::move(signer))
    {
        m_event->__add_a_reference();
    }
    // A writer stands for one event reference and one busy mark; a copy would give both back
    // twice.
    TimelineEventWriter(const TimelineEventWriter&) = delete;
    TimelineEventWriter& operator=(const TimelineEventWriter&) = delete;

    ~TimelineEventWriter()
    {
        // Without this the state would stay pending, and Timeline::save would pass over the event
        // each time.
        if (!m_ran)
        {
            m_event->m_fileState.store(TimelineEvent::fsFailed);
            if (m_event->m_attachment != nullptr)
            {
                m_event->m_attachment->setBusy(false);
            }
        }
        // Still set only when run() has not been through, as that releases the signer itself.
        if (m_signer)
        {
            m_signer->deinit();
        }
        // Comes last, since it may destroy the event used above.
        m_event->__release_a_reference();
    }

    // Runs on the executor or, when that refuses the job, on the thread that is inside save().
    void run()
    {
        const uint64_t startedNs = Utils::getTickNanos();
        AudioRecordingBuffer* buffer = m_event->m_attachment;
        bool ok = false;
        if (buffer != nullptr)
        {
            // An executor thread waits here until save() lets go of the buffer. On the inline path
            // the calling thread already holds this lock, so it has to allow nested locking.
            buffer->lock();
            ok = writeWaveFile(m_path, *buffer, m_metadata, m_signer.get());
            buffer->unlock();
            // Stored before the busy mark is cleared, the reverse of the order in save(), so the
            // file is no longer pending once the buffer is idle.
            m_event->m_fileState.store(ok ? TimelineEvent::fsWritten : TimelineEvent::fsFailed);
            buffer->setBusy(false);
            // After a failed write the samples are still needed, because a later save writes them
            // again.
            if (ok)
            {
                buffer->unload();
            }
        }
        // Tells the destructor that the outcome is recorded and the busy mark given back.
        m_ran = true;
        m_signer->deinit();
        m_signer.reset();
        const double elapsedNs = elapsedSince(startedNs);
        Log::d(TAG, "offloaded i/o, signed, event %s to '%s' completed in %f nanoseconds (%f milliseconds)",
               m_event->m_id.c_str(), m_event->m_uri.c_str(), elapsedNs, elapsedNs / 1e6);
    }

private:
    TimelineEvent* m_event;
    std::string m_path;
    std::string m_metadata;
    std::unique_ptr<EventSigner> m_signer;
    bool m_ran = false;
};

TimelineEvent::TimelineEvent()
{
    // These keys are the member names that toJson writes and fromJson looks up, so changing one
    // changes the file format.
    thisNodeId.key = "thisNodeId";
    direction.key = "direction";
    groupId.key = "groupId";
    groupName.key = "groupName";
    alias.key = "alias";
    nodeId.key = "nodeId";
    rxTxFlags.key = "rxTxFlags";
    rxTxPriority.key = "rxTxPriority";
    rxTxSubchannelTag.key = "rxTxSubchannelTag";
    txId.key = "txId";
    clearContent();
}

TimelineEvent::~TimelineEvent()
{
    if (m_attachment != nullptr)
    {
        m_attachment->__release_a_reference();
    }
}

// Leaves m_timeline, m_fileState and m_rawDocument alone, which is why deserialize resets the raw
// document itself.
void TimelineEvent::clearContent()
{
    if (m_attachment != nullptr)
    {
        m_attachment->__release_a_reference();
        m_attachment = nullptr;
    }
    m_id.clear();
    m_uri.clear();
    m_type = ConfigurationObjects::TimelineEvent::etUndefined;
    m_attachmentType = atNone;
    m_started = 0;
    m_ended = 0;
    // A fresh event counts as in progress until commit, or until fromJson finds no such flag in
    // the document.
    m_inProgress = true;
    m_archived = false;
    thisNodeId.clear();
    direction.clear();
    groupId.clear();
    groupName.clear();
    alias.clear();
    nodeId.clear();
    rxTxFlags.clear();
    rxTxPriority.clear();
    rxTxSubchannelTag.clear();
    txId.clear();
}

// A plain pointer without a reference: a counted one would form a cycle with the timeline's list.
// With null, changes go unreported and save answers false.
void TimelineEvent::setTimeline(Timeline* timeline)
{
    m_timeline = timeline;
}

Timeline* TimelineEvent::getTimeline() const
{
    return m_timeline;
}

// Like the setters of type, attachment type, start and uri, this does not mark the timeline;
// allocateEvent, which calls them, clears the saved mark itself.
void TimelineEvent::setId(const std::string& id)
{
    m_id = id;
}

void TimelineEvent::setType(ConfigurationObjects::TimelineEvent::EventType_t type)
{
    m_type = type;
}

void TimelineEvent::setAttachmentType(AttachmentType_t type)
{
    m_attachmentType = type;
}

void TimelineEvent::setStarted(uint64_t ms)
{
    m_started = ms;
}

// An end set here survives commit, which fills in the current time only while the end is 0.
void TimelineEvent::setEnded(uint64_t ms)
{
    m_ended = ms;
    markDirty();
}

void TimelineEvent::setUri(const std::string& uri)
{
    m_uri = uri;
}

void TimelineEvent::setThisNodeId(const std::string& value)
{
    thisNodeId.set(value);
    markDirty();
}

void TimelineEvent::setGroupInfo(const std::string& id, const std::string& name)
{
    groupId.set(id);
    groupName.set(name);
    markDirty();
}

void TimelineEvent::setAlias(const std::string& value)
{
    alias.set(value);
    markDirty();
}

void TimelineEvent::setNodeId(const std::string& value)
{
    nodeId.set(value);
    markDirty();
}

void TimelineEvent::setDirection(ConfigurationObjects::TimelineEvent::Direction_t value)
{
    direction.set(value);
    markDirty();
}

// Takes the timeline's lock, which comes before the buffer's in the lock order, so it must not be
// called with the buffer locked.
void TimelineEvent::markDirty()
{
    if (m_timeline != nullptr)
    {
        m_timeline->markUnsaved();
    }
}

void TimelineEvent::setAttachment(AudioRecordingBuffer* buffer)
{
    if (buffer != nullptr)
    {
        // Added before the old one is released, so setting the same buffer again cannot destroy
        // it.
        buffer->__add_a_reference();
    }
    if (m_attachment != nullptr)
    {
        m_attachment->__release_a_reference();
    }
    m_attachment = buffer;
    markDirty();
}

// Marking the timeline lets an autosave refresh the row during a recording, since its metadata
// carries the audio length. The WAVE file itself waits for commit.
void TimelineEvent::writeAudio(const int16_t* samples, size_t count)
{
    if (m_attachmentType == atAudioRecordingBuffer && m_attachment != nullptr)
    {
        m_attachment->write(samples, count);
    }
    markDirty();
}

void TimelineEvent::commit()
{
    if (m_ended == 0)
    {
        m_ended = Utils::getWallclockMs();
    }
    // Cleared before save(), so the file and the row written there no longer say inProgress.
    m_inProgress = false;
    const bool audio = m_attachmentType == atAudioRecordingBuffer && m_attachment != nullptr;
    if (audio)
    {
        // save() writes a WAVE file only for a finalized buffer, so this has to come first.
        m_attachment->finalize();
    }
    // The result is not looked at: the file state holds the outcome, and onEventCommitted keeps
    // the event listed unless it is written.
    save();
    // A queued write still needs the samples; its writer unloads the buffer once the file is in
    // place.
    if (audio && getFileState() == fsWritten)
    {
        m_attachment->unload();
    }
    if (m_timeline != nullptr)
    {
        // Last step: the timeline may release the event.
        m_timeline->onEventCommitted(this);
    }
}

// Writes the event's file and queues its row. True does not prove that the file exists: a signed
// recording may only be queued, and an unfinished one gets just its row. Callers that need to know
// ask getFileState().
bool TimelineEvent::save()
{
    const uint64_t startedNs = Utils::getTickNanos();
    const std::string wrapped = toJsonString(true);
    std::string metadata = wrapped;

    // The comparison stops at the end of a shorter uri, so an empty one is refused here too.
    if (m_uri.compare(0, std::strlen(FILE_SCHEME), FILE_SCHEME) != 0)
    {
        Log::f(TAG, "unsupported event uri '%s'", m_uri.c_str());
        return false;
    }
    if (m_timeline == nullptr)
    {
        return false;
    }
    const std::string path = m_uri.substr(std::strlen(FILE_SCHEME));
    // An event committed before the timeline's first autosave (a host marker) still gets its file.
    const std::string directory = directoryOf(path);
    if (!directory.empty())
    {
        Utils::makePath(directory.c_str(), 0700);
    }

    // An empty certificate or key turns signing off just as the flag does.
    const bool signing =
        !m_timeline->isSigningDisabled() && !m_timeline->getCertificate().empty() && !m_timeline->getKey().empty();
    TimelineIo* io = m_timeline->getIo();
    bool fileOk = true;
    bool offloaded = false;

    // Without an attachment the JSON is the file itself, rewritten on each save even while the
    // event is in progress.
    if (m_attachment == nullptr)
    {
        const nlohmann::json document = toJson();
        nlohmann::json outer = nlohmann::json::object();
        outer[WRAPPER_KEY] = document;
        if (signing)
        {
            EventSigner signer;
            if (!signer.init(m_timeline->getCertificate(), m_timeline->getKey()))
            {
                Log::e(TAG, "cannot initialize signer for event '%s'", m_id.c_str());
            }
            else
            {
                // The signature covers the inner document without its wrapper. The outer object is
                // dumped with the same settings, so these bytes appear unchanged inside the file.
                const std::string signedText = dump(document);
                signer.addData(signedText.data(), signedText.size());
                signer.finalize();
                // After a signing error the event is still written, but without the signature
                // member.
                if (!signer.getErrorEncountered())
                {
                    outer["signature"] = {{"cert", signer.getCertificatePem()},
                                          {"sig", signer.getSignatureHexString()}};
                }
                signer.deinit();
            }
        }
        const std::string text = dump(outer);
        fileOk = writeTextFile(path, text);
        if (fileOk)
        {
            // Gives the row the same text as the file, signature included. After a failed write
            // the row keeps the plain wrapped document.
            metadata = text;
        }
        m_fileState.store(fileOk ? fsWritten : fsFailed);
    }
    else if (m_attachmentType == atAudioRecordingBuffer)
    {
        m_attachment->lock();
        // Before the buffer is finalized there is no file to write. While a write is pending, a
        // second one would use the same temporary name.
        if (m_attachment->isFinalized() && getFileState() != fsPending)
        {
            std::unique_ptr<EventSigner> signer;
            if (signing)
            {
                signer = std::make_unique<EventSigner>();
                if (!signer->init(m_timeline->getCertificate(), m_timeline->getKey()))
                {
                    Log::e(TAG, "cannot initialize signer for event '%s'", m_id.c_str());
                    // Leads to the unsigned write below, so the recording still gets its file.
                    signer.reset();
                }
            }
            if (signer)
            {
                // Both are set before submit(), because the writer resets them when it runs or is
                // dropped.
                m_attachment->setBusy(true);
                m_fileState.store(fsPending);
                auto writer = std::make_shared<TimelineEventWriter>(this, path, metadata, std::move(signer));
                // Without an executor the job counts as refused and is run below.
                offloaded = io != nullptr && io->submit("save", [writer]() { writer->run(); });
                if (offloaded && getFileState() == fsFailed)
                {
                    // Accepted but dropped unrun (executor closing): a failed save, tried again later.
                    fileOk = false;
                }
                if (!offloaded)
                {
                    // Refused: write here. The writer still owns the signer; run it on this thread.
                    writer->run();
                    // The inline run has already stored its final state, so the result is known
                    // here, unlike that of a queued write.
                    fileOk = getFileState() == fsWritten;
                    const double elapsedNs = elapsedSince(startedNs);
                    Log::d(TAG, "inline i/o, signed, event %s to '%s' completed in %f nanoseconds (%f milliseconds)",
                           m_id.c_str(), m_uri.c_str(), elapsedNs, elapsedNs / 1e6);
                }
            }
            else
            {
                // Done on this thread with the buffer locked; the null signer gives a file without
                // signature.
                fileOk = writeWaveFile(path, *m_attachment, metadata, nullptr);
                m_fileState.store(fileOk ? fsWritten : fsFailed);
            }
        }
        m_attachment->unlock();
    }

    // The row is handled apart from the file: trouble here is only logged and does not change the
    // answer.
    if (io != nullptr)
    {
        if (!io->isAttached())
        {
            Log::w(TAG, "timeline i/o has stopped: event %s saved without its database row", m_id.c_str());
        }
        else if (io->hasDatabase())
        {
            // The values are copied now, because the event may change or be released before the
            // job runs.
            auto row = std::make_shared<EventRow>();
            fillRow(*row, metadata);
            TimelineIo* shared = io;
            shared->__add_a_reference();
            const bool submitted = io->submit("save", [shared, row]() {
                if (!shared->withDatabase([&row](sqlite3* database) { writeRow(database, *row); }))
                {
                    Log::w(TAG, "timeline i/o has stopped: row of event %s not written", row->eventId.c_str());
                }
            });
            if (!submitted)
            {
                Log::w(TAG, "row of event %s dropped: \"timelineIo\" refused it", m_id.c_str());
            }
            shared->__release_a_reference();
        }
    }

    if (!offloaded)
    {
        const double elapsedNs = elapsedSince(startedNs);
        Log::d(TAG, "inline event i/o operation for %s completed in %f nanoseconds (%f milliseconds)", m_id.c_str(),
               elapsedNs, elapsedNs / 1e6);
    }
    return fileOk;
}

// Optional fields are written only when set, flags only when true and the end only when it is not
// 0. fromJson reads a missing flag as false and a missing end as 0, so nothing is lost.
nlohmann::json TimelineEvent::toJson() const
{
    nlohmann::json document = nlohmann::json::object();
    document["id"] = m_id;
    document["type"] = static_cast<int32_t>(m_type);
    document["started"] = m_started;
    if (thisNodeId.isSet)
    {
        document[thisNodeId.key] = thisNodeId.value;
    }
    if (direction.isSet)
    {
        document[direction.key] = direction.value;
    }
    if (groupId.isSet)
    {
        document[groupId.key] = groupId.value;
    }
    if (groupName.isSet)
    {
        document[groupName.key] = groupName.value;
    }
    if (alias.isSet)
    {
        document[alias.key] = alias.value;
    }
    if (nodeId.isSet)
    {
        document[nodeId.key] = nodeId.value;
    }
    if (rxTxFlags.isSet)
    {
        document[rxTxFlags.key] = rxTxFlags.value;
    }
    if (rxTxPriority.isSet)
    {
        document[rxTxPriority.key] = rxTxPriority.value;
    }
    if (rxTxSubchannelTag.isSet)
    {
        document[rxTxSubchannelTag.key] = rxTxSubchannelTag.value;
    }
    if (txId.isSet)
    {
        document[txId.key] = txId.value;
    }
    if (!m_uri.empty())
    {
        document["uri"] = m_uri;
    }
    if (m_inProgress)
    {
        document["inProgress"] = true;
    }
    if (m_archived)
    {
        document["archived"] = true;
    }
    if (m_ended != 0)
    {
        document["ended"] = m_ended;
    }
    if (m_attachmentType == atAudioRecordingBuffer && m_attachment != nullptr)
    {
        // Held so that the count, rate and channels belong to the same moment.
        m_attachment->lock();
        const uint64_t samples = m_attachment->getSampleCount();
        // Widened before multiplying, so a high rate with many channels cannot overflow 32 bits.
        const int64_t perSecond =
            static_cast<int64_t>(m_attachment->getSamplingRate()) * static_cast<int64_t>(m_attachment->getChannels());
        m_attachment->unlock();
        // The count covers all channels: 16000 samples at 8000 Hz make 2000 ms in mono and 1000 ms
        // in stereo. A zero rate or channel count gives 0 instead of a division by zero.
        const double ms = perSecond > 0 ? static_cast<double>(samples) * 1000.0 / static_cast<double>(perSecond) : 0.0;
        document["audio"] = {{"ms", ms}, {"samples", samples}};
    }
    return document;
}

std::string TimelineEvent::toJsonString(bool wrapped) const
{
    const std::string text = dump(toJson());
    if (!wrapped)
    {
        return text;
    }
    // The inner text is already JSON, so it is spliced in as it is: {"id":"abc"} becomes
    // {"vocadeEvent":{"id":"abc"}}.
    return std::string("{\"") + WRAPPER_KEY + "\":" + text + "}";
}

// The three required members go into locals first, so a document lacking one leaves the event's
// own fields untouched.
bool TimelineEvent::fromJson(const nlohmann::json& document)
{
    std::string id;
    unsigned short type = 0;
    unsigned long long started = 0;
    const char* failure = nullptr;
    if (!JsonUtils::get(document, "id", id))
    {
        failure = "no id";
    }
    else if (!JsonUtils::get(document, "type", type))
    {
        failure = "no type";
    }
    else if (!JsonUtils::get(document, "started", started))
    {
        failure = "no started";
    }
    if (failure != nullptr)
    {
        Log::d(TAG, "cannot read event: %s", failure);
        return false;
    }
    m_id = id;
    m_type = static_cast<ConfigurationObjects::TimelineEvent::EventType_t>(type);
    m_started = started;
    // A missing or mistyped flag becomes false, which replaces the true that clearContent gives
    // inProgress.
    JsonUtils::get(document, "inProgress", m_inProgress, false);
    JsonUtils::get(document, "archived", m_archived, false);
    unsigned long long ended = 0;
    JsonUtils::get(document, "ended", ended, 0);
    m_ended = ended;
    JsonUtils::get(document, "uri", m_uri);

    // A missing text keeps its field as it was rather than clearing it, so deserialize empties the
    // event beforehand.
    for (OptionalValue<std::string>* text : {&thisNodeId, &groupId, &groupName, &alias, &nodeId})
    {
        std::string value;
        if (JsonUtils::get(document, text->key.c_str(), value))
        {
            text->set(value);
        }
    }
    // Shared by the lookups below, which use it only after a true answer. A number outside 0 to
    // 65535 counts as missing.
    unsigned short number16 = 0;
    if (JsonUtils::get(document, direction.key.c_str(), number16))
    {
        direction.set(number16);
    }
    for (OptionalValue<uint16_t>* number : {&rxTxFlags, &rxTxPriority, &rxTxSubchannelTag})
    {
        if (JsonUtils::get(document, number->key.c_str(), number16))
        {
            number->set(number16);
        }
    }
    // Transmit ids use the full unsigned 32-bit range, up to 4294967295.
    unsigned int number32 = 0;
    if (JsonUtils::get(document, txId.key.c_str(), number32))
    {
        txId.set(number32);
    }
    return true;
}

// Clears first, so unreadable text leaves an empty event instead of the former content.
bool TimelineEvent::deserialize(const char* text)
{
    clearContent();
    m_rawDocument = nlohmann::json();
    if (text == nullptr)
    {
        return false;
    }
    // Exceptions are switched off, so broken text gives a discarded value instead of throwing.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
    {
        return false;
    }
    const auto it = parsed.find(WRAPPER_KEY);
    if (it == parsed.end())
    {
        return false;
    }
    // Keeps the whole inner document, including members that fromJson does not take up, such as
    // audio. It stays available even when fromJson then fails.
    m_rawDocument = std::move(*it);
    return fromJson(m_rawDocument);
}

const std::string& TimelineEvent::getId() const
{
    return m_id;
}

ConfigurationObjects::TimelineEvent::EventType_t TimelineEvent::getType() const
{
    return m_type;
}

TimelineEvent::AttachmentType_t TimelineEvent::getAttachmentType() const
{
    return m_attachmentType;
}

uint64_t TimelineEvent::getStarted() const
{
    return m_started;
}

uint64_t TimelineEvent::getEnded() const
{
    return m_ended;
}

bool TimelineEvent::isInProgress() const
{
    return m_inProgress;
}

bool TimelineEvent::isArchived() const
{
    return m_archived;
}

const std::string& TimelineEvent::getUri() const
{
    return m_uri;
}

// Not counted for the caller, and null when the event has no attachment.
AudioRecordingBuffer* TimelineEvent::getAttachment() const
{
    return m_attachment;
}

const nlohmann::json& TimelineEvent::getRawDocument() const
{
    return m_rawDocument;
}

// Read atomically, because the writer may store the state from the executor's thread.
TimelineEvent::FileState_t TimelineEvent::getFileState() const
{
    return static_cast<FileState_t>(m_fileState.load());
}

// Optional fields go in by value without asking isSet, so the row, unlike the JSON, does not show
// which ones were unset.
void TimelineEvent::fillRow(EventRow& row, const std::string& metadata) const
{
    row.eventId = m_id;
    row.groupId = groupId.value;
    row.type = static_cast<int32_t>(m_type);
    row.direction = direction.value;
    row.thisNodeId = thisNodeId.value;
    // SQLite integers are signed 64-bit, hence the casts; millisecond times fit easily.
    row.started = static_cast<int64_t>(m_started);
    row.ended = static_cast<int64_t>(m_ended);
    row.inProgress = m_inProgress ? 1 : 0;
    row.uri = m_uri;
    row.nodeId = nodeId.value;
    row.alias = alias.value;
    row.rxTxFlags = rxTxFlags.value;
    row.metadata = metadata;
    row.archived = m_archived ? 1 : 0;
    row.txId = txId.value;
}

// Writes at once on the calling thread. The plain INSERT answers a constraint code for an id
// already present, where the table keeps ids unique, instead of replacing the row. Success is
// SQLITE_DONE, not SQLITE_OK.
int TimelineEvent::insertRow(sqlite3* database, const std::string& metadata) const
{
    EventRow row;
    fillRow(row, metadata);
    return stepRow(database, row, false);
}
