#include "config/SecurityDocuments.h"

#include "config/DocumentCases.h"

#include <gtest/gtest.h>

#include <string>

using namespace ConfigurationObjects;
using DocumentCases::row;
using nlohmann::json;

namespace {
const std::string emptyCertificateDescriptor =
    R"({"certificatePem":"","fingerprint":"","issuer":"","notAfter":"","notBefore":"","publicKeyPem":"",)"
    R"("selfSigned":false,"serial":"","subject":"","subjectElements":[],"version":0})";

TEST(SecurityDocumentsTest, DefaultsAndRoundTripOfEveryClass)
{
    DocumentCases::expectRows({
        row<SecurityCertificate>("SecurityCertificate", R"({"certificate":"","key":""})",
                                 R"({"certificate":"@file://c.pem","key":"-----BEGIN PRIVATE KEY-----\n"})"),
        row<SecureSignature>("SecureSignature", R"({"certificate":"","signature":""})",
                             R"({"certificate":"-----BEGIN CERTIFICATE-----\n","signature":"00A1FF"})"),
        row<CertStore>("CertStore", R"({"certificates":[],"id":""})",
                       R"({"certificates":[{"certificatePem":"c1","id":"a","privateKeyPem":"k1","tags":"x,y"},)"
                       R"({"certificatePem":"c2","id":"b","privateKeyPem":"","tags":""}],"id":"{guid}"})"),
        row<CertStoreCertificate>("CertStoreCertificate",
                                  R"({"certificatePem":"","id":"","privateKeyPem":"","tags":""})",
                                  R"({"certificatePem":"c","id":"i","privateKeyPem":"k","tags":"t"})"),
        row<CertStoreDescriptor>("CertStoreDescriptor",
                                 R"({"certificates":[],"fileName":"","flags":0,"id":"","version":0})"),
        row<CertStoreCertificateElement>("CertStoreCertificateElement", R"({"hasPrivateKey":false,"id":"","tags":""})"),
        row<CertificateDescriptor>("CertificateDescriptor", emptyCertificateDescriptor),
        row<CertificateSubjectElement>("CertificateSubjectElement", R"({"name":"","value":""})"),
        row<RiffDescriptor>("RiffDescriptor", R"({"certDescriptor":)" + emptyCertificateDescriptor +
                                                  R"(,"certPem":"","channels":0,"file":"","meta":"",)"
                                                  R"("sampleCount":0,"signature":"","verified":false})"),
        row<FipsCryptoSettings>("FipsCryptoSettings", R"({"debug":false,"enabled":false,"path":""})",
                                R"({"debug":true,"enabled":true,"path":"/usr/lib/ossl-modules/fips.so"})"),
    });
}

TEST(SecurityDocumentsTest, MistypedOrMissingTextsReadAsEmpty)
{
    SecurityCertificate certificate;
    certificate.certificate = certificate.key = "old";
    ASSERT_TRUE(certificate.deserialize("{}"));
    EXPECT_EQ(certificate.certificate, "");
    EXPECT_EQ(certificate.key, "");
    ASSERT_TRUE(certificate.deserialize(R"({"certificate":5,"key":"k"})"));
    EXPECT_EQ(certificate.certificate, "");
    EXPECT_EQ(certificate.key, "k");
    EXPECT_FALSE(certificate.deserialize("{"));

    FipsCryptoSettings fips;
    fips.enabled = fips.debug = true;
    ASSERT_TRUE(fips.deserialize(R"({"path":"p","enabled":1})"));
    EXPECT_FALSE(fips.enabled);
    EXPECT_EQ(fips.path, "p");
    EXPECT_FALSE(fips.debug);
}

TEST(SecurityDocumentsTest, CertStoreRoundTripKeepsElementsInOrderWithKeysAndTags)
{
    CertStore store;
    store.id = "{5f1c}";
    for (const char* id : {"z", "a", "m"})
    {
        CertStoreCertificate element;
        element.id = id;
        element.certificatePem = std::string("-----BEGIN CERTIFICATE-----\n") + id + "\n-----END CERTIFICATE-----\n";
        element.privateKeyPem = std::string("key of ") + id;
        element.tags = std::string("tag-") + id + ",shared";
        store.certificates.push_back(element);
    }
    store.certificates[1].privateKeyPem.clear();

    CertStore back;
    ASSERT_TRUE(back.deserialize(store.serialize(-1).c_str()));
    EXPECT_EQ(back.id, store.id);
    ASSERT_EQ(back.certificates.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(back.certificates[i].id, store.certificates[i].id);
        EXPECT_EQ(back.certificates[i].certificatePem, store.certificates[i].certificatePem);
        EXPECT_EQ(back.certificates[i].privateKeyPem, store.certificates[i].privateKeyPem);
        EXPECT_EQ(back.certificates[i].tags, store.certificates[i].tags);
    }
    EXPECT_EQ(back.serialize(2), store.serialize(2));
}

// A body whose list cannot be read whole still reads, with an empty list: the store decides what that means.
TEST(SecurityDocumentsTest, CertStoreListIsReadWholeOrLeftEmpty)
{
    const char* bodies[] = {
        R"({"id":"s","certificates":[{"id":"a","certificatePem":"c"},{"certificatePem":"c"}]})",
        R"({"id":"s","certificates":[{"id":"a","certificatePem":"c"},{"id":"b","certificatePem":7}]})",
        R"({"id":"s","certificates":[{"id":"a","certificatePem":"c"},"text"]})",
        R"({"id":"s","certificates":{"id":"a","certificatePem":"c"}})",
    };
    for (const char* body : bodies)
    {
        SCOPED_TRACE(body);
        CertStore store;
        store.certificates.resize(1);
        ASSERT_TRUE(store.deserialize(body));
        EXPECT_EQ(store.id, "s");
        EXPECT_TRUE(store.certificates.empty());
    }

    CertStore store;
    ASSERT_TRUE(store.deserialize(R"({"certificates":[{"id":"a","certificatePem":"c","privateKeyPem":3}]})"));
    ASSERT_EQ(store.certificates.size(), 1u);
    EXPECT_EQ(store.certificates[0].privateKeyPem, "");
    EXPECT_EQ(store.certificates[0].tags, "");
}

TEST(SecurityDocumentsTest, StoreDescriptionCarriesNoPrivateKey)
{
    CertStoreDescriptor descriptor;
    descriptor.id = "s";
    descriptor.fileName = "/data/store.certstore";
    descriptor.version = 1;
    CertStoreCertificateElement withKey;
    withKey.id = "a";
    withKey.hasPrivateKey = true;
    withKey.certificatePem = "pem";
    withKey.tags = "t";
    CertStoreCertificateElement bare;
    bare.id = "b";
    descriptor.certificates = {withKey, bare};

    const json written = json::parse(descriptor.serialize(-1));
    EXPECT_EQ(written,
              json::parse(R"({"certificates":[{"certificatePem":"pem","hasPrivateKey":true,"id":"a","tags":"t"},)"
                          R"({"hasPrivateKey":false,"id":"b","tags":""}],)"
                          R"("fileName":"/data/store.certstore","flags":0,"id":"s","version":1})"));
}

TEST(SecurityDocumentsTest, ClearingACertificateDescriptionEmptiesItButKeepsTheBase)
{
    CertificateDescriptor descriptor;
    descriptor.subject = "/CN=node";
    descriptor.selfSigned = true;
    descriptor.version = 3;
    descriptor.serial = "01:AB";
    descriptor.subjectElements.resize(2);
    descriptor.subjectElements[0].name = "CN";
    descriptor.subjectElements[0].value = "node";
    descriptor.attachedObject = {{"keep", true}};
    descriptor.initForDocumenting();
    EXPECT_NE(descriptor.serialize(-1), emptyCertificateDescriptor);

    descriptor.clear();
    EXPECT_EQ(descriptor.serialize(-1), emptyCertificateDescriptor);
    EXPECT_EQ(descriptor.attachedObject, json({{"keep", true}}));
    EXPECT_TRUE(descriptor.isDocumenting());
}

TEST(SecurityDocumentsTest, RiffDescriptionNestsTheCertificateDescription)
{
    RiffDescriptor riff;
    riff.file = "/tmp/t.wav";
    riff.verified = true;
    riff.channels = 1;
    riff.sampleCount = 16000;
    riff.certDescriptor.subject = "/CN=signer";
    riff.certDescriptor.subjectElements.resize(1);
    riff.certDescriptor.subjectElements[0].name = "CN";
    riff.certDescriptor.subjectElements[0].value = "signer";
    const json written = json::parse(riff.serialize(-1));
    EXPECT_EQ(written["certDescriptor"]["subject"], "/CN=signer");
    EXPECT_EQ(written["certDescriptor"]["subjectElements"], json::parse(R"([{"name":"CN","value":"signer"}])"));
    EXPECT_EQ(written["sampleCount"], 16000);
    EXPECT_EQ(written["verified"], true);
}

TEST(SecurityDocumentsTest, TextThatIsNotUtf8CannotBeWritten)
{
    SecureSignature signature;
    signature.certificate = "\xFF";
    EXPECT_EQ(signature.serialize(-1), "{}");
    CertificateDescriptor descriptor;
    descriptor.subjectElements.resize(1);
    descriptor.subjectElements[0].value = "\xC3";
    EXPECT_EQ(descriptor.serialize(-1), "{}");
}

TEST(SecurityDocumentsTest, FipsExampleIsItsDefaults)
{
    FipsCryptoSettings fips;
    fips.enabled = true;
    fips.path = "p";
    fips.initForDocumenting();
    EXPECT_FALSE(fips.enabled);
    EXPECT_EQ(fips.path, "");
    EXPECT_FALSE(fips.isDocumenting());

    SecureSignature other;
    other.initForDocumenting();
    EXPECT_TRUE(other.isDocumenting());
}
} // namespace
