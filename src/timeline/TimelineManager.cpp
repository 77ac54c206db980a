/*
 * Keeps one timeline per group and holds their event files within limits of age, count and size.
 * The policy and connection stored by configure are used by start, which makes the executor and
 * the TimelineIo that later timelines share. Housekeeping saves the timelines and, at intervals,
 * grooms: files are listed, marked and deleted together with their rows. The totals grooming
 * leaves behind are what admitNewEvent checks when a timeline wants another event. The main lock
 * is recursive because these paths nest, as when an admission starts a grooming.
 */
#include "timeline/TimelineManager.h"

#include "runtime/FileUtils.h"
#include "runtime/ILogger.h"
#include "runtime/ProcessUtils.h"
#include "runtime/TaskExecutor.h"
#include "security/RiffUtils.h"
#include "timeline/IGroupTimelineEventNotifier.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"
#include "timeline/TimelineIo.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <thread>

namespace {
const char* const TAG = "TimelineManager";
// Megabytes are decimal here: a maxStorageMb of 5 means 5000000 bytes, not 5242880.
constexpr uint64_t kBytesPerMb = 1000000;
const char* const kDeleteAllRows = "DELETE FROM timeline_events;";

bool endsWith(const std::string& text, const char* suffix)
{
    const size_t length = std::strlen(suffix);
    // The length test has to come first, since the subtraction would wrap around for a text
    // shorter than the suffix.
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

bool execute(sqlite3* database, const char* sql)
{
    return sqlite3_exec(database, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Larger age first.
bool AGE_SORT_COMPARATOR_OLDEST_FIRST(const TimelineManager::EventFileInfo* a, const TimelineManager::EventFileInfo* b)
{
    // The comparison must stay strict: sorting needs equal ages to compare false both ways, which
    // >= would break.
    return a->ageSecs > b->ageSecs;
}

// Deletes the event files (and "." temporary files) under the root, then the directories left empty,
// the root last; anything else stays. Answers how many entries went.
int wipeTree(const std::string& root)
{
    int removed = 0;
    static const char* extensions[] = {"wav", "json", "tmp", nullptr};
    for (const std::string& directory : Utils::getDirectorySubdirectories(root.c_str(), false))
    {
        if (directory == "." || directory == "..")
        {
            continue;
        }
        const std::string path = root + "/" + directory;
        for (const std::string& file : Utils::getDirectoryFiles(path.c_str(), extensions, false))
        {
            // Event files, and the hidden temporary names their writes go through.
            const bool eventFile = file[0] != '.' && (endsWith(file, ".wav") || endsWith(file, ".json"));
            const bool temporary = file[0] == '.' && endsWith(file, ".tmp");
            if ((eventFile || temporary) && Utils::deleteFile((path + "/" + file).c_str()) == 0)
            {
                ++removed;
            }
        }
        if (Utils::deleteDir(path.c_str()) == 0)
        {
            ++removed;
        }
    }
    if (Utils::deleteDir(root.c_str()) == 0)
    {
        ++removed;
    }
    // Directories count as well as files: a root with one group directory of three event files
    // gives 5 when everything can be deleted.
    return removed;
}
// The process id in a temporary name ".<event file>.<pid>.tmp"; 0 when the name carries none.
long writerOfTemporary(const std::string& file)
{
    // The caller has checked the ".tmp" ending, so the size is at least 4. For ".a.wav.123.tmp"
    // end is 10, the search from index 9 finds the dot at 6, and the digits at 7 to 9 give 123.
    // For a bare ".tmp" end is 0, the search covers the whole name and finds dot 0, and the next
    // test answers 0.
    const size_t end = file.size() - 4; // before ".tmp"
    const size_t dot = file.find_last_of('.', end - 1);
    if (dot == std::string::npos || dot + 1 >= end)
    {
        return 0;
    }
    long pid = 0;
    for (size_t i = dot + 1; i < end; ++i)
    {
        // The bound is tested before each multiplication, so the largest possible answer is
        // 41943049, which neither overflows nor gets cut by the later cast to pid_t.
        if (file[i] < '0' || file[i] > '9' || pid > 4194304)
        {
            return 0;
        }
        pid = pid * 10 + (file[i] - '0');
    }
    return pid;
}

// Deletes the hidden temporary files event writes leave behind when interrupted: those of this process and
// of writers that no longer run; another live engine's writes in progress stay. One summary line.
void removeTemporaryFiles(const std::string& root)
{
    static const char* extensions[] = {"tmp", nullptr};
    const long self = Utils::getProcessId();
    size_t removed = 0;
    size_t kept = 0;
    for (const std::string& directory : Utils::getDirectorySubdirectories(root.c_str(), false))
    {
        if (directory.empty() || directory[0] == '.')
        {
            continue;
        }
        const std::string path = root + "/" + directory;
        for (const std::string& file : Utils::getDirectoryFiles(path.c_str(), extensions, false))
        {
            if (file[0] != '.' || !endsWith(file, ".tmp"))
            {
                continue;
            }
            const long writer = writerOfTemporary(file);
            // Signal 0 sends nothing and only asks whether the process exists; EPERM means it does
            // but may not be signalled. A name without a usable id gives 0, so its file is
            // deleted, and testing writer > 0 first keeps that 0 from kill, where it would stand
            // for the caller's whole process group.
            if (writer > 0 && writer != self && (::kill(static_cast<pid_t>(writer), 0) == 0 || errno == EPERM))
            {
                ++kept;
                continue;
            }
            if (Utils::deleteFile((path + "/" + file).c_str()) == 0)
            {
                ++removed;
            }
        }
    }
    if (removed > 0 || kept > 0)
    {
        Log::i(TAG, "removed %zu leftover temporary event files; kept %zu of running writers", removed, kept);
    }
}
} // namespace

TimelineManager::TimelineManager() = default;

TimelineManager::~TimelineManager()
{
    // Stopping first lets the queued writes finish while the map still holds its references to the
    // timelines.
    stop();
    std::map<std::string, Timeline*> timelines;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // The map is emptied under the lock but its timelines are released after it, so a timeline
        // destroyed by that release does not run its destructor with m_lock held.
        timelines.swap(m_timelines);
    }
    for (auto& entry : timelines)
    {
        // A timeline a group still holds makes events without this manager's limits from now on.
        entry.second->setEventAdmission(nullptr);
        entry.second->__release_a_reference();
    }
    if (m_io != nullptr)
    {
        m_io->__release_a_reference();
        m_io = nullptr;
    }
}

void TimelineManager::setNodeId(const std::string& nodeId)
{
    m_nodeId = nodeId;
}

void TimelineManager::setGroupTimelineEventNotifier(IGroupTimelineEventNotifier* notifier)
{
    m_notifier = notifier;
}

void TimelineManager::setClocks(Clock monotonicMs, Clock wallclockSecs)
{
    // An empty function brings back the built-in clock, because nowMs and nowSecs test each one
    // before calling it.
    m_monotonicMs = std::move(monotonicMs);
    m_wallclockSecs = std::move(wallclockSecs);
}

uint64_t TimelineManager::nowMs() const
{
    return m_monotonicMs ? m_monotonicMs() : Utils::getTickMs();
}

// Wall-clock seconds, because gatherEventFiles subtracts file modification times from them. nowMs
// serves only for measuring intervals.
uint64_t TimelineManager::nowSecs() const
{
    return m_wallclockSecs ? m_wallclockSecs() : Utils::getWallclockMs() / 1000;
}

// Only stores settings; opening the executor, wiping and rebuilding wait for start. A null policy
// answers false and leaves the earlier settings as they were.
bool TimelineManager::configure(const ConfigurationObjects::EnginePolicyTimelines* policy, sqlite3* database,
                                bool maintenance)
{
    if (policy == nullptr)
    {
        Log::w(TAG, "no configuration provided");
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_policy = *policy;
    // A negative limit means no storage rather than a wrapped-around huge one.
    m_quotaTotal = static_cast<uint64_t>(std::max<int32_t>(m_policy.maxStorageMb, 0)) * kBytesPerMb;
    m_quotaUsed = 0;
    Log::i(TAG, "timeline manager configured for %zu storage bytes", static_cast<size_t>(m_quotaTotal));
    m_database = database;
    m_maintenance = maintenance;
    return true;
}

// Needs configure first, since the policy decides about wiping and m_database goes into the new
// TimelineIo. A call while already started changes nothing and answers true.
bool TimelineManager::start()
{
    if (m_started)
    {
        return true;
    }
    m_started = true;
    // With 0 as the last grooming time, the first housekeeping grooms as soon as the clock's
    // reading itself reaches the interval.
    m_lastGroomingMs = 0;
    m_executor = std::make_unique<TaskExecutor>();
    m_executor->setName("timelineIo");
    m_executor->setMaxQueueDepth(0);
    m_executor->start();
    // stop detaches m_io but keeps the object, so a second start finds the old one here and gives
    // up the manager's reference before replacing it.
    if (m_io != nullptr)
    {
        m_io->__release_a_reference();
    }
    m_io = new TimelineIo(m_executor.get(), m_database);
    m_io->__add_a_reference();
    if (m_policy.ephemeral)
    {
        wipe();
    }
    if (m_maintenance)
    {
        Log::i(TAG, "rebuilding timeline database due to maintenance flag set by engine");
        rebuildDatabase();
        if (m_policy.ephemeral)
        {
            // Files that survived the first wipe have just been indexed by the rebuild; wiping
            // again removes those rows.
            wipe();
        }
    }
    return true;
}

// The order matters: refuse new tasks, let the queue drain, detach the TimelineIo, and only then
// destroy the executor, to which the TimelineIo holds a plain pointer.
bool TimelineManager::stop()
{
    if (!m_started)
    {
        return true;
    }
    m_started = false;
    m_executor->setAcceptingNewTasks(false);
    // Both conditions are needed: the queue can be empty while the last write is still running.
    // The wait has no time limit, so stop blocks for as long as the writes take.
    while (m_executor->isExecutingTask() || m_executor->getQueuedTaskCount() > 0)
    {
        Log::d(TAG, "waiting for signing tasks to complete");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Timelines still alive (a group released later) then write files inline and no rows.
    m_io->detach();
    m_executor->stop();
    m_executor.reset();
    if (m_policy.ephemeral)
    {
        // Wiping after the drain also catches the files that the last queued writes produced.
        wipe();
    }
    return true;
}

void TimelineManager::wipe()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Without a database the files are still removed.
    if (m_database != nullptr)
    {
        execute(m_database, kDeleteAllRows);
    }
    const int removed = wipeTree(m_policy.storageRoot);
    if (removed > 0)
    {
        Log::i(TAG, "purged %d events and containers", removed);
    }
}

void TimelineManager::performHousekeeping()
{
    const uint64_t now = nowMs();
    // A timeline's save reads its events' recording buffers under their locks, and a buffer takes this
    // manager's lock for its quota: the timelines are run with the manager's lock released, each held by a
    // reference of its own.
    std::vector<Timeline*> timelines;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        timelines.reserve(m_timelines.size());
        for (auto& entry : m_timelines)
        {
            // Keeps the timeline alive if another thread unloads its group before its turn comes.
            entry.second->__add_a_reference();
            timelines.push_back(entry.second);
        }
    }
    for (Timeline* timeline : timelines)
    {
        timeline->performHousekeeping(now);
        timeline->__release_a_reference();
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const uint64_t interval = static_cast<uint64_t>(std::max<int64_t>(m_policy.groomingIntervalSecs, 0)) * 1000;
    // With an interval of 60 s and a last grooming at 100000 ms, a call at 159999 does nothing and
    // one at 160000 grooms. An interval of 0 or less grooms on every call.
    if (now - m_lastGroomingMs >= interval)
    {
        m_lastGroomingMs = now;
        groomEvents();
    }
}

// gatherEventFiles turns the directory name back into the group id with textOfDirectoryName, so
// the two conversions have to change together.
std::string TimelineManager::groupDirectoryOf(const std::string& groupId) const
{
    return m_policy.storageRoot + "/" + Utils::directoryNameOf(groupId);
}

// Answers the group's timeline, making it on first request; either way the caller owns one
// reference and must release it. A null id is treated as the empty one. For a timeline that
// already exists the given name is ignored.
Timeline* TimelineManager::allocateTimeline(const char* groupId, const char* groupName)
{
    const std::string id = groupId != nullptr ? groupId : "";
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const auto found = m_timelines.find(id);
    if (found != m_timelines.end())
    {
        found->second->__add_a_reference();
        return found->second;
    }
    auto* timeline = new Timeline(id, groupName != nullptr ? groupName : "");
    timeline->setIo(m_io);
    timeline->setAutosaveIntervalSecs(m_policy.autosaveIntervalSecs);
    timeline->setQuotaManager(this);
    // The callback captures this manager by plain pointer, so it has to be cleared before the
    // manager goes away; unloadGroupTimeline and the destructor both do so.
    timeline->setEventAdmission([this] { return admitNewEvent(); });
    timeline->setNodeId(m_nodeId);
    timeline->setNotifier(m_notifier);
    // With timelines disabled the caller still gets a usable object, but one that was given no
    // directory and no signing settings, and admitNewEvent then admits its events without counting
    // them.
    if (m_policy.enabled)
    {
        timeline->setGroupDirectory(groupDirectoryOf(id));
        timeline->setSigningDisabled(m_policy.disableSigningAndVerification);
        if (m_policy.disableSigningAndVerification)
        {
            Log::w(TAG, "timeline has been prevented from performing tamper-proof signing and verification operations");
        }
        else
        {
            const std::string& certificate = m_policy.security.certificate;
            const std::string& key = m_policy.security.key;
            timeline->setSigning(certificate, key);
            // By these messages signing needs both certificate and key, verification the
            // certificate alone: a missing key logs one warning, a missing certificate logs both.
            if (certificate.empty() || key.empty())
            {
                Log::w(TAG, "timeline will not be able to perform tamper-proofing signing operations");
            }
            if (certificate.empty())
            {
                Log::w(TAG, "timeline will not be able to perform tamper-proofing verification operations");
            }
        }
    }
    // One reference for the map (released by unloadGroupTimeline), one for the caller.
    timeline->__add_a_reference();
    m_timelines[id] = timeline;
    timeline->__add_a_reference();
    return timeline;
}

void TimelineManager::unloadGroupTimeline(const char* groupId)
{
    Timeline* timeline = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        const auto found = m_timelines.find(groupId != nullptr ? groupId : "");
        if (found == m_timelines.end())
        {
            return;
        }
        timeline = found->second;
        // The reference the map held now belongs to the local pointer and is given back at the end
        // of the method.
        m_timelines.erase(found);
        timeline->setEventAdmission(nullptr);
    }
    if (m_policy.enabled)
    {
        const uint64_t startedNs = Utils::getTickNanos();
        // Runs with m_lock released for the reason given in performHousekeeping: saving takes
        // buffer locks, and a buffer in turn takes this manager's lock.
        timeline->save();
        const double elapsedNs = static_cast<double>(Utils::getTickNanos() - startedNs);
        Log::d(TAG, "saved timeline for group %s in %f nanoseconds (%f milliseconds)", timeline->getGroupId().c_str(),
               elapsedNs, elapsedNs / 1e6);
    }
    timeline->__release_a_reference();
}

// Grants as much of the request as is left and answers that amount, which may be smaller or 0; the
// caller should later release what was granted, not what it asked for. With 1000000 in total and
// 999000 used, a request for 4096 gets 1000 and the next one gets 0.
size_t TimelineManager::allocateQuotaBytes(size_t bytes)
{
    if (bytes == 0)
    {
        Log::e(TAG, "request for 0 bytes!!");
        return 0;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const uint64_t available = m_quotaTotal > m_quotaUsed ? m_quotaTotal - m_quotaUsed : 0;
    const uint64_t grant = std::min<uint64_t>(available, bytes);
    m_quotaUsed += grant;
    // Only a partial grant is logged; a grant of 0 is left for the caller to notice.
    if (grant < bytes && grant != 0)
    {
        Log::w(TAG, "allocateQuotaBytes had a request for %zu bytes but we're low on available space - %zu returned",
               bytes, static_cast<size_t>(grant));
    }
    return static_cast<size_t>(grant);
}

void TimelineManager::releaseQuotaBytes(size_t bytes)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Clamped at 0, because an unsigned subtraction below it would wrap to a huge use count and
    // block every later grant.
    if (bytes > m_quotaUsed)
    {
        m_quotaUsed = 0;
        Log::e(TAG, "releaseQuotaBytes of %zu results in negative use count", bytes);
        return;
    }
    m_quotaUsed -= bytes;
}

// Appends one entry per event file found one directory level below the root and answers the sum of
// their sizes in bytes. Hidden names are skipped, which leaves out temporary files of writes in
// progress.
uint64_t TimelineManager::gatherEventFiles(const std::string& root, std::vector<EventFileInfo>& list, uint64_t nowSecs)
{
    uint64_t total = 0;
    static const char* extensions[] = {"wav", "json", nullptr};
    for (const std::string& directory : Utils::getDirectorySubdirectories(root.c_str(), false))
    {
        if (directory.empty() || directory[0] == '.')
        {
            continue;
        }
        std::string groupId;
        if (!Utils::textOfDirectoryName(directory, groupId))
        {
            // A name that cannot be converted back stands in as the group id, so its files still
            // count towards the limits and can be groomed.
            groupId = directory;
        }
        const std::string folder = root + "/" + directory;
        for (const std::string& file : Utils::getDirectoryFiles(folder.c_str(), extensions, false))
        {
            if (file.empty() || file[0] == '.')
            {
                continue;
            }
            const std::string path = folder + "/" + file;
            struct stat st;
            // A file can vanish between the listing and this call; it is then logged and left out
            // of both list and total.
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            {
                Log::e(TAG, "failed to stat '%s'", path.c_str());
                continue;
            }
            EventFileInfo info;
            info.groupId = groupId;
            info.path = path;
            // Signed arithmetic gives a file dated ahead of the clock a small negative age: at
            // 1000 s, a file modified at 1010 has age -10. Unsigned values would make it look
            // extremely old.
            info.ageSecs = static_cast<int64_t>(nowSecs) - static_cast<int64_t>(st.st_mtime);
            info.size = static_cast<uint64_t>(st.st_size);
            list.push_back(info);
            total += info.size;
        }
    }
    return total;
}

// Finds the open event behind a file, taking the file's base name as the event id, and remembers
// the outcome so each file is looked up once. The caller must hold m_lock. An event found stays
// referenced until the end of groomEvents.
void TimelineManager::identifyOpenEvent(EventFileInfo& info)
{
    if (info.lookedUp)
    {
        return;
    }
    info.lookedUp = true;
    const auto found = m_timelines.find(info.groupId);
    if (found != m_timelines.end())
    {
        info.openEvent = found->second->getActiveEvent(Utils::getFileBaseName(info.path).c_str());
    }
}

// Marks files in three passes, by age, by count and by total size, each starting from what the
// earlier ones left, and then deletes all marked files at once. Events in progress are passed
// over, so a limit can still be exceeded afterwards.
void TimelineManager::groomEvents()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::vector<EventFileInfo> files;
    const uint64_t total = gatherEventFiles(m_policy.storageRoot, files, nowSecs());
    uint64_t freed = 0;
    // These pointers, like those in oldestFirst, refer into files, which must not grow or be
    // reordered from here on.
    std::vector<EventFileInfo*> marked;
    const uint64_t storageLimit = static_cast<uint64_t>(std::max<int32_t>(m_policy.maxStorageMb, 0)) * kBytesPerMb;
    const size_t maxEvents = static_cast<size_t>(std::max<int32_t>(m_policy.maxEvents, 0));

    auto inProgress = [this](EventFileInfo& info) {
        identifyOpenEvent(info);
        // An event that is open but no longer in progress may be removed; the deletion below then
        // has its timeline abandon it.
        return info.openEvent != nullptr && info.openEvent->isInProgress();
    };
    // Nothing is deleted yet. Until then files.size() - marked.size() and total - freed say what
    // would remain, and since no file is marked twice, neither can drop below zero.
    auto mark = [&](EventFileInfo& info, const char* reason) {
        info.marked = true;
        freed += info.size;
        marked.push_back(&info);
        Log::d(TAG, "timeline event '%s' marked for deletion due to %s - age=%ld secs", info.path.c_str(), reason,
               static_cast<long>(info.ageSecs));
    };

    for (EventFileInfo& info : files)
    {
        // An age equal to the limit is already too old: with a limit of 3600, a file of 3599 s
        // stays and one of 3600 s is marked.
        if (info.ageSecs < m_policy.maxEventAgeSecs)
        {
            continue;
        }
        if (inProgress(info))
        {
            Log::w(TAG, "event '%s' targeted for removal by age is still in progress", info.path.c_str());
            continue;
        }
        mark(info, "age");
    }

    std::vector<EventFileInfo*> oldestFirst;
    auto sortOldestFirst = [&]() {
        // Sorted on first need and then shared by the count and size passes; both see each other's
        // marks because the entries are pointers.
        if (oldestFirst.empty())
        {
            for (EventFileInfo& info : files)
            {
                oldestFirst.push_back(&info);
            }
            std::stable_sort(oldestFirst.begin(), oldestFirst.end(), AGE_SORT_COMPARATOR_OLDEST_FIRST);
        }
    };

    // Ten files with two marked by age leave eight; with maxEvents at 5, the three oldest
    // remaining files that are not in progress are marked.
    if (files.size() - marked.size() > maxEvents)
    {
        sortOldestFirst();
        for (EventFileInfo* info : oldestFirst)
        {
            if (files.size() - marked.size() <= maxEvents)
            {
                break;
            }
            if (info->marked)
            {
                continue;
            }
            if (inProgress(*info))
            {
                Log::w(TAG, "event '%s' targeted for removal by count is still in progress", info->path.c_str());
                continue;
            }
            mark(*info, "scavanging for maxEvents");
        }
    }

    // With 12000000 bytes in total, 3000000 freed and a limit of 8000000, 9000000 remain. Marking
    // files of 600000 and 500000 bytes brings that to 7900000, and the pass stops there. A limit
    // of 0 marks every file that is not in progress.
    if (total - freed > storageLimit)
    {
        sortOldestFirst();
        for (EventFileInfo* info : oldestFirst)
        {
            if (total - freed <= storageLimit)
            {
                break;
            }
            if (info->marked)
            {
                continue;
            }
            if (inProgress(*info))
            {
                Log::w(TAG, "event '%s' targeted for removal by disk storage is still in progress", info->path.c_str());
                continue;
            }
            mark(*info, "scavanging for storage space");
        }
    }

    if (!marked.empty())
    {
        std::map<std::string, std::vector<std::string>> groomed;
        // Also works with a null database: the files are deleted and their ids collected, and the
        // row statements are skipped.
        auto deleteMarked = [&](sqlite3* database) {
            sqlite3_stmt* statement = nullptr;
            if (database != nullptr)
            {
                // A single transaction covers the whole batch, sparing SQLite a separate commit
                // for each deleted row.
                execute(database, "BEGIN EXCLUSIVE TRANSACTION;");
                if (sqlite3_prepare_v2(database, "DELETE FROM timeline_events WHERE event_id = ?;", -1, &statement,
                                       nullptr) != SQLITE_OK)
                {
                    sqlite3_finalize(statement);
                    statement = nullptr;
                }
            }
            for (EventFileInfo* info : marked)
            {
                const std::string eventId = Utils::getFileBaseName(info->path);
                groomed[info->groupId].push_back(eventId);
                Log::d(TAG, "grooming event %s::%s age=%ld secs", info->groupId.c_str(), eventId.c_str(),
                       static_cast<long>(info->ageSecs));
                if (info->openEvent != nullptr)
                {
                    const auto found = m_timelines.find(info->groupId);
                    if (found != m_timelines.end())
                    {
                        found->second->abandonEvent(info->openEvent);
                    }
                }
                Utils::deleteFile(info->path.c_str());
                if (statement != nullptr)
                {
                    sqlite3_bind_text(statement, 1, eventId.c_str(), static_cast<int>(eventId.size()),
                                      SQLITE_TRANSIENT);
                    sqlite3_step(statement);
                    // SQLite needs the reset before the statement can be bound and stepped again
                    // for the next file.
                    sqlite3_reset(statement);
                    sqlite3_clear_bindings(statement);
                }
            }
            // Finalizing a null statement does nothing, so this also suits the cases without one.
            // It precedes the commit so that no statement is left open.
            sqlite3_finalize(statement);
            if (database != nullptr)
            {
                execute(database, "COMMIT TRANSACTION;");
            }
        };
        // Under the lock the row writers hold, so no row write joins the transaction.
        if (m_database == nullptr || m_io == nullptr || !m_io->withDatabase(deleteMarked))
        {
            // withDatabase answers false only without having called the function, so the deletion
            // never runs twice.
            deleteMarked(m_database);
        }
        for (const auto& group : groomed)
        {
            nlohmann::json document = {{"events", group.second}};
            // The ids come from file names, which need not be valid UTF-8; the replace handler
            // keeps dump from throwing on them.
            const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            if (m_notifier != nullptr)
            {
                // Sent once per group after the commit, but with m_lock still held: a notifier may
                // call back into the manager on this thread, yet must not wait for another thread
                // that needs the lock.
                m_notifier->onGroupTimelineGroomed(group.first.c_str(), text.c_str(), nullptr);
            }
        }
    }

    if (files.size() - marked.size() > maxEvents)
    {
        Log::w(TAG, "could not groom all events (max=%d) - likely due to some being in progress", m_policy.maxEvents);
    }
    // Events not written yet count too (those already written are counted twice: the safe side).
    m_knownEventFiles = files.size() - marked.size();
    for (const auto& timeline : m_timelines)
    {
        m_knownEventFiles += timeline.second->getOpenEventCount();
    }
    m_knownEventBytes = total > freed ? total - freed : 0;
    // Admissions from here on are counted on top of the totals just taken.
    m_eventsSinceGrooming = 0;

    // Gives back the references identifyOpenEvent obtained. It has to follow the deletion, which
    // still uses openEvent.
    for (EventFileInfo& info : files)
    {
        if (info.openEvent != nullptr)
        {
            info.openEvent->__release_a_reference();
            info.openEvent = nullptr;
        }
    }
}

// Answers whether a timeline may create one more event, using the totals of the last grooming plus
// the admissions since, so the disk is read only when these say full. A yes counts the event at
// once, so ask once per event.
bool TimelineManager::admitNewEvent()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_policy.enabled)
    {
        return true;
    }
    const uint64_t maxEvents = static_cast<uint64_t>(std::max<int32_t>(m_policy.maxEvents, 0)) + kCreationSlack;
    const uint64_t maxBytes = static_cast<uint64_t>(std::max<int32_t>(m_policy.maxStorageMb, 0)) * kBytesPerMb;
    auto full = [&] {
        // Unlike the file count, the byte total does not grow between groomings. A storage limit
        // of 0 switches the byte test off here, while the count limit still applies.
        return m_knownEventFiles + m_eventsSinceGrooming >= maxEvents ||
               (maxBytes > 0 && m_knownEventBytes >= maxBytes);
    };
    if (full())
    {
        const uint64_t now = nowMs();
        // The flag lets the first early grooming run whatever the clock reads. After that the
        // interval applies, so a full timeline does not scan the disk again for every event it
        // refuses.
        if (!m_groomedEarly || now - m_lastEarlyGroomingMs >= kEarlyGroomingIntervalMs)
        {
            m_groomedEarly = true;
            m_lastEarlyGroomingMs = now;
            groomEvents();
        }
        // Asked again because a grooming just above would have refreshed the totals.
        if (full())
        {
            ++m_refusedEvents;
            {
                Log::limited(ILogger::lWarning, this, TAG,
                             "timeline is full (%llu events, %llu bytes) - refusing new events until grooming",
                             static_cast<unsigned long long>(m_knownEventFiles + m_eventsSinceGrooming),
                             static_cast<unsigned long long>(m_knownEventBytes));
            }
            return false;
        }
    }
    ++m_eventsSinceGrooming;
    return true;
}

// A running total that grooming does not reset.
uint64_t TimelineManager::getRefusedEventCount() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_refusedEvents;
}

// Replaces the index with rows read back from the event files, all in one transaction. Files that
// cannot be read or parsed are logged and skipped; only a failure of the transaction itself gives
// up the database.
void TimelineManager::rebuildDatabase()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_database == nullptr)
    {
        return;
    }
    const uint64_t startedNs = Utils::getTickNanos();
    size_t count = 0;
    bool failed = !execute(m_database, "BEGIN EXCLUSIVE TRANSACTION;");
    // The old rows go inside the transaction, so a failed rebuild keeps them.
    if (!failed)
    {
        failed = !execute(m_database, kDeleteAllRows);
    }
    if (!failed)
    {
        removeTemporaryFiles(m_policy.storageRoot);
        std::vector<EventFileInfo> files;
        gatherEventFiles(m_policy.storageRoot, files, nowSecs());
        TimelineEvent event;
        for (const EventFileInfo& info : files)
        {
            event.clearContent();
            std::string metadata;
            if (endsWith(info.path, ".wav"))
            {
                size_t sampleCount = 0;
                if (!RiffUtils::readPcm16BitWaveFile(info.path, nullptr, nullptr, nullptr, &sampleCount, &metadata,
                                                     nullptr, true, nullptr, nullptr))
                {
                    Log::e(TAG, "database: cannot load event file '%s'", info.path.c_str());
                    continue;
                }
                if (metadata.empty() || !event.deserialize(metadata.c_str()))
                {
                    Log::e(TAG, "database: invalid event metadata in/from file '%s'", info.path.c_str());
                    continue;
                }
            }
            else if (endsWith(info.path, ".json"))
            {
                // A JSON event file is its own metadata, whereas a WAVE file carries it inside;
                // both reach insertRow through the same string.
                metadata = Utils::readTextFile(info.path.c_str());
                if (metadata.empty())
                {
                    Log::e(TAG, "database: cannot load event file '%s'", info.path.c_str());
                    continue;
                }
                if (!event.deserialize(metadata.c_str()))
                {
                    Log::e(TAG, "database: invalid metadata in file '%s'", info.path.c_str());
                    continue;
                }
            }
            else
            {
                continue;
            }
            const int rc = event.insertRow(m_database, metadata);
            if (rc != SQLITE_DONE)
            {
                Log::e(TAG, "database: error %d on INSERT - id='%s' groupId='%s'", rc, event.getId().c_str(),
                       event.groupId.value.c_str());
            }
            ++count;
            // Autocommit is off inside an explicit transaction, so a nonzero answer means SQLite
            // has rolled it back by itself, as it can on a full disk or an I/O error. Other insert
            // errors only cost that one row.
            if (sqlite3_get_autocommit(m_database) != 0)
            {
                // The insert's failure ended the transaction: later rows would each commit on their own.
                failed = true;
                break;
            }
        }
        // The commit is attempted only if nothing failed before, and its own failure leads to the
        // rollback as well.
        failed = failed || !execute(m_database, "COMMIT TRANSACTION;");
    }
    if (failed)
    {
        // If BEGIN failed or SQLite has already rolled back, there is nothing to undo; the
        // resulting error is ignored.
        execute(m_database, "ROLLBACK TRANSACTION;");
        Log::w(TAG, "database: disabling database usage due to error");
        // The rest of the manager takes null to mean no database, so grooming goes on with files
        // alone.
        m_database = nullptr;
        // Timelines made from now on get no database.
        if (m_io != nullptr)
        {
            m_io->__release_a_reference();
            // The replacement keeps the running executor, so event files can still be written
            // through it while withDatabase answers false.
            m_io = new TimelineIo(m_executor.get(), nullptr);
            m_io->__add_a_reference();
        }
    }
    const double elapsedNs = static_cast<double>(Utils::getTickNanos() - startedNs);
    Log::d(TAG, "rebuilt timeline database of %zu events in %f nanoseconds (%f milliseconds)", count, elapsedNs,
           elapsedNs / 1e6);
}

uint64_t TimelineManager::getQuotaTotal() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_quotaTotal;
}

// Bytes granted and not yet released, which is separate from the file sizes groomEvents adds up.
uint64_t TimelineManager::getQuotaUsed() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_quotaUsed;
}

// Turns null after a failed rebuild, so an answer obtained before start should not be kept.
sqlite3* TimelineManager::getDatabase() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_database;
}

bool TimelineManager::isStarted() const
{
    return m_started;
}

size_t TimelineManager::getTimelineCount() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_timelines.size();
}
