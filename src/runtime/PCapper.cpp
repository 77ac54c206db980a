/*
 * Builds pcap files from two byte templates that the constructor fills once: the 24-byte file
 * header and the 58-byte record header. Opening for writing puts the first on disk; each write
 * then patches only the time and length fields of the second and appends it with the payload. The
 * size cap is checked before a record is written, and passing it reopens the same path, which
 * truncates the file. Both templates and the byte counter are plain members shared by these steps.
 */
#include "runtime/PCapper.h"
#include "runtime/FileUtils.h"

#include <chrono>
#include <cstring>

namespace {
constexpr uint32_t kMagic = 0xA1B2C3D4;
constexpr uint32_t kSnapshotLength = 131072;
constexpr uint32_t kLinkTypeEthernet = 1;
constexpr size_t kEthernetIpUdpSize = 42;
constexpr size_t kIpUdpSize = 28;
constexpr size_t kUdpHeaderSize = 8;
constexpr uint16_t kSourcePort = 998;
constexpr uint16_t kDestinationPort = 999;

// Stores the low byte first whatever the host's byte order. The pcap headers use this order and
// the network headers inside a record use putBe16.
void putLe16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void putLe32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
    {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void putBe16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}
} // namespace

PCapper::PCapper()
{
    putLe32(m_globalHeader + 0, kMagic);
    putLe16(m_globalHeader + 4, 2);
    putLe16(m_globalHeader + 6, 4);
    putLe32(m_globalHeader + 8, 0);
    putLe32(m_globalHeader + 12, 0);
    putLe32(m_globalHeader + 16, kSnapshotLength);
    putLe32(m_globalHeader + 20, kLinkTypeEthernet);

    // The fixed part of every record: zero MAC addresses, IPv4, 0.0.0.0 to 0.0.0.0, UDP 998 to 999.
    putBe16(m_recordHeader + 28, 0x0800);
    // Version 4 with a header of five 32-bit words, 20 bytes. Offsets here count from the 16-byte
    // pcap record header, so Ethernet starts at 16, IPv4 at 30 and UDP at 50.
    m_recordHeader[30] = 0x45;
    m_recordHeader[38] = 63;
    m_recordHeader[39] = 17;
    putBe16(m_recordHeader + 50, kSourcePort);
    putBe16(m_recordHeader + 52, kDestinationPort);
}

PCapper::~PCapper()
{
    close();
}

bool PCapper::open(const char* path, bool forWriting, uint32_t maxMb)
{
    // Widened before the multiplication: 4295 MB is 4295000000 bytes, already more than 32 bits
    // hold.
    m_maxBytes = static_cast<uint64_t>(maxMb) * 1000000u;
    m_path = path != nullptr ? path : "";
    m_bytesWritten = 0;
    return _internal_open(forWriting);
}

bool PCapper::_internal_open(bool forWriting)
{
    // The old stream is closed first, so a failed open leaves the capper closed and later writes
    // do nothing.
    m_file.reset();
    if (m_path.empty())
    {
        return false;
    }
    // Close-on-exec: a capture file held open for a whole session never passes to a child process.
    m_file.reset(forWriting ? Utils::createPrivateFile(m_path.c_str()) : std::fopen(m_path.c_str(), "rbe"));
    if (m_file == nullptr)
    {
        return false;
    }
    if (forWriting)
    {
        std::fwrite(m_globalHeader, 1, sizeof(m_globalHeader), m_file.get());
        std::fflush(m_file.get());
    }
    return true;
}

void PCapper::close()
{
    m_file.reset();
}

void PCapper::writeRecord(const uint8_t* data, size_t length)
{
    // Checked before the cap, so an empty write never restarts the file.
    if (m_file == nullptr || data == nullptr || length == 0)
    {
        return;
    }
    // The record's length fields are 32 bits wide; a larger payload cannot be described.
    if (length > UINT32_MAX - kRecordHeaderSize)
    {
        return;
    }
    const uint64_t recordSize = static_cast<uint64_t>(length) + kRecordHeaderSize;
    // With a cap of 1 MB and 1000-byte payloads, each record takes 1058 bytes: 945 of them make
    // 999810, and the next one restarts the file.
    if (m_maxBytes != 0 && m_bytesWritten + recordSize > m_maxBytes)
    {
        m_bytesWritten = 0;
        if (!_internal_open(true))
        {
            return;
        }
    }

    const auto nowUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    putLe32(m_recordHeader + 0, static_cast<uint32_t>(nowUs / 1000000));
    putLe32(m_recordHeader + 4, static_cast<uint32_t>(nowUs % 1000000));
    // The captured length leaves out the 16-byte pcap record header. A 100-byte payload gives 142
    // here, 128 in the IPv4 length, 108 in the UDP length and 158 in recordSize.
    const auto captured = static_cast<uint32_t>(length + kEthernetIpUdpSize);
    putLe32(m_recordHeader + 8, captured);
    putLe32(m_recordHeader + 12, captured);
    putBe16(m_recordHeader + 32, static_cast<uint16_t>(length + kIpUdpSize));
    putBe16(m_recordHeader + 54, static_cast<uint16_t>(length + kUdpHeaderSize));

    std::fwrite(m_recordHeader, 1, sizeof(m_recordHeader), m_file.get());
    std::fwrite(data, 1, length, m_file.get());
    // Flushed per record, so the file can be read while capturing goes on.
    std::fflush(m_file.get());
    m_bytesWritten += recordSize;
}
