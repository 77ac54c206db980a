#include "audio/FileMicrophone.h"

#include "runtime/ILogger.h"

namespace {
const char* const TAG = "FileMicrophone";
}

bool FileMicrophone::start()
{
    Log::e(TAG, "cannot stream '%s': file streaming is not available", m_filePath.c_str());
    return false;
}

void FileMicrophone::stop()
{
    AudioInput::stop();
}
