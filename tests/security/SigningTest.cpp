#include "security/Signing.h"
#include "runtime/FileUtils.h"
#include "runtime/TextUtils.h"
#include "security/Certificates.h"
#include "security/CryptoInit.h"
#include "security/Signer.h"
#include "security/Verifier.h"

#include "support/ScratchDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

using TestCertificates::pki;

// 50 bytes long, so pieces of 3 give 17 adds with a last one of 2 bytes, and pieces of 7 give 8
// adds with a last one of 1 byte.
const std::string kMessage = "a recording's bytes, signed while they are written";

bool storeCombinedCertificate(const std::string& id, std::string& pem)
{
    if (id != "engine")
    {
        return false;
    }
    // A combined file: the key sits beside the certificate.
    pem = pki().leaf.certificatePem + pki().leaf.keyPem + pki().intermediate.certificatePem;
    return true;
}

bool storeSigningKey(const std::string& id, std::string& pem)
{
    if (id != "engine")
    {
        return false;
    }
    pem = pki().leaf.keyPem;
    return true;
}

class Signing : public testing::Test
{
protected:
    void SetUp() override
    {
        // The library is initialised process-wide, so the earlier state is taken down before these
        // lookups go in. TearDown() puts back an initialised library without lookups, so that
        // tests elsewhere do not come to depend on the ones from here.
        Crypto::deinitialize();
        Crypto::initialize(storeCombinedCertificate, storeSigningKey);
    }
    void TearDown() override
    {
        Crypto::deinitialize();
        Crypto::initialize(nullptr, nullptr);
    }
};

std::vector<uint8_t> bytesOfHex(const std::string& hex)
{
    // Expects an even number of digits, two for each byte. A wrong count fails the test, but the
    // buffer is still returned.
    std::vector<uint8_t> bytes(hex.size() / 2);
    EXPECT_EQ(bytes.size(), Utils::hexStringToBytes(hex.c_str(), bytes.data()));
    return bytes;
}

// Feeds the data in pieces of the given size, with the last one cut to what is left. The size must
// not be zero, or the loop would never advance.
std::string sign(const TestCertificates::Issued& signer, const std::string& data, size_t chunk)
{
    Crypto::Signer s;
    EXPECT_TRUE(s.open(signer.certificatePem, signer.keyPem));
    for (size_t offset = 0; offset < data.size(); offset += chunk)
    {
        EXPECT_TRUE(s.add(data.data() + offset, std::min(chunk, data.size() - offset)));
    }
    EXPECT_TRUE(s.finalize());
    return s.getSignatureHexString();
}

// False can come from opening, adding or verifying, so a test that expects false learns that the
// signature was refused but not at which step.
bool verify(const std::string& certificatePem, const std::string& data, const std::vector<uint8_t>& signature,
            size_t chunk)
{
    Crypto::Verifier v;
    if (!v.open(certificatePem))
    {
        return false;
    }
    for (size_t offset = 0; offset < data.size(); offset += chunk)
    {
        if (!v.add(data.data() + offset, std::min(chunk, data.size() - offset)))
        {
            return false;
        }
    }
    return v.verify(signature.data(), signature.size());
}

TEST_F(Signing, SignThenVerifyAndEveryTamperForRsaAndEc)
{
    struct KeyCase
    {
        const char* name;
        const TestCertificates::Issued* signer;
    };
    for (const KeyCase& k : {KeyCase{"RSA", &pki().leaf}, KeyCase{"EC", &pki().ecLeaf}})
    {
        const std::string hex = sign(*k.signer, kMessage, kMessage.size());
        ASSERT_FALSE(hex.empty()) << k.name;
        const std::vector<uint8_t> signature = bytesOfHex(hex);

        EXPECT_TRUE(verify(k.signer->certificatePem, kMessage, signature, kMessage.size())) << k.name;
        EXPECT_TRUE(verify(k.signer->certificatePem, kMessage, signature, 3)) << k.name << ": many small adds";
        // The signer gets single bytes and the verifier pieces of seven, so the two sides need not
        // split the data alike.
        EXPECT_TRUE(verify(k.signer->certificatePem, kMessage, bytesOfHex(sign(*k.signer, kMessage, 1)), 7))
            << k.name << ": signed in one-byte adds";

        std::string data = kMessage;
        data[5] ^= 0x01;
        EXPECT_FALSE(verify(k.signer->certificatePem, data, signature, data.size())) << k.name << ": data";
        std::vector<uint8_t> damaged = signature;
        // One flipped bit in the middle byte is enough to spoil the signature, while its length
        // stays the same.
        damaged[damaged.size() / 2] ^= 0x80;
        EXPECT_FALSE(verify(k.signer->certificatePem, kMessage, damaged, kMessage.size())) << k.name << ": signature";
        EXPECT_FALSE(verify(pki().other.certificatePem, kMessage, signature, kMessage.size()))
            << k.name << ": another certificate";
        EXPECT_FALSE(verify(k.signer->certificatePem, kMessage.substr(1), signature, kMessage.size()))
            << k.name << ": shortened data";
    }
}

// Only RSA is compared for equality, since ECDSA signatures normally contain a fresh random value
// and differ from run to run. 2048 bits are 256 bytes, hence 512 digits.
TEST_F(Signing, RsaSignaturesAreDeterministicHexOfTheKeySize)
{
    const std::string first = sign(pki().leaf, kMessage, 10);
    EXPECT_EQ(first, sign(pki().leaf, kMessage, kMessage.size()));
    EXPECT_EQ(512u, first.size()) << "2048-bit key, two digits per byte";
    EXPECT_EQ(std::string::npos, first.find_first_not_of("0123456789ABCDEF"));
}

TEST_F(Signing, SignerStatesAndKeptCertificateText)
{
    Crypto::Signer signer;
    EXPECT_FALSE(signer.add("x", 1)) << "not open";
    EXPECT_FALSE(signer.finalize()) << "not open";
    EXPECT_FALSE(signer.open(pki().leaf.certificatePem, "")) << "no private key";
    EXPECT_FALSE(signer.open("garbage", pki().leaf.keyPem));

    // A reference is kept resolved, and only as certificate blocks: the key beside them stays behind.
    ASSERT_TRUE(signer.open("@certstore://engine", "@certstore://engine"));
    // The store returns leaf, key and intermediate in that order. Both certificates are kept in
    // sequence and the key between them is cut out, which matters because this text is what a
    // signer passes on.
    EXPECT_EQ(pki().leaf.certificatePem + pki().intermediate.certificatePem, signer.getCertificatePem());
    EXPECT_EQ(std::string::npos, signer.getCertificatePem().find("PRIVATE KEY"));
    EXPECT_EQ("", signer.getSignatureHexString());
    ASSERT_TRUE(signer.add(kMessage.data(), kMessage.size()));
    ASSERT_TRUE(signer.finalize());
    const std::string hex = signer.getSignatureHexString();
    signer.close();
    EXPECT_EQ(hex, signer.getSignatureHexString()) << "texts stay after close";
    EXPECT_FALSE(signer.finalize());
    // The kept text holds two certificates, and verification succeeds with it because the leaf,
    // which matches the signing key, comes first.
    EXPECT_TRUE(verify(signer.getCertificatePem(), kMessage, bytesOfHex(hex), kMessage.size()));
}

TEST_F(Signing, VerifierRefusesAfterFailures)
{
    const std::vector<uint8_t> signature = bytesOfHex(sign(pki().leaf, kMessage, kMessage.size()));
    Crypto::Verifier verifier;
    EXPECT_FALSE(verifier.open("garbage"));
    EXPECT_FALSE(verifier.add(kMessage.data(), kMessage.size()));
    EXPECT_FALSE(verifier.verify(signature.data(), signature.size()));

    ASSERT_TRUE(verifier.open("@certstore://engine"));
    ASSERT_TRUE(verifier.add(kMessage.data(), kMessage.size()));
    EXPECT_FALSE(verifier.verify(nullptr, 0));
    // Opening again without a close starts afresh. The message added before the failed verify no
    // longer counts, otherwise the data would be there twice and the next verify would fail.
    ASSERT_TRUE(verifier.open(pki().leaf.certificatePem));
    ASSERT_TRUE(verifier.add(kMessage.data(), kMessage.size()));
    EXPECT_TRUE(verifier.verify(signature.data(), signature.size()));
    EXPECT_FALSE(verifier.verify(signature.data(), signature.size())) << "spent until opened again";
}

TEST_F(Signing, OneShotSignAndVerify)
{
    for (const TestCertificates::Issued* signer : {&pki().leaf, &pki().ecLeaf})
    {
        std::unique_ptr<uint8_t[]> signature;
        size_t length = 0;
        std::string error;
        ASSERT_TRUE(Crypto::signUsingCertificateFromBuffers(kMessage.data(), kMessage.size(), signer->certificatePem,
                                                            signer->keyPem, &signature, &length, &error))
            << error;
        ASSERT_GT(length, 0u);
        // X509_get_pubkey() returns a reference that the caller must release, so it goes straight
        // into an owning pointer.
        Crypto::PKeyPtr publicKey(X509_get_pubkey(signer->certificate.get()));
        error.clear();
        EXPECT_TRUE(Crypto::verifySignature(kMessage.data(), kMessage.size(), publicKey.get(), signature.get(), length,
                                            &error));
        // The one-shot call gives raw bytes, not hexadecimal text, and the streaming verifier
        // accepts them as they are.
        EXPECT_TRUE(verify(signer->certificatePem, kMessage,
                           std::vector<uint8_t>(signature.get(), signature.get() + length), 5));
        signature[0] ^= 0x01;
        EXPECT_FALSE(Crypto::verifySignature(kMessage.data(), kMessage.size(), publicKey.get(), signature.get(), length,
                                             &error));
        EXPECT_EQ("", error) << "a mismatch sets no error text";
    }

    struct Case
    {
        const char* name;
        std::string certificate;
        std::string key;
        std::string error;
    };
    // The texts name the OpenSSL call that failed. An empty key is not reported as a parse error:
    // it gets as far as the start of signing, while "garbage" already fails as PEM.
    const Case cases[] = {
        {"empty key", pki().leaf.certificatePem, "", "EVP_DigestSignInit() failed"},
        {"bad certificate", "garbage", pki().leaf.keyPem, "PEM_read_bio_X509() failed"},
        {"bad key", pki().leaf.certificatePem, "garbage", "PEM_read_bio_PrivateKey() failed"},
    };
    for (const Case& c : cases)
    {
        // The outputs start with a buffer and a length of 4, so the checks below prove that a
        // failure resets them to null and 0.
        std::unique_ptr<uint8_t[]> signature(new uint8_t[4]);
        size_t length = 4;
        std::string error;
        EXPECT_FALSE(Crypto::signUsingCertificateFromBuffers(kMessage.data(), kMessage.size(), c.certificate, c.key,
                                                             &signature, &length, &error))
            << c.name;
        EXPECT_EQ(c.error, error) << c.name;
        EXPECT_EQ(nullptr, signature) << c.name;
        EXPECT_EQ(0u, length) << c.name;
    }
    std::string error;
    EXPECT_FALSE(Crypto::verifySignature(kMessage.data(), kMessage.size(), nullptr, nullptr, 0, &error));
    EXPECT_EQ("EVP_DigestVerifyInit() failed", error);
}

TEST_F(Signing, OneShotSignatureVerifiesWithTheOpenSslCommand)
{
    if (access("/usr/bin/openssl", X_OK) != 0)
    {
        GTEST_SKIP() << "no openssl command";
    }
    ScratchDirectory scratch;
    for (const TestCertificates::Issued* signer : {&pki().leaf, &pki().ecLeaf})
    {
        std::unique_ptr<uint8_t[]> signature;
        size_t length = 0;
        ASSERT_TRUE(Crypto::signUsingCertificateFromBuffers(kMessage.data(), kMessage.size(), signer->certificatePem,
                                                            signer->keyPem, &signature, &length, nullptr));
        const std::string data = scratch.write("data.bin", kMessage);
        const std::string sig =
            scratch.write("sig.bin", std::string(reinterpret_cast<const char*>(signature.get()), length));
        const std::string key = scratch.write("pub.pem", Crypto::publicKey_to_PEM(signer->key.get()));
        const std::string command =
            "/usr/bin/openssl dgst -sha256 -verify '" + key + "' -signature '" + sig + "' '" + data + "' 2>&1";
        EXPECT_EQ("Verified OK\n", Utils::getOutputOfSystemCmd(nullptr, "test", command.c_str(), 20000));

        // The changed text goes to the same file name, so the same command now checks it against
        // the old signature. The test looks only for the absence of the success text, not for a
        // particular failure message.
        scratch.write("data.bin", kMessage + "!");
        EXPECT_EQ(std::string::npos,
                  Utils::getOutputOfSystemCmd(nullptr, "test", command.c_str(), 20000).find("Verified OK"));
    }
}

} // namespace
