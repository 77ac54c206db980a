/*
 * Checks PCapper by writing payloads through it and comparing the bytes on disk with a pcap layout
 * computed by hand. The fixture gives each test its own temporary directory, and the path in it is
 * shared by the capper under test and the helper that reads the result back. Many tests read while
 * the capper is still open, so they also depend on each record reaching the file before
 * writeRecord returns. Sizes follow one sum: 24 bytes of file header, then 58 bytes plus the
 * payload for each record. The last test hands the same format to tshark as an independent reader.
 */
#include "runtime/PCapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
class PCapperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a string literal.
        char pathTemplate[] = "/tmp/vocade-pcap-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pathTemplate));
        m_dir = pathTemplate;
        m_path = m_dir + "/rx.pcap";
    }

    // rmdir removes only an empty directory, so a test that creates anything besides m_path has to
    // delete it itself, as FailedRestartLeavesTheCapperClosed does with its subdirectory.
    void TearDown() override
    {
        ::unlink(m_path.c_str());
        ::rmdir(m_dir.c_str());
    }

    // Returns an empty vector when the file cannot be opened, so a missing file shows up as a size
    // or content mismatch.
    std::vector<uint8_t> readFile() const
    {
        std::ifstream in(m_path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Bytes count up from the seed and wrap at 256: seed 200 gives 200, 201, up to 255, then 0.
    // Different seeds make payloads of equal length distinguishable.
    static std::vector<uint8_t> payload(size_t length, uint8_t seed)
    {
        std::vector<uint8_t> bytes(length);
        for (size_t i = 0; i < length; ++i)
        {
            bytes[i] = static_cast<uint8_t>(seed + i);
        }
        return bytes;
    }

    // Indexes without a bounds check, so callers assert the file size first. The top byte is
    // widened to unsigned before the shift because a value of 128 or more would otherwise move
    // into the sign bit of int.
    static uint32_t le32(const std::vector<uint8_t>& bytes, size_t at)
    {
        return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
    }

    static uint16_t be16(const std::vector<uint8_t>& bytes, size_t at)
    {
        return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
    }

    std::string m_dir;
    std::string m_path;
};

// The 24 bytes expected at the start of a new or restarted file. bytesWritten does not count them.
const std::vector<uint8_t> kGlobalHeader = {0xd4, 0xc3, 0xb2, 0xa1, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00};
// The tests stay in the anonymous namespace with their fixture: a class deriving from a file-local one
// outside it draws gcc's subobject-linkage warning once the file is compiled inside a batch.

TEST_F(PCapperTest, NewFileHoldsExactlyTheGlobalHeader)
{
    {
        // The inner scope closes this stream, so the old text is on disk before the capper opens
        // the same path.
        std::ofstream old(m_path, std::ios::binary);
        old << "an older capture that must go";
    }
    PCapper capper;
    ASSERT_TRUE(capper.open(m_path.c_str(), true, 10));
    EXPECT_TRUE(capper.isOpen());
    // The cap argument is in units of 1000000 bytes, not 1048576.
    EXPECT_EQ(10000000u, capper.sizeCapBytes());
    EXPECT_EQ(kGlobalHeader, readFile()) << "flushed at once, older content truncated";
}

TEST_F(PCapperTest, RecordCarriesSyntheticHeadersAndPayload)
{
    PCapper capper;
    ASSERT_TRUE(capper.open(m_path.c_str(), true, 0));
    const std::vector<uint8_t> data = payload(100, 7);
    // The record's timestamp is taken inside writeRecord, so it can only be bracketed. Both bounds
    // are cut to whole seconds to match the field at offset 0; the microseconds at offset 4 are
    // only checked for range.
    const auto before = std::chrono::system_clock::now();
    capper.writeRecord(data.data(), data.size());
    const auto after = std::chrono::system_clock::now();

    const std::vector<uint8_t> file = readFile();
    ASSERT_EQ(24u + 158u, file.size());
    EXPECT_EQ(158u, capper.bytesWritten());
    const size_t r = 24;

    const auto toSeconds = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    EXPECT_GE(le32(file, r), static_cast<uint32_t>(toSeconds(before)));
    EXPECT_LE(le32(file, r), static_cast<uint32_t>(toSeconds(after)));
    EXPECT_LT(le32(file, r + 4), 1000000u);
    // Captured and original length both leave out the 16-byte record header: 14 Ethernet + 20 IP +
    // 8 UDP + 100 payload = 142.
    EXPECT_EQ(142u, le32(file, r + 8));
    EXPECT_EQ(142u, le32(file, r + 12));

    // These 42 bytes sit between the record header and the payload. The IP length is 20 + 8 + 100
    // = 128, the UDP length is 8 + 100 = 108, and 0x03E6 and 0x03E7 are ports 998 and 999. Both
    // checksums stay zero.
    const std::vector<uint8_t> expected = {
        0,    0,    0,    0,    0,    0,   0,    0,   0, 0, 0, 0, // Ethernet addresses
        0x08, 0x00,                                               // IPv4
        0x45, 0x00, 0x00, 128,                                    // version, TOS, total length
        0,    0,    0,    0,    63,   17,  0,    0,               // id, fragment, TTL, UDP, checksum
        0,    0,    0,    0,    0,    0,   0,    0,               // 0.0.0.0 to 0.0.0.0
        0x03, 0xE6, 0x03, 0xE7, 0x00, 108, 0x00, 0x00};
    EXPECT_EQ(expected, std::vector<uint8_t>(file.begin() + r + 16, file.begin() + r + 58));
    EXPECT_EQ(data, std::vector<uint8_t>(file.begin() + r + 58, file.end()));
}

TEST_F(PCapperTest, LargePayloadKeepsLowSixteenBitsOfIpAndUdpLengths)
{
    PCapper capper;
    ASSERT_TRUE(capper.open(m_path.c_str(), true, 0));
    const std::vector<uint8_t> data = payload(65530, 1);
    capper.writeRecord(data.data(), data.size());
    const std::vector<uint8_t> file = readFile();
    ASSERT_EQ(24u + 58u + 65530u, file.size());
    EXPECT_EQ(65572u, le32(file, 24 + 8));
    // The 16-bit fields wrap while the 32-bit record length does not: 65558 becomes 22 here, and
    // 65538 becomes 2 in the UDP length. Offset 32 is 16 + 14 + 2, and offset 54 is 16 + 14 + 20 +
    // 4.
    EXPECT_EQ(static_cast<uint16_t>(65530 + 28), be16(file, 24 + 32));
    EXPECT_EQ(static_cast<uint16_t>(65530 + 8), be16(file, 24 + 54));
}

TEST_F(PCapperTest, RestartsWhenTheNextRecordWouldPassTheCap)
{
    PCapper capper;
    ASSERT_TRUE(capper.open(m_path.c_str(), true, 1));
    // 99 records of 10058 bytes fit in 1000000; the 100th would not.
    for (int i = 0; i < 99; ++i)
    {
        const std::vector<uint8_t> data = payload(10000, static_cast<uint8_t>(i));
        capper.writeRecord(data.data(), data.size());
    }
    EXPECT_EQ(99u * 10058u, capper.bytesWritten());
    EXPECT_EQ(24u + 99u * 10058u, readFile().size());

    // Seed 200 was not used in the loop, so the final comparison proves that the surviving record
    // is the new one.
    const std::vector<uint8_t> last = payload(10000, 200);
    capper.writeRecord(last.data(), last.size());
    EXPECT_EQ(10058u, capper.bytesWritten());
    const std::vector<uint8_t> file = readFile();
    ASSERT_EQ(24u + 10058u, file.size());
    EXPECT_EQ(kGlobalHeader, std::vector<uint8_t>(file.begin(), file.begin() + 24));
    EXPECT_EQ(last, std::vector<uint8_t>(file.begin() + 24 + 58, file.end()));
}

TEST_F(PCapperTest, CapIsNotWrappedToThirtyTwoBits)
{
    PCapper capper;
    // 4295 MB is 4295000000 bytes; cut to 32 bits it would be a cap of 32704 bytes.
    ASSERT_TRUE(capper.open(m_path.c_str(), true, 4295));
    EXPECT_EQ(4295000000u, capper.sizeCapBytes());
    const std::vector<uint8_t> data = payload(10000, 3);
    // Three records take 30174 bytes and the fourth brings 40232, past 32704, so a wrapped cap
    // would have restarted the file and left it shorter.
    for (int i = 0; i < 4; ++i)
    {
        capper.writeRecord(data.data(), data.size());
    }
    EXPECT_EQ(24u + 4u * 10058u, readFile().size());

    // A cap of 0 means no limit. Opening truncates the path again, so the expected size counts
    // only this capper's four records.
    PCapper unlimited;
    ASSERT_TRUE(unlimited.open(m_path.c_str(), true, 0));
    for (int i = 0; i < 4; ++i)
    {
        unlimited.writeRecord(data.data(), data.size());
    }
    EXPECT_EQ(24u + 4u * 10058u, readFile().size());
}

TEST_F(PCapperTest, EmptyWritesChangeNothing)
{
    PCapper capper;
    ASSERT_TRUE(capper.open(m_path.c_str(), true, 1));
    const std::vector<uint8_t> data = payload(10000, 9);
    for (int i = 0; i < 99; ++i)
    {
        capper.writeRecord(data.data(), data.size());
    }
    const std::vector<uint8_t> before = readFile();
    // At the edge of the cap, an empty write must not restart the file either.
    capper.writeRecord(nullptr, 100);
    capper.writeRecord(data.data(), 0);
    capper.writeRecord(nullptr, 0);
    EXPECT_EQ(before, readFile());
    EXPECT_EQ(99u * 10058u, capper.bytesWritten());

    capper.close();
    EXPECT_FALSE(capper.isOpen());
    capper.writeRecord(data.data(), data.size());
    EXPECT_EQ(before, readFile()) << "a closed capper neither writes nor restarts";
}

TEST_F(PCapperTest, OpenFailuresAndReading)
{
    PCapper capper;
    EXPECT_FALSE(capper.open((m_dir + "/missing/rx.pcap").c_str(), true, 1));
    EXPECT_FALSE(capper.isOpen());
    const uint8_t byte = 1;
    // No result to check: a write after a failed open just has to return without crashing.
    capper.writeRecord(&byte, 1);
    EXPECT_FALSE(capper.open(nullptr, true, 1));
    EXPECT_FALSE(capper.open(m_path.c_str(), false, 1)) << "nothing to read yet";

    PCapper writer;
    ASSERT_TRUE(writer.open(m_path.c_str(), true, 0));
    writer.writeRecord(&byte, 1);
    writer.close();
    const std::vector<uint8_t> written = readFile();
    // The same object opens successfully after three failures, so a failed open must not leave it
    // unusable.
    EXPECT_TRUE(capper.open(m_path.c_str(), false, 0));
    capper.close();
    EXPECT_EQ(written, readFile()) << "opening for reading leaves the file as it was";
}

TEST_F(PCapperTest, InternalOpenRestartsTheSamePath)
{
    PCapper capper;
    ASSERT_TRUE(capper.open(m_path.c_str(), true, 3));
    const std::vector<uint8_t> data = payload(50, 0);
    capper.writeRecord(data.data(), data.size());
    // Takes no path or cap, so both must be remembered from the earlier open call.
    ASSERT_TRUE(capper._internal_open(true));
    EXPECT_EQ(kGlobalHeader, readFile());
    EXPECT_EQ(3000000u, capper.sizeCapBytes());
}

TEST_F(PCapperTest, FailedRestartLeavesTheCapperClosed)
{
    const std::string subdir = m_dir + "/group";
    ASSERT_EQ(0, ::mkdir(subdir.c_str(), 0700));
    const std::string path = subdir + "/tx.pcap";
    PCapper capper;
    ASSERT_TRUE(capper.open(path.c_str(), true, 1));
    // One record is 500058 bytes and fits under the cap; a second would make 1000116, which forces
    // the restart.
    const std::vector<uint8_t> data = payload(500000, 0);
    capper.writeRecord(data.data(), data.size());

    // The directory goes away, so the restart at the cap cannot create the file again.
    ASSERT_EQ(0, ::unlink(path.c_str()));
    ASSERT_EQ(0, ::rmdir(subdir.c_str()));
    capper.writeRecord(data.data(), data.size());
    EXPECT_FALSE(capper.isOpen());
    capper.writeRecord(data.data(), data.size());
    EXPECT_FALSE(capper.isOpen());
    // The directory must still be absent, which shows that neither later write recreated it.
    struct stat info;
    EXPECT_NE(0, ::stat(subdir.c_str(), &info));
}

// A standard analyser reads the file as UDP datagrams from port 998 to port 999.
TEST_F(PCapperTest, TsharkReadsTheCapture)
{
    const char* const tshark = "/usr/bin/tshark";
    if (::access(tshark, X_OK) != 0 || std::system("command -v timeout >/dev/null 2>&1") != 0)
    {
        GTEST_SKIP() << "tshark is not installed";
    }
    {
        // The scope destroys the capper before tshark runs, so the reader sees a finished file.
        PCapper capper;
        ASSERT_TRUE(capper.open(m_path.c_str(), true, 0));
        const std::string hello = "hello capture";
        capper.writeRecord(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
        const std::vector<uint8_t> data = payload(100, 0);
        capper.writeRecord(data.data(), data.size());
    }

    // The timeout keeps a hung tshark from blocking the test run, and discarding stderr keeps
    // warnings out of the compared text.
    const std::string command = std::string("timeout 60 ") + tshark + " -n -r '" + m_path +
                                "' -T fields -E separator=, -e udp.srcport -e udp.dstport -e udp.length"
                                " -e frame.len -e ip.len -e udp.payload 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string output;
    char chunk[512];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
    {
        output.append(chunk, got);
    }
    // pclose returns the command's exit status, so a timeout or a tshark error fails here before
    // the text is compared.
    ASSERT_EQ(0, ::pclose(pipe)) << output;

    std::string hex100;
    for (int i = 0; i < 100; ++i)
    {
        char byte[3];
        std::snprintf(byte, sizeof(byte), "%02x", i);
        hex100 += byte;
    }
    // The 13-byte text gives UDP length 8 + 13 = 21, frame length 42 + 13 = 55 and IP length 28 +
    // 13 = 41.
    const std::string expected = "998,999,21,55,41,68656c6c6f2063617074757265\n"
                                 "998,999,108,142,128," +
                                 hex100 + "\n";
    EXPECT_EQ(expected, output);
}

} // namespace
