#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// Writes datagrams into a classic pcap file, each wrapped in fixed Ethernet, IPv4 and UDP headers
// (0.0.0.0 port 998 to 0.0.0.0 port 999) so that packet analysers show them as UDP traffic. With a
// size cap, the file starts again from empty when the next record would pass it.
// No lock: one thread at a time writes a capper.
class PCapper
{
public:
    static constexpr size_t kGlobalHeaderSize = 24;
    static constexpr size_t kRecordHeaderSize = 58;

    PCapper();
    virtual ~PCapper();
    PCapper(const PCapper&) = delete;
    PCapper& operator=(const PCapper&) = delete;

    // Cap of maxMb x 1000000 bytes (0: none). For writing the file is truncated and gets its header
    // at once; reading only opens it. False when the file cannot be opened.
    bool open(const char* path, bool forWriting, uint32_t maxMb);
    // Appends one payload as a record; nothing for a closed capper, null data or length 0.
    void writeRecord(const uint8_t* data, size_t length);
    void close();
    // The open step of open() on the remembered path, cap and path unchanged.
    bool _internal_open(bool forWriting);

    bool isOpen() const
    {
        return m_file != nullptr;
    }
    uint64_t sizeCapBytes() const
    {
        return m_maxBytes;
    }
    // Bytes of records written since the file was (re)started, the global header not counted.
    uint64_t bytesWritten() const
    {
        return m_bytesWritten;
    }

private:
    struct FileCloser
    {
        void operator()(FILE* file) const
        {
            std::fclose(file);
        }
    };

    std::unique_ptr<FILE, FileCloser> m_file;
    uint8_t m_globalHeader[kGlobalHeaderSize] = {};
    uint8_t m_recordHeader[kRecordHeaderSize] = {};
    std::string m_path;
    // 64 bits, so that a large cap cannot wrap into a small one.
    uint64_t m_maxBytes = 0;
    uint64_t m_bytesWritten = 0;
};
