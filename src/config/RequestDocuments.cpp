/*
 * Gives request documents their sample values, a blob's RTP header filling itself.
 */
#include "config/RequestDocuments.h"

namespace ConfigurationObjects {
void FileRecordingRequest::initForDocumenting()
{
    Detail::resetDocument(*this);
    id = "1-2-3-4-5-6-7-8-9";
    fileName = "/tmp/test.wav";
    maxMs = 10000;
}

void RtpHeader::initForDocumenting()
{
    // Any value but -1, here 0, keeps the header from being written as null.
    pt = 0;
    marker = false;
    seq = 123;
    ssrc = 12345678;
    ts = 87654321;
}

void BlobInfo::initForDocumenting()
{
    Detail::resetDocument(*this);
    rtpHeader.initForDocumenting();
}
} // namespace ConfigurationObjects
