// File recordings the host asks for: the default microphone recorded into a rolling buffer and written
// as a WAVE file when the host ends the recording, or when the engine stops.
#include "engine/Engine.h"

#include "audio/AudioInput.h"
#include "audio/Recording.h"
#include "config/RequestDocuments.h"
#include "runtime/ILogger.h"

namespace {
const char* const TAG = "Engine";
const char* const kNoDetail = "{}";
} // namespace

void Engine::runRecordingTask(const char* name, std::function<void()> work)
{
    TaskExecutor* queue = m_queue.load();
    if (queue == nullptr)
    {
        return;
    }
    if (queue->isDispatcherThread())
    {
        work();
        return;
    }
    queue->submitAndWait(name, std::move(work));
}

void Engine::beginFileRecording(const char* requestJson)
{
    const std::string text = requestJson != nullptr ? requestJson : "";
    runRecordingTask("beginFileRecording", [this, &text] {
        ConfigurationObjects::FileRecordingRequest request;
        // What was read before a failure stays: an unreadable document leaves the id and name empty.
        request.deserialize(text.c_str());
        if (m_recordings.find(request.id) != m_recordings.end())
        {
            Log::e(TAG, "file recording '%s' is already running", request.id.c_str());
            onAudioRecordingFailed(request.id.c_str(), kNoDetail);
            return;
        }
        AudioInput* input = createAudioInput(0);
        if (input == nullptr)
        {
            Log::e(TAG, "cannot create audio device for recording");
            return;
        }
        auto* recording = new Recording(this, input, request.fileName.c_str(), request.maxMs);
        m_recordings[request.id] = _RecordingTracker_t{input, recording};
        if (recording->start())
        {
            onAudioRecordingStarted(request.id.c_str(), kNoDetail);
        }
        else
        {
            onAudioRecordingFailed(request.id.c_str(), kNoDetail);
        }
    });
}

bool Engine::finishFileRecording(const std::string& id)
{
    auto it = m_recordings.find(id);
    if (it == m_recordings.end())
    {
        return true;
    }
    const _RecordingTracker_t tracker = it->second;
    m_recordings.erase(it);
    const bool written = tracker.recording->stop();
    delete tracker.recording;
    destroyAudioInput(tracker.input);
    return written;
}

void Engine::endFileRecording(const char* recordingId)
{
    const std::string id = recordingId != nullptr ? recordingId : "";
    runRecordingTask("endFileRecording", [this, &id] {
        if (m_recordings.find(id) == m_recordings.end())
        {
            return;
        }
        if (finishFileRecording(id))
        {
            onAudioRecordingEnded(id.c_str(), kNoDetail);
        }
        else
        {
            onAudioRecordingFailed(id.c_str(), kNoDetail);
        }
    });
}

void Engine::endAllFileRecordings()
{
    while (!m_recordings.empty())
    {
        const std::string id = m_recordings.begin()->first;
        const bool written = finishFileRecording(id);
        // The queue takes no more tasks while the engine stops: this is already where events are delivered.
        if (m_recordingSubscriber != nullptr)
        {
            if (written)
            {
                m_recordingSubscriber->onAudioRecordingEnded(id.c_str(), kNoDetail);
            }
            else
            {
                m_recordingSubscriber->onAudioRecordingFailed(id.c_str(), kNoDetail);
            }
        }
    }
}
