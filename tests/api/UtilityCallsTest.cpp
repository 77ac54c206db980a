/*
 * Checks the API calls that work without initializing or starting an engine: encryption,
 * certificate descriptors, device information, FIPS selection, signed WAV files and detached
 * signatures. Results are compared with independent tools where there is one, openssl for the
 * cipher and soxi for the WAV header, both run through a pipe. Whatever depends on the state of a
 * process runs in a forked child whose exit code names the step that failed. Returned texts are
 * copied, parsed or compared before the same thread makes its next call, because a text result
 * belongs to the calling thread.
 */
#include "vocade/VocadeEngine.h"

#include "security/KeyDerivation.h"
#include "security/RiffUtils.h"
#include "support/CapturingLogger.h"
#include "support/Eventually.h"
#include "support/PrivateNetwork.h"
#include "support/RiffSigning.h"
#include "support/ScratchDirectory.h"
#include "support/TestArtifacts.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;

// 32 hex digits, that is 16 bytes. The letters are lower case so that the upper-case spelling can
// be tried as well.
const char* const kCipherPassword = "00112233445566778899aabbccddeeff";

// Answers what the command wrote to stdout. The exit status is dropped, so a tool that is absent
// or fails shows only as empty or wrong text, which the caller's comparison has to catch.
std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        return out;
    }
    char buffer[512];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    {
        // The buffer is not zero-terminated, so the length has to go along: 1200 bytes of output
        // arrive as 512, 512 and 176.
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

// Binary mode keeps WAV bytes unchanged. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the body in a forked child and answers its exit code: for what may happen once per process.
int inChild(const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid == 0)
    {
        // _exit skips the exit handlers and the stdio buffers inherited from the test program,
        // which would otherwise run and be flushed a second time in the child. Only the low 8 bits
        // of the answer reach the parent, so bodies return small codes.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 100 stands for a child ended by a signal, so no body should use it as a code of its own.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(UtilityCalls, EncryptionRoundTripsWithAFreshIvEachTime)
{
    const std::string plain = "the quick brown fox jumps over the lazy dog";
    // Room for the 16-byte IV in front and at most 16 bytes of padding behind. The call is given
    // no output size, so the caller has to reserve enough.
    std::vector<uint8_t> a(plain.size() + 32);
    std::vector<uint8_t> b(plain.size() + 32);
    const auto* in = reinterpret_cast<const uint8_t*>(plain.data());
    const int na = vocadeEncrypt(in, plain.size(), a.data(), kCipherPassword);
    const int nb = vocadeEncrypt(in, plain.size(), b.data(), kCipherPassword);
    // The text has 43 bytes, padded to 48, and the IV adds 16: 64 in all.
    ASSERT_EQ(na, 16 + 48);
    ASSERT_EQ(nb, na);
    // Same text and same key: only a fresh IV can make the two outputs differ.
    EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + na), std::vector<uint8_t>(b.begin(), b.begin() + nb));
    for (const auto* cipher : {&a, &b})
    {
        std::vector<uint8_t> out(static_cast<size_t>(na));
        const int n = vocadeDecrypt(cipher->data(), static_cast<size_t>(na), out.data(), kCipherPassword);
        ASSERT_EQ(n, static_cast<int>(plain.size()));
        EXPECT_EQ(std::string(out.begin(), out.begin() + n), plain);
    }
    // Upper-case digits name the same key.
    std::vector<uint8_t> out(static_cast<size_t>(na));
    EXPECT_EQ(vocadeDecrypt(a.data(), static_cast<size_t>(na), out.data(), "00112233445566778899AABBCCDDEEFF"),
              static_cast<int>(plain.size()));
    // Another key never yields the plaintext (padding may pass by chance, the bytes cannot).
    const int wrong = vocadeDecrypt(a.data(), static_cast<size_t>(na), out.data(), "ffee");
    // The failure code is tested first, so wrong serves as a length only when the padding happened
    // to pass.
    EXPECT_TRUE(wrong == VOCADE_RESULT_GENERAL_FAILURE || std::string(out.begin(), out.begin() + wrong) != plain);
}

TEST(UtilityCalls, EncryptionFailures)
{
    CapturedLog log;
    uint8_t out[64] = {};
    // 31 bytes is one short of an IV and one block, the smallest input that decryption could use.
    const uint8_t in[31] = {};
    // Nothing encrypts to an IV and one padding block; reading it back gives no bytes, a failure.
    ASSERT_EQ(vocadeEncrypt(in, 0, out, kCipherPassword), 32);
    uint8_t back[32] = {};
    EXPECT_EQ(vocadeDecrypt(out, 32, back, kCipherPassword), VOCADE_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(vocadeDecrypt(in, sizeof(in), back, kCipherPassword), VOCADE_RESULT_GENERAL_FAILURE);

    // Empty, an odd number of digits, two characters that are not hex, and null: all are reported
    // as the same password error. The log is cleared in each round so that an earlier message
    // cannot satisfy the check.
    for (const char* password : {"", "abc", "zz", static_cast<const char*>(nullptr)})
    {
        log.clear();
        EXPECT_EQ(vocadeEncrypt(in, sizeof(in), out, password), VOCADE_RESULT_GENERAL_FAILURE);
        EXPECT_EQ(vocadeDecrypt(in, sizeof(in), out, password), VOCADE_RESULT_GENERAL_FAILURE);
        EXPECT_TRUE(log.contains("crypto password size invalid")) << (password ? password : "null");
    }
    // Null buffers are a caller's mistake and get a different result from data or passwords that
    // do not work.
    EXPECT_EQ(vocadeEncrypt(nullptr, 4, out, kCipherPassword), VOCADE_RESULT_INVALID_PARAMETERS);
    EXPECT_EQ(vocadeEncrypt(in, 4, nullptr, kCipherPassword), VOCADE_RESULT_INVALID_PARAMETERS);
    EXPECT_EQ(vocadeDecrypt(nullptr, 32, out, kCipherPassword), VOCADE_RESULT_INVALID_PARAMETERS);
}

// Fixes the output format for other programs: 16 bytes of IV, then the AES-256-CBC body with
// standard padding and no header. Here 26 bytes of text become a 32-byte body, so n is 48.
TEST(UtilityCalls, TheBodyIsPlainAesCbcUnderTheDerivedKey)
{
    ScratchDirectory dir;
    const std::string plain = "a message for another tool";
    std::vector<uint8_t> cipher(plain.size() + 32);
    const int n =
        vocadeEncrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), cipher.data(), kCipherPassword);
    ASSERT_GT(n, 16);
    std::unique_ptr<uint8_t[]> key;
    // The password holds 16 bytes while AES-256 needs 32, so the key is taken from the library's
    // own derivation and handed to openssl as it is.
    ASSERT_TRUE(Crypto::aesKeyFromPasswordhexString(kCipherPassword, key));
    const std::string body = dir.write("body.bin", std::string(cipher.begin() + 16, cipher.begin() + n));
    auto hex = [](const uint8_t* p, size_t len) {
        std::string s;
        // Two digits and the terminator that snprintf writes.
        char two[3];
        for (size_t i = 0; i < len; ++i)
        {
            std::snprintf(two, sizeof(two), "%02x", p[i]);
            s += two;
        }
        return s;
    };
    // With -K and -iv given, openssl derives nothing itself and expects no salt header. Its
    // messages are discarded; if it fails, the comparison with the plaintext fails too.
    const std::string out = run("openssl enc -d -aes-256-cbc -K " + hex(key.get(), 32) + " -iv " +
                                hex(cipher.data(), 16) + " -in " + body + " 2>/dev/null");
    EXPECT_EQ(out, plain);
}

// The list call must describe each certificate just as the single call does, in the order of the
// PEM text: the leaf first, then the CA.
TEST(UtilityCalls, CertificateDescriptorsInTextOrder)
{
    const auto& pki = TestCertificates::pki();
    const std::string two = pki.leaf.certificatePem + pki.ca.certificatePem;
    const json list = json::parse(vocadeGetArrayOfCertificateDescriptorsFromPem(two.c_str()));
    ASSERT_EQ(list.size(), 2u);
    const json leaf = json::parse(vocadeGetCertificateDescriptorFromPem(pki.leaf.certificatePem.c_str()));
    const json ca = json::parse(vocadeGetCertificateDescriptorFromPem(pki.ca.certificatePem.c_str()));
    EXPECT_EQ(list[0], leaf);
    EXPECT_EQ(list[1], ca);
    EXPECT_NE(leaf["subject"], ca["subject"]);
    // Given two certificates, the single call describes the first and ignores the rest.
    EXPECT_EQ(json::parse(vocadeGetCertificateDescriptorFromPem(two.c_str())), leaf);

    // Without a certificate the list call answers an empty text, not an empty JSON array, so a
    // caller has to check for that before parsing.
    for (const char* none : {"", "no certificate here", "@certstore://", static_cast<const char*>(nullptr)})
    {
        EXPECT_STREQ(vocadeGetArrayOfCertificateDescriptorsFromPem(none), "");
        EXPECT_STREQ(vocadeGetCertificateDescriptorFromPem(none), "");
    }
}

TEST(UtilityCalls, InformationCalls)
{
    // The version is a literal here, so it has to change together with the library's.
    EXPECT_STREQ(vocadeGetVersion(), "1.241.9081");
    EXPECT_STREQ(vocadeGetHardwareReport(), "");
    const std::string id = vocadeGetDeviceId();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(std::string(vocadeGetDeviceId()), id);
    // Another process of the same installation sees the same id.
    EXPECT_EQ(inChild([&] { return std::string(vocadeGetDeviceId()) == id ? 0 : 1; }), 0);
    // So does the shared library, loaded, unloaded and loaded again.
    EXPECT_EQ(inChild([&] {
                  // The second round shows that the id outlives an unload, when the library's own
                  // static data is gone. Code 1 means the library did not load, 2 that the first
                  // load gave another id, 3 that the second did.
                  for (int load = 0; load < 2; ++load)
                  {
                      // RTLD_LOCAL keeps the library's symbols out of the global lookup, and dlsym
                      // on the handle then asks this library for its own function.
                      void* library = dlopen(besideTestProgram(VOCADE_LIBRARY_FILE), RTLD_NOW | RTLD_LOCAL);
                      if (library == nullptr)
                      {
                          return 1;
                      }
                      auto getDeviceId = reinterpret_cast<const char* (*)()>(dlsym(library, "vocadeGetDeviceId"));
                      // Compared before dlclose, since the returned text may lie in memory that
                      // goes away with the library.
                      const bool same = getDeviceId != nullptr && std::string(getDeviceId()) == id;
                      dlclose(library);
                      if (!same)
                      {
                          return 2 + load;
                      }
                  }
                  return 0;
              }),
              0);
}

TEST(UtilityCalls, NetworkInterfacesOfAPrivateNamespaceAreLoopbackOnly)
{
    RUN_IN_PRIVATE_NETWORK([] {
        // Parsing without exceptions: bad text becomes a discarded value, which fails check 1
        // instead of throwing in the child.
        const json devices = json::parse(vocadeGetNetworkInterfaceDevices(), nullptr, false);
        CHILD_CHECK(1, devices.is_object() && devices["list"].is_array() && !devices["list"].empty());
        // The checks by family hold for entries of other families too, so a list without any IPv4
        // entry would pass them all. This flag makes that entry required, while an IPv6 one stays
        // optional.
        bool sawIpv4 = false;
        for (const json& device : devices["list"])
        {
            CHILD_CHECK(2, device["name"] == "lo");
            CHILD_CHECK(3, device["isLoopback"] == true);
            CHILD_CHECK(4, device["hardwareAddress"] == "");
            // Family numbers are Linux's: 2 is IPv4, 10 is IPv6.
            if (device["family"] == 2)
            {
                sawIpv4 = true;
                CHILD_CHECK(5, device["address"] == "127.0.0.1");
            }
            // Link-layer entries carry Linux's number and no address.
            CHILD_CHECK(6, device["family"] != 17 || device["address"] == "");
            CHILD_CHECK(7, device["family"] != 10 || device["address"] == "::1");
        }
        CHILD_CHECK(8, sawIpv4);
        return 0;
    });
}

TEST(UtilityCalls, FipsHasOneAttemptPerProcess)
{
    // Each child is a process of its own, so its attempt is its own.
    EXPECT_EQ(inChild([] {
                  // Each step returns its own code from 1 to 6, so the parent's failure message
                  // tells which one broke.
                  CapturedLog log;
                  if (vocadeSetFipsCrypto("not json") != VOCADE_RESULT_INVALID_PARAMETERS)
                  {
                      return 1;
                  }
                  if (!log.contains("cannot deserialize crypto engine parameters 'not json'"))
                  {
                      return 2;
                  }
                  if (vocadeSetFipsCrypto(nullptr) != VOCADE_RESULT_INVALID_PARAMETERS)
                  {
                      return 3;
                  }
                  // From here on the text parses, so the fault lies with the module and the result
                  // changes from INVALID_PARAMETERS to GENERAL_FAILURE.
                  if (vocadeSetFipsCrypto("{}") != VOCADE_RESULT_GENERAL_FAILURE)
                  {
                      return 4;
                  }
                  if (vocadeSetFipsCrypto(R"({"path":"/nonexistent/fips.so"})") != VOCADE_RESULT_GENERAL_FAILURE)
                  {
                      return 5;
                  }
                  // After nothing but failed attempts the process must not report validated
                  // crypto.
                  return vocadeIsCryptoFipsValidated() == 0 ? 0 : 6;
              }),
              0);
}

// Signs with a real key but writes the given text as the file's certificate.
class ReferenceSigner : public CryptoRiffSigner
{
public:
    explicit ReferenceSigner(std::string reference) : m_reference(std::move(reference))
    {}
    // Replaces only the certificate text. init still receives the real pair, so the signature
    // itself is made with the leaf's key.
    const char* getCertificatePem() const override
    {
        // The pointer holds as long as the signer does, since m_reference does not change after
        // construction.
        return m_reference.c_str();
    }

private:
    std::string m_reference;
};

// Writes small signed mono files into a scratch directory and lets each test choose the signer,
// and with it the certificate text that ends up in the file.
class RiffCalls : public ::testing::Test
{
protected:
    // The signer needs its key before the file is written, so init comes first. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value; the path comes back
    // even if writing failed.
    std::string writeSigned(const std::string& name, ISigner& signer)
    {
        const auto& pki = TestCertificates::pki();
        EXPECT_TRUE(signer.init(pki.leaf.certificatePem, pki.leaf.keyPem));
        const std::string path = dir.path() + "/" + name;
        EXPECT_TRUE(RiffUtils::writePcm16BitWaveFile(path, 1, 8000, samples.data(), samples.size(), kMeta, &signer));
        return path;
    }

    static constexpr const char* kMeta = R"({"vocadeEvent":{"id":"e1"}})";
    ScratchDirectory dir;
    // 801 samples of 16 bits are 1602 bytes of audio, enough for the byte that a test changes at
    // offset 100.
    std::vector<int16_t> samples = std::vector<int16_t>(801, 1234);
};

TEST_F(RiffCalls, SignedMonoFileIsDescribedAndVerified)
{
    CryptoRiffSigner signer;
    const std::string path = writeSigned("signed.wav", signer);
    EXPECT_EQ(vocadeVerifyRiff(path.c_str()), VOCADE_RESULT_OK);
    const json d = json::parse(vocadeGetRiffDescriptor(path.c_str()));
    EXPECT_EQ(d["file"], path);
    EXPECT_EQ(d["verified"], true);
    // soxi reads the header independently, so the descriptor is not merely compared with the code
    // that wrote the file.
    EXPECT_EQ(d["channels"], std::stoi(run("soxi -c " + path)));
    EXPECT_EQ(d["sampleCount"], std::stol(run("soxi -s " + path)));
    EXPECT_EQ(d["meta"], kMeta);
    EXPECT_EQ(d["certPem"], TestCertificates::pki().leaf.certificatePem);
    EXPECT_EQ(d["certDescriptor"]["subject"], json::parse(vocadeGetCertificateDescriptorFromPem(
                                                  TestCertificates::pki().leaf.certificatePem.c_str()))["subject"]);
    EXPECT_FALSE(d["signature"].get<std::string>().empty());

    // One sample changed: the same fields, no longer verified.
    std::string bytes = readFile(path);
    // Takes the first match, so nothing ahead of the audio chunk may contain this text.
    const size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    // The chunk's tag and its size field take 4 bytes each, then 100 bytes lead to the low byte of
    // sample 50: 1234 becomes 1235.
    bytes[data + 8 + 100] ^= 0x01;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(vocadeVerifyRiff(path.c_str()), VOCADE_RESULT_GENERAL_FAILURE);
    json changed = json::parse(vocadeGetRiffDescriptor(path.c_str()));
    EXPECT_EQ(changed["verified"], false);
    // With this one field set back, the whole descriptor must equal the earlier one: a failed
    // verification hides or alters nothing else.
    changed["verified"] = true;
    EXPECT_EQ(changed, d);
}

// A file that cannot be read still gives a complete JSON descriptor, with zero and empty fields,
// so callers can parse it without a special case.
TEST_F(RiffCalls, MissingFileGivesItsPathOnly)
{
    const std::string path = dir.path() + "/absent.wav";
    EXPECT_EQ(vocadeVerifyRiff(path.c_str()), VOCADE_RESULT_GENERAL_FAILURE);
    const json d = json::parse(vocadeGetRiffDescriptor(path.c_str()));
    EXPECT_EQ(d["file"], path);
    EXPECT_EQ(d["verified"], false);
    EXPECT_EQ(d["channels"], 0);
    EXPECT_EQ(d["certPem"], "");
    EXPECT_EQ(d["meta"], "");
    // A null path counts as a file that does not verify, not as an invalid parameter.
    EXPECT_EQ(vocadeVerifyRiff(nullptr), VOCADE_RESULT_GENERAL_FAILURE);
}

TEST_F(RiffCalls, ACertificateReferenceInAFileIsNeverFollowed)
{
    // The referenced certificate is the signer's own: following the reference would verify.
    const std::string certFile = dir.write("leaf.pem", TestCertificates::pki().leaf.certificatePem);
    // A file reference that exists, the same path without a scheme, and a certificate store
    // reference.
    for (const std::string& reference : {"@file://" + certFile, "@" + certFile, std::string("@certstore://x")})
    {
        ReferenceSigner signer(reference);
        const std::string path = writeSigned("ref.wav", signer);
        EXPECT_EQ(vocadeVerifyRiff(path.c_str()), VOCADE_RESULT_GENERAL_FAILURE) << reference;
        const json d = json::parse(vocadeGetRiffDescriptor(path.c_str()));
        EXPECT_EQ(d["verified"], false) << reference;
        // The descriptor stays empty as well: the contents of the referenced file must not come
        // back through it.
        EXPECT_EQ(d["certDescriptor"]["subject"], "") << reference;
        EXPECT_EQ(d["certDescriptor"]["certificatePem"], "") << reference;
    }
}

// Separates the two kinds of refusal: GENERAL_FAILURE when the document is usable but the
// signature does not match, INVALID_PARAMETERS when the certificate cannot be loaded or the data
// is null.
TEST(SignatureCalls, RoundTripAndFailures)
{
    const auto& pki = TestCertificates::pki();
    const std::string data = "signed bytes";
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    const json pair = {{"certificate", pki.leaf.certificatePem}, {"key", pki.leaf.keyPem}};
    const std::string signature = vocadeGenerateSignature(bytes, data.size(), pair.dump().c_str());
    ASSERT_FALSE(signature.empty());
    const json parsed = json::parse(signature);
    EXPECT_EQ(parsed["certificate"], pki.leaf.certificatePem);
    const std::string hex = parsed["signature"];
    // The signature is upper-case hex without separators.
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);

    EXPECT_EQ(vocadeVerifySignature(bytes, data.size(), signature.c_str()), VOCADE_RESULT_OK);
    std::string changed = data;
    changed[0] ^= 1;
    EXPECT_EQ(
        vocadeVerifySignature(reinterpret_cast<const uint8_t*>(changed.data()), changed.size(), signature.c_str()),
        VOCADE_RESULT_GENERAL_FAILURE);
    json notHex = parsed;
    notHex["signature"] = "not hex";
    EXPECT_EQ(vocadeVerifySignature(bytes, data.size(), notHex.dump().c_str()), VOCADE_RESULT_GENERAL_FAILURE);
    // A certificate that loads but belongs to another key, so the failure comes from the signature
    // check itself.
    json otherSigner = parsed;
    otherSigner["certificate"] = pki.other.certificatePem;
    EXPECT_EQ(vocadeVerifySignature(bytes, data.size(), otherSigner.dump().c_str()), VOCADE_RESULT_GENERAL_FAILURE);
    json notCertificate = parsed;
    notCertificate["certificate"] = "not a certificate";
    EXPECT_EQ(vocadeVerifySignature(bytes, data.size(), notCertificate.dump().c_str()),
              VOCADE_RESULT_INVALID_PARAMETERS);
    EXPECT_EQ(vocadeVerifySignature(nullptr, 3, signature.c_str()), VOCADE_RESULT_INVALID_PARAMETERS);
    EXPECT_STREQ(vocadeGenerateSignature(nullptr, 3, pair.dump().c_str()), "");
    // A key that does not sign: the empty text.
    const json badKey = {{"certificate", pki.leaf.certificatePem}, {"key", "not a key"}};
    EXPECT_STREQ(vocadeGenerateSignature(bytes, data.size(), badKey.dump().c_str()), "");
}

// Both fields hold certificate and key in one text, so signing has to pick the right part from
// each. The answer is meant to be passed on, so the key must not be in it, and what remains must
// still verify.
TEST(SignatureCalls, ACombinedCertificateAndKeyTextComesBackKeyless)
{
    const auto& pki = TestCertificates::pki();
    const std::string combined = pki.leaf.certificatePem + pki.leaf.keyPem;
    const json pair = {{"certificate", combined}, {"key", combined}};
    const uint8_t byte = 7;
    const std::string signature = vocadeGenerateSignature(&byte, 1, pair.dump().c_str());
    ASSERT_FALSE(signature.empty());
    const json parsed = json::parse(signature);
    EXPECT_EQ(parsed["certificate"].get<std::string>().find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(vocadeVerifySignature(&byte, 1, signature.c_str()), VOCADE_RESULT_OK);
}

// A signature document naming a FIFO as its certificate: the call answers at once with an error, as for a
// certificate that does not load, and also signing with a FIFO named as the key.
TEST(SignatureCalls, AFifoNamedAsTheCertificateIsRefusedAtOnce)
{
    CapturedLog log;
    ScratchDirectory dir;
    const std::string fifo = dir.path() + "/signer.pem";
    // Opening a FIFO for reading normally blocks until some writer opens it, which is how a
    // careless open would hang the caller.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const auto& pki = TestCertificates::pki();
    const uint8_t byte = 7;
    const json pair = {{"certificate", pki.leaf.certificatePem}, {"key", pki.leaf.keyPem}};
    json document = json::parse(std::string(vocadeGenerateSignature(&byte, 1, pair.dump().c_str())));

    // done is the only variable read while the caller runs. verified and signedWithFifoKey are
    // read after the join and need no lock.
    std::atomic<bool> done{false};
    std::vector<int> verified;
    // Starts as something other than empty, so the empty text expected below must have come from
    // the call.
    std::string signedWithFifoKey = "unset";
    // The calls run on a thread of their own, so one that blocks fails the test instead of hanging
    // it.
    std::thread caller([&] {
        for (const std::string& reference : {"@file://" + fifo, "@" + fifo})
        {
            document["certificate"] = reference;
            verified.push_back(vocadeVerifySignature(&byte, 1, document.dump().c_str()));
        }
        const json fifoKey = {{"certificate", pki.leaf.certificatePem}, {"key", "@file://" + fifo}};
        signedWithFifoKey = vocadeGenerateSignature(&byte, 1, fifoKey.dump().c_str());
        done = true;
    });
    // Recorded before the loop below, which frees a blocked caller and would make it look as if it
    // had returned by itself.
    const bool returned = eventually([&] { return done.load(); });
    // A caller held in the FIFO's open: writers let it go, so the test can end.
    while (!done)
    {
        // Without a reader this open fails at once instead of waiting. With one it succeeds, and
        // closing it gives the reader end of file. It repeats until done because each of the three
        // calls could block in turn.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
        {
            ::close(writer);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Joined before the first ASSERT: leaving the test with a thread still joinable would end the
    // whole program.
    caller.join();
    ASSERT_TRUE(returned) << "a FIFO reference held the caller";
    EXPECT_EQ(verified, (std::vector<int>{VOCADE_RESULT_INVALID_PARAMETERS, VOCADE_RESULT_INVALID_PARAMETERS}));
    EXPECT_EQ(signedWithFifoKey, "");
    EXPECT_TRUE(log.contains("is not a regular file - refused", ILogger::lError));
}

TEST(SignatureCalls, DocumentsThatDoNotParseAreLoggedMasked)
{
    CapturedLog log;
    const auto& pki = TestCertificates::pki();
    // Cut short, so it does not parse, with the key inline.
    json pair = {{"certificate", pki.leaf.certificatePem}, {"key", pki.leaf.keyPem}};
    // Drops the closing quote and brace. The key is the last field, so its text is still complete
    // in what gets logged.
    const std::string broken = pair.dump().substr(0, pair.dump().size() - 2);
    EXPECT_STREQ(vocadeGenerateSignature(reinterpret_cast<const uint8_t*>("x"), 1, broken.c_str()), "");
    EXPECT_EQ(vocadeVerifySignature(reinterpret_cast<const uint8_t*>("x"), 1, broken.c_str()),
              VOCADE_RESULT_INVALID_PARAMETERS);
    // One line from signing and one from verifying.
    EXPECT_EQ(log.count("cannot deserialize '"), 2u);
    // A line of the key's body must never appear.
    const std::string keyLine = pki.leaf.keyPem.substr(pki.leaf.keyPem.find('\n') + 1, 40);
    for (const auto& line : log.lines())
    {
        EXPECT_EQ(line.message.find(keyLine), std::string::npos);
    }
    // This one parses but its certificate does not open, which logs the document from another
    // place; the password in it must be masked there too.
    const json openFails = {{"certificate", "nothing"}, {"signature", "00"}, {"password", "hunter2"}};
    EXPECT_EQ(vocadeVerifySignature(reinterpret_cast<const uint8_t*>("x"), 1, openFails.dump().c_str()),
              VOCADE_RESULT_INVALID_PARAMETERS);
    EXPECT_TRUE(log.contains("verifier cannot open certificate from '"));
    EXPECT_FALSE(log.contains("hunter2"));
}

// Four threads each ask for a different certificate's descriptor 20 times. If they shared one
// result buffer, a thread would find another's text in its own pointer.
TEST(UtilityCalls, TextResultsBelongToTheCallingThread)
{
    const auto& pki = TestCertificates::pki();
    const std::string* pems[] = {&pki.leaf.certificatePem, &pki.ca.certificatePem, &pki.other.certificatePem,
                                 &pki.ecLeaf.certificatePem};
    std::vector<std::string> expected;
    for (const auto* pem : pems)
    {
        // Copied into strings, since the next call on this thread may reuse the text.
        expected.emplace_back(vocadeGetCertificateDescriptorFromPem(pem->c_str()));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
            {
                const char* mine = vocadeGetCertificateDescriptorFromPem(pems[t]->c_str());
                // Gives the other threads a chance to make their calls between this one's call and
                // its comparison.
                std::this_thread::yield();
                // Mismatches are only counted here and judged once, after all threads have been
                // joined.
                wrong += expected[static_cast<size_t>(t)] == mine ? 0 : 1;
            }
        });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
