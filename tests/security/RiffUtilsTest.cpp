/*
 * Checks the writer and reader of 16-bit PCM wave files, byte by byte and through round trips.
 * Small builders assemble chunks and whole files by hand, so expected bytes and damaged inputs
 * need not come from the writer being tested. The fixture adds a scratch directory, a captured log
 * and signed files. A typical test writes a file, reads it with or without a verifier, then
 * compares the outputs and the logged reason. A scripted signer drives the writer's failure paths,
 * and external programs, where installed, confirm the format and the signature independently.
 */
#include "security/RiffUtils.h"

#include "runtime/FileUtils.h"
#include "runtime/TextUtils.h"

#include "support/CapturingLogger.h"
#include "support/RiffSigning.h"
#include "support/ScratchDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using TestCertificates::pki;

// A file that cannot be opened yields an empty string rather than an error, so a missing file
// shows up as a failed comparison in the caller.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The stream closes when the function returns, which flushes the
// bytes before the reader opens the same path.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool exists(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// Low byte first: 0x1234 becomes 0x34, 0x12. The braces build the string from a list of two
// characters, so a zero byte is kept as content and does not end the string.
std::string le16(uint16_t value)
{
    return std::string{char(value & 0xFF), char(value >> 8)};
}

std::string le32(uint32_t value)
{
    return le16(uint16_t(value & 0xFFFF)) + le16(uint16_t(value >> 16));
}

// The caller must make sure that four bytes exist at the offset, as the indexing is unchecked. The
// loop starts at the highest byte and shifts it up, and the cast to uint8_t keeps bytes of 0x80
// and above from being sign-extended into the result.
uint32_t readLe32(const std::string& bytes, size_t offset)
{
    uint32_t value = 0;
    for (int index = 3; index >= 0; --index)
    {
        value = (value << 8) | uint8_t(bytes[offset + size_t(index)]);
    }
    return value;
}

// One chunk by this format's rule: the pad byte of odd content is counted in the size.
std::string chunk(const std::string& id, const std::string& content)
{
    // Content "abc" gets size 4 and one zero byte after it; "abcd" gets size 4 and no pad. Because
    // the size covers the pad, a walker can step from chunk to chunk by the size alone.
    const bool odd = content.size() % 2 != 0;
    return id + le32(uint32_t(content.size() + (odd ? 1 : 0))) + content + (odd ? std::string(1, '\0') : "");
}

// The 16-byte body of a PCM format chunk. For two channels at 8000 Hz the byte rate is 2 * 8000 *
// 2 = 32000 and the block align is 4, followed by 16 bits per sample.
std::string fmtBody(uint16_t channels, uint32_t rate)
{
    return le16(1) + le16(channels) + le32(rate) + le32(channels * rate * 2u) + le16(uint16_t(channels * 2)) + le16(16);
}

// The RIFF size leaves out its own eight-byte header but includes the four bytes of "WAVE", hence
// the 4 added to the chunks.
std::string riff(const std::string& chunks)
{
    return "RIFF" + le32(uint32_t(chunks.size() + 4)) + "WAVE" + chunks;
}

// Offset of the first chunk with this id (its header), or npos.
size_t findChunk(const std::string& file, const std::string& id)
{
    // Chunks start after "RIFF", the four size bytes and "WAVE", which take 12 bytes.
    size_t offset = 12;
    while (offset + 8 <= file.size())
    {
        if (file.compare(offset, 4, id) == 0)
        {
            return offset;
        }
        // No rounding up to an even offset is needed, since the stored size already counts the pad
        // byte. A size that points past the end simply ends the loop.
        offset += 8 + readLe32(file, offset + 4);
    }
    return std::string::npos;
}

// The text of a file's "sig " chunk.
std::string textOfSignature(const std::string& file)
{
    const size_t sig = findChunk(file, "sig ");
    // Building the string from a C pointer stops at the first zero byte, which drops the
    // terminator and any pad byte, so only the digits come back. A file without the chunk gives an
    // empty text.
    return sig == std::string::npos ? std::string() : std::string(file.c_str() + sig + 8);
}

// The outputs of one read, gathered so that a test can compare them after the call. The defaults
// are what remains when the reader leaves an output alone.
struct ReadResult
{
    bool ok = false;
    uint16_t channels = 0;
    uint32_t rate = 0;
    std::vector<int16_t> samples;
    size_t sampleCount = 0;
    std::string json;
    std::string certificate;
    std::string signature;
};

// Asks for every output at once. Tests that need null outputs, or a sample vector filled
// beforehand, call the reader directly instead.
ReadResult readBack(const std::string& path, IVerifier* verifier, bool synthesize = false)
{
    ReadResult r;
    r.ok = RiffUtils::readPcm16BitWaveFile(path, &r.channels, &r.rate, &r.samples, &r.sampleCount, &r.json, verifier,
                                           synthesize, &r.certificate, &r.signature);
    return r;
}

// GoogleTest builds a new fixture for each test, so files and log object belong to one test alone.
// Within a test the log keeps growing, which is why the loops clear it before each case.
class RiffUtilsTest : public testing::Test
{
protected:
    std::string path(const std::string& name) const
    {
        return scratch.path() + "/" + name;
    }

    // A signed file of the leaf certificate with a JSON text and the samples.
    std::string writeSigned(const std::string& name, const std::vector<int16_t>& samples, uint16_t channels = 1,
                            const char* json = "{\"k\":\"v\"}", const TestCertificates::Issued* issued = nullptr)
    {
        const TestCertificates::Issued& signerCert = issued != nullptr ? *issued : pki().leaf;
        CryptoRiffSigner signer;
        // EXPECT is used here because the ASSERT macros return without a value and so cannot be
        // used in a function that returns a string. After a failure the path is still returned,
        // and the caller's own checks fail next.
        EXPECT_TRUE(signer.init(signerCert.certificatePem, signerCert.keyPem));
        const std::string file = path(name);
        EXPECT_TRUE(
            RiffUtils::writePcm16BitWaveFile(file, channels, 8000, samples.data(), samples.size(), json, &signer));
        return file;
    }

    ScratchDirectory scratch;
    CapturedLog log;
};

TEST_F(RiffUtilsTest, WritesTheExactBytesOfTinyFiles)
{
    const std::vector<int16_t> samples = {1, -2, 0x1234};
    // -2 is 0xFFFE in two's complement, so the six data bytes are 01 00 FE FF 34 12.
    const std::string data = le16(1) + le16(0xFFFE) + le16(0x1234);
    struct Case
    {
        const char* name;
        uint16_t channels;
        const char* json;
        std::string expected;
    };
    const Case cases[] = {
        // 44 + 6 bytes: RIFF size 42, "fmt " 16, "data" 6.
        {"mono", 1, nullptr, riff(chunk("fmt ", fmtBody(1, 8000)) + chunk("data", data))},
        // Four characters, their zero byte and a counted pad byte make a "json" chunk of 6.
        {"json", 1, "abcd",
         riff("json" + le32(6) + std::string("abcd\0\0", 6) + chunk("fmt ", fmtBody(1, 8000)) + chunk("data", data))},
        // Block align covers a whole frame: 4 for stereo, and the byte rate agrees.
        {"stereo", 2, nullptr, riff(chunk("fmt ", fmtBody(2, 8000)) + chunk("data", data))},
    };
    for (const Case& c : cases)
    {
        const std::string file = path(std::string(c.name) + ".wav");
        ASSERT_TRUE(
            RiffUtils::writePcm16BitWaveFile(file, c.channels, 8000, samples.data(), samples.size(), c.json, nullptr))
            << c.name;
        EXPECT_EQ(c.expected, readFile(file)) << c.name;
    }
    // 12 bytes of RIFF header, 8 + 16 for the format chunk and 8 + 6 for the data chunk make 50.
    EXPECT_EQ(50u, readFile(path("mono.wav")).size());
    // Offset 28 is the byte rate: 12 for the file header, 8 for the chunk header, then 8 for
    // format tag, channel count and sample rate.
    EXPECT_EQ(2u * 8000u * 2u, readLe32(readFile(path("stereo.wav")), 28));
    // The logged count is of single samples, not frames. The stereo case passes three samples, one
    // and a half frames, and the writer accepts that.
    EXPECT_TRUE(log.contains("writing riff of 3 samples", ILogger::lDebug));
}

TEST_F(RiffUtilsTest, SignedRoundTripHandsBackEverything)
{
    // Both ends of the 16-bit range are included, so a sign or byte-order mistake on either side
    // of the round trip would change a value.
    const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 12345, 7};
    // The two certificates carry an RSA and an EC key, whose signatures differ in form and length,
    // so the signature chunk must not depend on one fixed size.
    for (const TestCertificates::Issued* issued : {&pki().leaf, &pki().ecLeaf})
    {
        const std::string file = writeSigned("signed.wav", samples, 1, "{\"odd\":1}", issued);
        const std::string bytes = readFile(file);
        // The signature chunk counts in the RIFF size, so the file passes the reader's size check.
        EXPECT_EQ(bytes.size() - 8, readLe32(bytes, 4));
        EXPECT_NE(std::string::npos, findChunk(bytes, "sig "));

        CryptoRiffVerifier verifier;
        const ReadResult r = readBack(file, &verifier);
        ASSERT_TRUE(r.ok) << (log.lines().empty() ? "" : log.lines().back().message);
        EXPECT_EQ(1, r.channels);
        EXPECT_EQ(8000u, r.rate);
        EXPECT_EQ(samples, r.samples);
        EXPECT_EQ(samples.size(), r.sampleCount);
        EXPECT_EQ("{\"odd\":1}", r.json);
        // The certificate comes back as the exact PEM text the signer was given, without
        // terminator or pad, and the same text is what the reader handed to the verifier.
        EXPECT_EQ(issued->certificatePem, r.certificate);
        EXPECT_EQ(r.certificate, verifier.initialisedWith());
        EXPECT_FALSE(r.signature.empty());
        // The writer produces upper-case digits only. The reader is more lenient, which the
        // lower-case test below relies on.
        EXPECT_EQ(std::string::npos, r.signature.find_first_not_of("0123456789ABCDEF"));
        EXPECT_FALSE(verifier.getErrorEncountered());

        // Without a verifier the same file reads as well.
        EXPECT_TRUE(readBack(file, nullptr).ok);
    }
}

TEST_F(RiffUtilsTest, LowerCaseSignatureDigitsStillVerify)
{
    const std::string file = writeSigned("lower.wav", {5, 6, 7});
    std::string bytes = readFile(file);
    const size_t sig = findChunk(bytes, "sig ");
    ASSERT_NE(std::string::npos, sig);
    // Starts after the eight-byte chunk header and runs to the end of the file. The signature
    // chunk lies outside the bytes it signs, so changing the case of its digits leaves the signed
    // content as it was.
    for (size_t index = sig + 8; index < bytes.size(); ++index)
    {
        bytes[index] = char(std::tolower(uint8_t(bytes[index])));
    }
    writeFile(file, bytes);
    CryptoRiffVerifier verifier;
    EXPECT_TRUE(readBack(file, &verifier).ok);
}

TEST_F(RiffUtilsTest, TamperedFilesFailWithTheirReason)
{
    // Each case below changes one thing in a copy of this file, so a refusal can be traced to that
    // one change.
    const std::string original = readFile(writeSigned("original.wav", {100, 200, 300, 400}, 1, "{\"a\":\"b\"}"));
    const size_t json = findChunk(original, "json");
    const size_t data = findChunk(original, "data");
    const size_t cert = findChunk(original, "cert");
    const size_t sig = findChunk(original, "sig ");
    ASSERT_TRUE(json != std::string::npos && data != std::string::npos && cert != std::string::npos &&
                sig != std::string::npos);

    struct Case
    {
        const char* name;
        std::string bytes;
        const char* withVerifier;
        const char* withoutVerifier; // null: reads fine without a verifier
    };
    std::vector<Case> cases;
    std::string b = original;
    // Eight header bytes plus two reach the "a" of the key, which becomes a backquote (0x61 to
    // 0x60). The text is still well-formed JSON, so only the signature can reveal the change, and
    // reading without a verifier succeeds.
    b[json + 10] ^= 0x01;
    cases.push_back({"json byte", b, "' failed signature verification!", nullptr});
    b = original;
    // The second content byte is the high half of the first sample: 100, or 0x0064, turns into
    // 0x4064, which is 16484. That is a perfectly valid sample, so again only the verifier
    // objects.
    b[data + 9] ^= 0x40;
    cases.push_back({"data byte", b, "' failed signature verification!", nullptr});
    b = original;
    // The line break after the PEM text is signed, though the certificate still parses without it.
    b[cert + 8 + pki().leaf.certificatePem.size() - 1] = ' ';
    cases.push_back({"cert byte", b, "' failed signature verification!", nullptr});
    b = original;
    // The size field lies outside the signature, so this damage has to be caught by the structure
    // checks. The logged reason depends on the mode: with a verifier the absent certificate is
    // reported, without one the size mismatch.
    b[4] = char(uint8_t(b[4]) + 2);
    cases.push_back({"riff size", b, "' has no certificate", "' has mismatched sizing remainingBytes="});
    b = original.substr(0, sig);
    // The RIFF size is rewritten to match the shortened file. Otherwise the size mismatch would be
    // found and the case would not reach the missing signature.
    b.replace(4, 4, le32(uint32_t(b.size() - 8)));
    cases.push_back({"missing signature", b, "' as it has no signature", nullptr});
    b = original;
    // The replacement is another valid digit, so length and alphabet stay correct and the failure
    // must come from the verification itself.
    b[sig + 8] = b[sig + 8] == 'A' ? 'B' : 'A';
    cases.push_back({"signature digit", b, "' failed signature verification!", nullptr});

    for (const Case& c : cases)
    {
        const std::string file = path("tampered.wav");
        writeFile(file, c.bytes);
        log.clear();
        CryptoRiffVerifier verifier;
        // The 42 is a marker: it must survive a failed read, which shows that the reader hands
        // over samples only once the whole file has been accepted.
        std::vector<int16_t> samples = {42};
        EXPECT_FALSE(RiffUtils::readPcm16BitWaveFile(file, nullptr, nullptr, &samples, nullptr, nullptr, &verifier,
                                                     false, nullptr, nullptr))
            << c.name;
        EXPECT_EQ(std::vector<int16_t>{42}, samples) << c.name << ": no samples on failure";
        EXPECT_TRUE(log.contains(c.withVerifier, ILogger::lError)) << c.name;
        EXPECT_TRUE(log.contains(file)) << c.name;

        log.clear();
        // A null message in the table means that the file is structurally sound, so the read
        // without a verifier is expected to succeed exactly in those cases.
        EXPECT_EQ(c.withoutVerifier == nullptr, readBack(file, nullptr).ok) << c.name;
        if (c.withoutVerifier != nullptr)
        {
            EXPECT_TRUE(log.contains(c.withoutVerifier, ILogger::lError)) << c.name;
        }
    }
}

// Runs without a verifier, so each refusal comes from the layout of the file and not from
// certificate or signature checks.
TEST_F(RiffUtilsTest, StructuralRefusals)
{
    const std::string fmt = chunk("fmt ", fmtBody(1, 16000));
    const std::string data = chunk("data", std::string(4, '\1'));
    struct Case
    {
        const char* name;
        std::string bytes;
        const char* message; // null: fails silently
    };
    // The chunk claims 100 bytes while four follow. The RIFF size matches the real length, so the
    // chunk's own size is the only thing wrong.
    std::string tooLarge = riff(fmt + "data" + le32(100) + "abcd");
    // The "tiny" literal turns into a string that ends at its first zero byte, so that file has
    // five bytes: "RIFF" and one more. The expected message gives the size as 1, which is what is
    // left after the four letters.
    const Case cases[] = {
        {"tiny", "RIFF\4\0\0", "' has an invalid file size(1)"},
        {"not riff", "RIFX" + le32(4) + "WAVE", nullptr},
        {"not wave", "RIFF" + le32(4) + "AVI ", "' is not WAVE"},
        {"short of the fourcc", "RIFF" + le32(2) + "WA", "failed to read format FOURCC from '"},
        {"no chunks", riff(""), "' has no fmt chunk"},
        {"no fmt", riff(data), "' has no fmt chunk"},
        {"fmt of 18 bytes", riff(chunk("fmt ", fmtBody(1, 8000) + "xx") + data), "invalid 'fmt' chunk size from"},
        {"fmt twice", riff(fmt + fmt + data), "duplicate 'fmt' chunk from"},
        {"json twice", riff(chunk("json", "{}") + chunk("json", "{}") + fmt), "duplicate 'json' chunk from"},
        {"empty json", riff(chunk("json", "") + fmt), "corrupted json element '"},
        {"sig twice", riff(fmt + chunk("sig ", "AB") + chunk("sig ", "AB")), "duplicate 'esig' chunk from"},
        {"empty sig", riff(fmt + chunk("sig ", "")), "corrupted sig element '"},
        {"chunk beyond the file", tooLarge, "corruption detected in '"},
        {"torn chunk header", riff(fmt + "dat"), "cannot read chunk header from '"},
    };
    for (const Case& c : cases)
    {
        const std::string file = path("bad.wav");
        writeFile(file, c.bytes);
        log.clear();
        std::vector<int16_t> samples = {42};
        EXPECT_FALSE(RiffUtils::readPcm16BitWaveFile(file, nullptr, nullptr, &samples, nullptr, nullptr, nullptr, false,
                                                     nullptr, nullptr))
            << c.name;
        EXPECT_EQ(std::vector<int16_t>{42}, samples) << c.name;
        if (c.message != nullptr)
        {
            EXPECT_TRUE(log.contains(c.message, ILogger::lError)) << c.name;
        }
        else
        {
            // A file that is not RIFF at all fails without a log line at any level, and a new
            // message on that path would break this check.
            EXPECT_TRUE(log.lines().empty()) << c.name;
        }
    }

    log.clear();
    EXPECT_FALSE(readBack(path("missing.wav"), nullptr).ok);
    EXPECT_TRUE(log.contains("cannot open '" + path("missing.wav") + "' for read", ILogger::lError));
}

TEST_F(RiffUtilsTest, JoinsDataChunksAndSkipsUnknownOnes)
{
    const std::string file = path("joined.wav");
    // Each data chunk is counted by its size: 4 / 2 + 6 / 2 = 5 samples. "LIST" with "abc" has odd
    // content, so the reader finds the second data chunk only if it treats the pad byte as part of
    // the stated size.
    writeFile(file, riff(chunk("fmt ", fmtBody(2, 44100)) + chunk("data", le16(1) + le16(2)) + chunk("LIST", "abc") +
                         chunk("data", le16(3) + le16(4) + le16(5))));
    const ReadResult r = readBack(file, nullptr);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(2, r.channels);
    EXPECT_EQ(44100u, r.rate);
    EXPECT_EQ(5u, r.sampleCount);
    EXPECT_EQ((std::vector<int16_t>{1, 2, 3, 4, 5}), r.samples);

    // A count alone (the index rebuild's read) skips the samples and still adds up every data chunk.
    size_t count = 0;
    std::string json;
    ASSERT_TRUE(RiffUtils::readPcm16BitWaveFile(file, nullptr, nullptr, nullptr, &count, &json, nullptr, false, nullptr,
                                                nullptr));
    EXPECT_EQ(5u, count);
}

TEST_F(RiffUtilsTest, VerifierRefusesFilesItCannotTrust)
{
    const std::vector<int16_t> samples = {1, 2};
    const std::string unsignedFile = path("unsigned.wav");
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(unsignedFile, 1, 8000, samples.data(), 2, "{}", nullptr));
    const std::string signedBytes = readFile(writeSigned("signed.wav", samples));
    const size_t sig = findChunk(signedBytes, "sig ");
    const std::string withoutSig = signedBytes.substr(0, sig);
    // Dropping the 12-byte file header leaves the signed chunks, certificate included. riff() then
    // adds a header with the right size, so the cases built on this get past the structure checks
    // and fail at their replaced signature.
    const std::string signedContent = withoutSig.substr(12);

    struct Case
    {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // The signature cases fail at different steps. "ABC" has an odd number of digits; two zero
    // bytes make a chunk that is not empty but holds an empty text; "ZZ" has an acceptable length
    // but no hexadecimal digits, so it fails only in verification.
    const Case cases[] = {
        {"unsigned", readFile(unsignedFile), "' has no certificate"},
        {"garbage certificate", riff(chunk("fmt ", fmtBody(1, 8000)) + chunk("cert", "not a certificate")),
         "' has an invalid certificate"},
        // A certificate in a file is data, never a reference to a local file.
        {"reference certificate", riff(chunk("cert", "@" + path("unsigned.wav")) + chunk("sig ", "AB")),
         "' has an invalid certificate"},
        {"odd signature", riff(signedContent + chunk("sig ", "ABC")), "' has an invalid signature data length"},
        {"empty signature text", riff(signedContent + chunk("sig ", std::string(2, '\0'))),
         "' has an invalid signature data length"},
        {"signature not hexadecimal", riff(signedContent + chunk("sig ", "ZZ")), "' failed signature verification!"},
        {"another certificate's signature",
         riff(signedContent +
              chunk("sig ", textOfSignature(readFile(writeSigned("other.wav", samples, 1, "{}", &pki().other))))),
         "' failed signature verification!"},
    };
    for (const Case& c : cases)
    {
        const std::string file = path("refused.wav");
        writeFile(file, c.bytes);
        log.clear();
        CryptoRiffVerifier verifier;
        EXPECT_FALSE(readBack(file, &verifier).ok) << c.name;
        EXPECT_TRUE(log.contains(c.message, ILogger::lError)) << c.name;
    }
    // The reader never let the verifier resolve the reference.
    CryptoRiffVerifier verifier;
    // Index 2 is the "reference certificate" row, so this line depends on the order of the table
    // above. An empty initialisedWith() shows that the refusal came before the verifier was given
    // anything.
    writeFile(path("refused.wav"), cases[2].bytes);
    EXPECT_FALSE(readBack(path("refused.wav"), &verifier).ok);
    EXPECT_TRUE(verifier.initialisedWith().empty());
}

} // namespace

namespace {

// A signer whose answers a test chooses, for the writer's refusals.
class ScriptedSigner : public ISigner
{
public:
    // Null and the empty string are separate answers with separate messages in the writer, so both
    // this field and the signature are plain pointers and not strings.
    const char* certificate = "-----BEGIN CERTIFICATE-----\n";
    const char* signature = "ABCD";
    bool errorAtFinalize = false;
    bool finalized = false;

    bool init(const std::string&, const std::string&) override
    {
        return true;
    }
    void deinit() override
    {}
    void addData(const void*, size_t) override
    {}
    void finalize() override
    {
        finalized = true;
    }
    bool getErrorEncountered() const override
    {
        // The error shows only after finalize(), so the writer gets through the certificate and
        // the data first and meets the failure at the signature step.
        return finalized && errorAtFinalize;
    }
    const char* getCertificatePem() const override
    {
        return certificate;
    }
    const char* getSignatureHexString() const override
    {
        return signature;
    }
};

TEST_F(RiffUtilsTest, WriterDeletesItsFileOnEveryFailure)
{
    const std::vector<int16_t> samples = {1, 2, 3};
    struct Case
    {
        const char* name;
        const char* certificate;
        const char* signature;
        bool errorAtFinalize;
        const char* message;
    };
    const Case cases[] = {
        {"no certificate", nullptr, "AB", false, "no certificate available for '"},
        {"empty certificate", "", "AB", false, "no certificate data for '"},
        {"signer error", "pem", "AB", true, "no signature available for '"},
        {"no signature", "pem", nullptr, false, "no signature generated for '"},
        {"empty signature", "pem", "", false, "no signature data generated for '"},
    };
    for (const Case& c : cases)
    {
        const std::string file = path("failed.wav");
        // With an older file already in place, its absence afterwards proves that the writer
        // removed the file, and not merely that it never created one.
        writeFile(file, "an older file of that name");
        ScriptedSigner signer;
        signer.certificate = c.certificate;
        signer.signature = c.signature;
        signer.errorAtFinalize = c.errorAtFinalize;
        log.clear();
        EXPECT_FALSE(RiffUtils::writePcm16BitWaveFile(file, 1, 8000, samples.data(), samples.size(), "{}", &signer))
            << c.name;
        EXPECT_TRUE(log.contains(std::string(c.message) + file + "'", ILogger::lError)) << c.name;
        EXPECT_FALSE(exists(file)) << c.name;
    }

    // A real signer that was never initialised has no certificate to give.
    CryptoRiffSigner uninitialised;
    log.clear();
    EXPECT_FALSE(RiffUtils::writePcm16BitWaveFile(path("u.wav"), 1, 8000, samples.data(), 3, nullptr, &uninitialised));
    EXPECT_TRUE(log.contains("no certificate available for '"));
    EXPECT_FALSE(exists(path("u.wav")));

    // More samples than a chunk can describe are refused before anything is read from the array.
    log.clear();
    // Two to the power of 31 samples of two bytes need 4294967296 bytes, one more than a 32-bit
    // chunk size can hold. The array has just three elements, so any read by that count would run
    // past its end.
    EXPECT_FALSE(
        RiffUtils::writePcm16BitWaveFile(path("huge.wav"), 1, 8000, samples.data(), size_t(1) << 31, nullptr, nullptr));
    EXPECT_TRUE(log.contains("failed to write riff data chunk for '"));
    EXPECT_FALSE(exists(path("huge.wav")));

    log.clear();
    const std::string unopenable = path("no-such-directory/file.wav");
    EXPECT_FALSE(RiffUtils::writePcm16BitWaveFile(unopenable, 1, 8000, samples.data(), 3, nullptr, nullptr));
    EXPECT_TRUE(log.contains("cannot open '" + unopenable + "' for writing", ILogger::lError));
}

TEST_F(RiffUtilsTest, SynthesizesMetadataForFilesWithout)
{
    struct Case
    {
        const char* directory;
        const char* group;
        uint16_t channels;
        uint32_t rate;
        size_t sampleCount;
        double ms;
    };
    // The length is samples / channels / rate: 1600 / 2 / 8000 s is 100 ms, and 100 / 3000 s is
    // 33.33 ms, expected as 33.3 because the text keeps one decimal. The group is the name of the
    // innermost directory alone.
    const Case cases[] = {
        {"group-1", "group-1", 1, 8000, 800, 100.0},
        {"group-1", "group-1", 1, 16000, 1000, 62.5},
        {"group-1", "group-1", 1, 3000, 100, 33.3},
        // A frame holds one sample per channel.
        {"stereo", "stereo", 2, 8000, 1600, 100.0},
        // No rate, no length, and no division by zero.
        {"no-rate", "no-rate", 1, 0, 10, 0.0},
        // Names that need escaping keep the document valid ("\\" separates directories too).
        {"back\\slash/quote\"d", "quote\"d", 1, 8000, 8, 1.0},
    };
    for (const Case& c : cases)
    {
        const std::string directory = path(c.directory);
        std::filesystem::create_directories(directory);
        const std::string file = directory + "/event-7.wav";
        const std::vector<int16_t> samples(c.sampleCount, 3);
        ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(file, c.channels, c.rate, samples.data(), samples.size(), nullptr,
                                                     nullptr));
        struct stat status;
        ASSERT_EQ(0, stat(file.c_str(), &status));
        // Taken after the write and before the read, as the reader derives its times from the same
        // modification time. Nanoseconds are cut down to whole milliseconds, not rounded.
        const uint64_t modifiedMs =
            uint64_t(status.st_mtim.tv_sec) * 1000u + uint64_t(status.st_mtim.tv_nsec) / 1000000u;

        std::string json = "stale";
        ASSERT_TRUE(RiffUtils::readPcm16BitWaveFile(file, nullptr, nullptr, nullptr, nullptr, &json, nullptr, true,
                                                    nullptr, nullptr))
            << c.directory;
        // The document must be compact. This also covers the paths inside it, so directory names
        // in the table must not contain a space.
        ASSERT_EQ(std::string::npos, json.find(' ')) << json;
        // The last argument turns exceptions off, so malformed text gives a discarded value that
        // the next line can report together with the text.
        const nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << json;
        ASSERT_EQ(1u, document.size());
        const nlohmann::json& event = document.at("vocadeEvent");
        EXPECT_EQ("event-7", event.at("id")) << json;
        EXPECT_EQ(c.group, event.at("groupId")) << json;
        EXPECT_EQ(1, event.at("type"));
        EXPECT_EQ(4, event.at("direction"));
        EXPECT_EQ(false, event.at("inProgress"));
        EXPECT_DOUBLE_EQ(c.ms, event.at("audio").at("ms").get<double>()) << json;
        EXPECT_EQ(c.sampleCount, event.at("audio").at("samples").get<size_t>());
        EXPECT_EQ("file://" + file, event.at("uri"));
        // Both in milliseconds: the audio ended when the file was last written and started its length before.
        EXPECT_EQ(modifiedMs, event.at("ended").get<uint64_t>()) << json;
        // The length is rounded to whole milliseconds before it is subtracted: 62.5 counts as 63
        // and 33.3 as 33. With no rate the length is 0 and both times are equal.
        EXPECT_EQ(modifiedMs - uint64_t(c.ms + 0.5), event.at("started").get<uint64_t>()) << json;
        const std::string keys[] = {"id",    "groupId",    "type",  "direction", "started",
                                    "ended", "inProgress", "audio", "uri"};
        size_t previous = 0;
        for (const std::string& key : keys)
        {
            // Key order is checked in the raw text, because the parsed nlohmann::json object sorts
            // its keys and would hide a change.
            const size_t at = json.find("\"" + key + "\":");
            EXPECT_TRUE(at != std::string::npos && at >= previous) << key << " out of order in " << json;
            previous = at;
        }

        // Synthesis off leaves the text empty.
        json = "stale";
        EXPECT_TRUE(RiffUtils::readPcm16BitWaveFile(file, nullptr, nullptr, nullptr, nullptr, &json, nullptr, false,
                                                    nullptr, nullptr));
        EXPECT_EQ("", json);
    }

    // A file with its own document hands that back, not a synthesized one.
    const std::vector<int16_t> samples = {1};
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(path("own.wav"), 1, 8000, samples.data(), 1, "{\"mine\":1}", nullptr));
    std::string json;
    EXPECT_TRUE(RiffUtils::readPcm16BitWaveFile(path("own.wav"), nullptr, nullptr, nullptr, nullptr, &json, nullptr,
                                                true, nullptr, nullptr));
    EXPECT_EQ("{\"mine\":1}", json);
}

std::string runCommand(const std::string& command)
{
    return Utils::getOutputOfSystemCmd(nullptr, "RiffUtilsTest", command.c_str(), 20000);
}

bool haveProgram(const char* name)
{
    // The shell prints "yes" only if the lookup succeeds, and the lookup's own output is
    // discarded, so the comparison does not depend on where the program is installed.
    return runCommand(std::string("command -v ") + name + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

TEST_F(RiffUtilsTest, SoxReadsAStereoFile)
{
    if (!haveProgram("soxi"))
    {
        GTEST_SKIP() << "soxi is not installed";
    }
    // 0.25 s of stereo at 16 kHz, unsigned and signed (the extra chunks are skipped by other tools).
    std::vector<int16_t> samples(2 * 4000);
    for (size_t index = 0; index < samples.size(); ++index)
    {
        // The subtraction is unsigned and wraps for small remainders, but narrowing to 16 bits
        // gives the intended negative value: index 0 yields -1000 and index 1 yields -963. The
        // values stay between -1000 and 999.
        samples[index] = int16_t((index * 37) % 2000 - 1000);
    }
    const std::string plain = path("stereo.wav");
    ASSERT_TRUE(RiffUtils::writePcm16BitWaveFile(plain, 2, 16000, samples.data(), samples.size(), nullptr, nullptr));
    CryptoRiffSigner signer;
    ASSERT_TRUE(signer.init(pki().leaf.certificatePem, pki().leaf.keyPem));
    const std::string signedFile = path("stereo-signed.wav");
    ASSERT_TRUE(
        RiffUtils::writePcm16BitWaveFile(signedFile, 2, 16000, samples.data(), samples.size(), "{\"x\":1}", &signer));
    for (const std::string& file : {plain, signedFile})
    {
        EXPECT_EQ("16000\n", runCommand("soxi -r '" + file + "' 2>&1")) << file;
        EXPECT_EQ("2\n", runCommand("soxi -c '" + file + "' 2>&1")) << file;
        // soxi counts samples per channel, so 8000 stored values on two channels are reported as
        // 4000.
        EXPECT_EQ("4000\n", runCommand("soxi -s '" + file + "' 2>&1")) << file;
        EXPECT_EQ("0.250000\n", runCommand("soxi -D '" + file + "' 2>&1")) << file;
    }
}

TEST_F(RiffUtilsTest, OpensslChecksTheSignatureOverTheSignedBytes)
{
    if (!haveProgram("openssl"))
    {
        GTEST_SKIP() << "openssl is not installed";
    }
    for (const TestCertificates::Issued* issued : {&pki().leaf, &pki().ecLeaf})
    {
        const std::string bytes = readFile(writeSigned("checked.wav", {9, 8, 7, 6, 5}, 1, "{\"n\":3}", issued));
        const size_t sig = findChunk(bytes, "sig ");
        const size_t cert = findChunk(bytes, "cert");
        ASSERT_TRUE(sig != std::string::npos && cert != std::string::npos);
        // Everything from "WAVE" up to the signature chunk.
        writeFile(path("signed.bin"), bytes.substr(8, sig - 8));
        // The copy ends at the zero byte after the PEM text, so neither the terminator nor the
        // chunks that follow reach the certificate file.
        writeFile(path("cert.pem"), std::string(bytes.c_str() + cert + 8));
        const std::string hex = textOfSignature(bytes);
        // Two digits make one byte, so the string is sized to half the text before the conversion
        // writes straight into it.
        std::string signature(hex.size() / 2, '\0');
        ASSERT_EQ(signature.size(), Utils::hexStringToBytes(hex.c_str(), reinterpret_cast<uint8_t*>(&signature[0])));
        writeFile(path("sig.bin"), signature);

        // Only the directory is quoted. The shell joins it with the unquoted file name that
        // follows, so each use must append a plain name without spaces.
        const std::string dir = "'" + scratch.path() + "'/";
        runCommand("openssl x509 -pubkey -noout -in " + dir + "cert.pem > " + dir + "pub.pem");
        EXPECT_EQ("Verified OK\n", runCommand("openssl dgst -sha256 -verify " + dir + "pub.pem -signature " + dir +
                                              "sig.bin " + dir + "signed.bin 2>&1"));
        // The RIFF header is outside the signature.
        writeFile(path("signed.bin"), bytes.substr(0, sig));
        EXPECT_NE("Verified OK\n", runCommand("openssl dgst -sha256 -verify " + dir + "pub.pem -signature " + dir +
                                              "sig.bin " + dir + "signed.bin 2>&1"));
    }
}

} // namespace
