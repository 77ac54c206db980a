#include "config/SecurityDocuments.h"
#include "runtime/FileUtils.h"
#include "security/Certificates.h"

#include "support/ScratchDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

namespace {

using TestCertificates::pki;

bool haveOpenSslCommand()
{
    return access("/usr/bin/openssl", X_OK) == 0;
}

// "key=value" lines printed by `openssl x509` for the certificate.
std::map<std::string, std::string> printedByOpenSsl(const ScratchDirectory& scratch, const std::string& pem)
{
    const std::string file = scratch.write("cert.pem", pem);
    const std::string command = "/usr/bin/openssl x509 -in '" + file +
                                "' -noout -subject -issuer -fingerprint -sha1 -serial -startdate -enddate "
                                "-nameopt compat 2>/dev/null";
    std::istringstream output(Utils::getOutputOfSystemCmd(nullptr, "test", command.c_str(), 20000));
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(output, line);)
    {
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
        {
            fields[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return fields;
}

std::string withoutColons(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
    return text;
}

TEST(CertificateDescriptor, FieldsMatchTheOpenSslCommand)
{
    if (!haveOpenSslCommand())
    {
        GTEST_SKIP() << "no openssl command";
    }
    ScratchDirectory scratch;
    for (const TestCertificates::Issued* issued : {&pki().leaf, &pki().ca, &pki().ecLeaf})
    {
        ConfigurationObjects::CertificateDescriptor descriptor;
        ASSERT_TRUE(Crypto::getCertificateDescriptor(issued->certificate.get(), descriptor));
        std::map<std::string, std::string> printed = printedByOpenSsl(scratch, issued->certificatePem);
        ASSERT_FALSE(printed.empty());
        EXPECT_EQ(printed["subject"], descriptor.subject);
        EXPECT_EQ(printed["issuer"], descriptor.issuer);
        EXPECT_EQ(printed["sha1 Fingerprint"], descriptor.fingerprint);
        EXPECT_EQ(59u, descriptor.fingerprint.size());
        EXPECT_EQ(printed["serial"], withoutColons(descriptor.serial));
        EXPECT_EQ(printed["notBefore"], descriptor.notBefore);
        EXPECT_EQ(printed["notAfter"], descriptor.notAfter);
        EXPECT_EQ(3, descriptor.version);
        EXPECT_EQ(issued->certificatePem, descriptor.certificatePem);
        EXPECT_EQ(Crypto::publicKey_to_PEM(issued->key.get()), descriptor.publicKeyPem);
    }
}

TEST(CertificateDescriptor, SubjectElementsAndFlags)
{
    ConfigurationObjects::CertificateDescriptor descriptor;
    ASSERT_TRUE(Crypto::getCertificateDescriptor(pki().leaf.certificate.get(), descriptor));
    EXPECT_EQ("/C=US/O=Vocade Test/CN=leaf.vocade.test", descriptor.subject);
    EXPECT_EQ("/C=US/O=Vocade Test/CN=Vocade Test Intermediate", descriptor.issuer);
    EXPECT_FALSE(descriptor.selfSigned);
    ASSERT_EQ(3u, descriptor.subjectElements.size());
    const std::pair<const char*, const char*> expected[] = {
        {"C", "US"}, {"O", "Vocade Test"}, {"CN", "leaf.vocade.test"}};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(expected[i].first, descriptor.subjectElements[i].name);
        EXPECT_EQ(expected[i].second, descriptor.subjectElements[i].value);
    }
    EXPECT_EQ("66", descriptor.serial) << "serial 102";

    ConfigurationObjects::CertificateDescriptor untouched;
    untouched.subject = "kept";
    EXPECT_FALSE(Crypto::getCertificateDescriptor(nullptr, untouched));
    EXPECT_EQ("kept", untouched.subject);
}

TEST(CertificateDescriptor, TextDump)
{
    const std::string dump = Crypto::getCertificateDescriptor(pki().serialZero.certificate.get());
    std::istringstream lines(dump);
    const char* const prefixes[] = {"subject..........: [", "issuer...........: [", "selfSigned.......: [",
                                    "version..........: [", "notBefore........: [", "notAfter.........: [",
                                    "serial...........: [", "fingerprint......: ["};
    std::string line;
    for (const char* prefix : prefixes)
    {
        ASSERT_TRUE(std::getline(lines, line)) << prefix;
        EXPECT_EQ(0u, line.rfind(prefix, 0)) << line;
        EXPECT_EQ(']', line.back()) << line;
    }
    EXPECT_FALSE(std::getline(lines, line)) << "eight lines";
    EXPECT_NE('\n', dump.back());
    EXPECT_NE(std::string::npos, dump.find("selfSigned.......: [1]\n"));
    EXPECT_NE(std::string::npos, dump.find("version..........: [3]\n"));
    EXPECT_NE(std::string::npos, dump.find("serial...........: []\n")) << "serial 0 shows empty";
    EXPECT_NE(std::string::npos, dump.find("subject..........: [/C=US/O=Vocade Test/CN=zero.vocade.test]\n"));

    EXPECT_EQ("null certificate", Crypto::getCertificateDescriptor(static_cast<X509*>(nullptr)));
    EXPECT_EQ(dump, Crypto::getCertificateDescriptor(pki().serialZero.certificatePem));
    EXPECT_EQ("PEM_read_bio_X509() failed", Crypto::getCertificateDescriptor(std::string("garbage")));
    EXPECT_EQ("", Crypto::getCertificateDescriptor(std::string()));
}

TEST(CertificateDescriptor, SerializesWithItsKeys)
{
    ConfigurationObjects::CertificateDescriptor descriptor;
    ASSERT_TRUE(Crypto::getCertificateDescriptor(pki().ecLeaf.certificate.get(), descriptor));
    const std::string json = descriptor.serialize(-1);
    for (const char* key : {"\"subject\"", "\"fingerprint\"", "\"subjectElements\"", "\"publicKeyPem\""})
    {
        EXPECT_NE(std::string::npos, json.find(key)) << key;
    }
}

} // namespace
