#pragma once

#include "audio/AudioInput.h"

#include <cstdint>
#include <string>

// A microphone that streams a PCM file into the capture path, once, a number of extra times or endlessly.
//
// Until file streaming is filled in, the device keeps its path and repeat settings and refuses to start.
class FileMicrophone : public AudioInput
{
public:
    FileMicrophone() = default;
    ~FileMicrophone() override = default;

    // The path without a leading "file://".
    void setFilePath(const std::string& path)
    {
        m_filePath = path;
    }
    const std::string& getFilePath() const
    {
        return m_filePath;
    }
    void setRepeatCount(uint32_t count)
    {
        m_repeatsLeft = count;
    }
    uint32_t getRepeatCount() const
    {
        return m_repeatsLeft;
    }
    void setEndlessRepeat(bool endless)
    {
        m_endless = endless;
    }
    bool getEndlessRepeat() const
    {
        return m_endless;
    }

    bool start() override;
    void stop() override;

private:
    std::string m_filePath;
    uint32_t m_repeatsLeft = 0;
    bool m_endless = false;
};
