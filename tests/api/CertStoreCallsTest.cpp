/*
 * Tests the certificate store calls of the C API, which work on one store shared by the whole
 * process and need no initialised engine. The fixture closes that store around each test and makes
 * separate store files in a scratch directory with CertStore itself. Tests change the process-wide
 * store through the API and look at the result through its JSON descriptor. Where it matters what
 * reached the disk, they read the file again with a CertStore of their own.
 */
#include "vocade/VocadeEngine.h"

#include "api/ApiState.h"
#include "security/CertStore.h"
#include "support/CapturingLogger.h"
#include "support/ScratchDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

const char* const kCertStorePassword = "0a1b2c3d4e5f";
// What the descriptor holds while no store is open. Tests compare whole documents with it, so an
// added or missing field fails as well.
const json kEmptyDescriptor = {
    {"id", ""}, {"fileName", ""}, {"version", 0}, {"flags", 0}, {"certificates", json::array()}};

// Stream buffer iterators take every byte, white space included. A file that cannot be opened
// gives an empty vector, not an error.
std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Malformed text makes parse() throw, which fails the calling test.
json descriptor()
{
    return json::parse(vocadeGetCertStoreDescriptor());
}

// The element of a descriptor document with that id, or null.
json element(const json& document, const std::string& id)
{
    // The document must have a certificates array. The match is returned as a copy, so callers may
    // pass a temporary such as descriptor() and keep the result.
    for (const json& item : document["certificates"])
    {
        if (item["id"] == id)
        {
            return item;
        }
    }
    return json();
}

class CertStoreCalls : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The library's own initialisation is enough for the store calls; vocadeInitialize is not
        // used. The close that follows drops a store another test in this process may have left
        // open.
        ASSERT_TRUE(LibraryInit());
        vocadeCloseCertStore();
    }
    void TearDown() override
    {
        // Runs before the fixture's members are destroyed, so the store is closed while the
        // scratch directory object still exists.
        vocadeCloseCertStore();
    }
    // Only builds the path; nothing is created.
    std::string file(const char* name) const
    {
        return m_dir.path() + "/" + name;
    }
    // A store file of its own (not the process-wide store) with the given elements.
    void makeStoreFile(const std::string& path, const char* password, const std::function<void(CertStore&)>& fill) const
    {
        // The store lives only for this function, so tests later work from the file alone. A
        // failed ASSERT returns from this helper or from the fill function, not from the test that
        // called it.
        CertStore store;
        ASSERT_TRUE(store.create(path.c_str(), password));
        fill(store);
    }

    ScratchDirectory m_dir;
    const TestCertificates::Issued& m_leaf = TestCertificates::pki().leaf;
    const TestCertificates::Issued& m_ec = TestCertificates::pki().ecLeaf;
};

TEST_F(CertStoreCalls, NothingOpen)
{
    // No vocadeInitialize anywhere in this test: the store calls need none.
    EXPECT_EQ(vocadeCloseCertStore(), VOCADE_RESULT_OK);
    EXPECT_EQ(descriptor(), kEmptyDescriptor);
    EXPECT_STREQ(vocadeGetCertStoreCertificatePem("a"), "");
    // The source is a good store with a matching element, so the import below can fail only
    // because there is no open store to import into.
    const std::string source = file("source.store");
    makeStoreFile(source, "", [&](CertStore& s) {
        ASSERT_TRUE(s.putElementsFromPem("a", m_leaf.certificatePem.c_str(), m_leaf.keyPem.c_str(), ""));
    });
    const std::string& bundle = TestCertificates::pki().p12;
    // Each change is wrapped in a function, so it runs in the loop and a failure names it. The
    // PEM, PKCS#12 and import calls get usable input, which leaves the closed store as the reason
    // for refusal.
    const std::vector<std::pair<const char*, std::function<int()>>> changes{
        {"tags", [] { return vocadeSetCertStoreCertificateTags("a", "t"); }},
        {"pem", [&] { return vocadeSetCertStoreCertificatePem("a", m_leaf.certificatePem.c_str(), nullptr, ""); }},
        {"p12",
         [&] {
             return vocadeSetCertStoreCertificateP12("a", reinterpret_cast<const uint8_t*>(bundle.data()),
                                                     bundle.size(), TestCertificates::pki().p12Password.c_str(), "");
         }},
        {"delete", [] { return vocadeDeleteCertStoreCertificate("a"); }},
        {"import", [&] { return vocadeImportCertStoreElementFromCertStore("b", "a", source.c_str(), "", ""); }},
    };
    for (const auto& change : changes)
    {
        EXPECT_EQ(change.second(), VOCADE_RESULT_GENERAL_FAILURE) << change.first;
    }
    // The refused changes must not have opened a store as a side effect.
    EXPECT_EQ(descriptor(), kEmptyDescriptor);
}

// Follows one store file through its life: create, fill, retag, delete, close and open again. The
// descriptor is read at each stage.
TEST_F(CertStoreCalls, CreateOpenPutRetagDeleteSeenThroughTheDescriptor)
{
    const std::string path = file("main.store");
    ASSERT_EQ(vocadeCreateCertStore(path.c_str(), kCertStorePassword), VOCADE_RESULT_OK);
    ASSERT_EQ(
        vocadeSetCertStoreCertificatePem("a", m_leaf.certificatePem.c_str(), m_leaf.keyPem.c_str(), "x-enginedefault"),
        VOCADE_RESULT_OK);
    // b gets no key and null tags; it is the counterpart to a in the checks of hasPrivateKey.
    ASSERT_EQ(vocadeSetCertStoreCertificatePem("b", m_ec.certificatePem.c_str(), nullptr, nullptr), VOCADE_RESULT_OK);
    // A null id and a text that is no certificate are both refused. The count of 2 below shows
    // that neither left an element behind.
    EXPECT_EQ(vocadeSetCertStoreCertificatePem(nullptr, m_ec.certificatePem.c_str(), nullptr, nullptr),
              VOCADE_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(vocadeSetCertStoreCertificatePem("c", "not a certificate", nullptr, nullptr),
              VOCADE_RESULT_GENERAL_FAILURE);
    ASSERT_EQ(vocadeSetCertStoreCertificateTags("b", "blue"), VOCADE_RESULT_OK);
    EXPECT_EQ(vocadeSetCertStoreCertificateTags("missing", "blue"), VOCADE_RESULT_GENERAL_FAILURE);

    json document = descriptor();
    EXPECT_EQ(document["fileName"], path);
    EXPECT_EQ(document["version"], 1);
    EXPECT_EQ(document["flags"], 0);
    EXPECT_FALSE(document["id"].get<std::string>().empty());
    ASSERT_EQ(document["certificates"].size(), 2u);
    // Elements are read by position. That a comes before b fits both the order of insertion and
    // that of the ids, so the test does not tell which one the store follows.
    EXPECT_EQ(document["certificates"][0]["id"], "a");
    EXPECT_EQ(document["certificates"][0]["hasPrivateKey"], true);
    EXPECT_EQ(document["certificates"][0]["tags"], "x-enginedefault");
    EXPECT_EQ(document["certificates"][0]["certificatePem"], m_leaf.certificatePem);
    EXPECT_EQ(document["certificates"][1]["hasPrivateKey"], false);
    EXPECT_EQ(document["certificates"][1]["tags"], "blue");
    // Compact: no line breaks (those inside the PEM texts are escaped).
    EXPECT_EQ(std::string(vocadeGetCertStoreDescriptor()).find('\n'), std::string::npos);
    EXPECT_EQ(std::string(vocadeGetCertStoreCertificatePem("b")), m_ec.certificatePem);
    EXPECT_STREQ(vocadeGetCertStoreCertificatePem("missing"), "");
    EXPECT_STREQ(vocadeGetCertStoreCertificatePem(nullptr), "");

    EXPECT_EQ(vocadeDeleteCertStoreCertificate("a"), VOCADE_RESULT_OK);
    // The first delete removed the element, so the same id is now unknown and the call fails.
    EXPECT_EQ(vocadeDeleteCertStoreCertificate("a"), VOCADE_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(vocadeCloseCertStore(), VOCADE_RESULT_OK);
    EXPECT_EQ(descriptor(), kEmptyDescriptor);

    // What was saved opens again, only with the password it was made with.
    EXPECT_EQ(vocadeOpenCertStore(path.c_str(), "ffff"), VOCADE_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(vocadeOpenCertStore(nullptr, kCertStorePassword), VOCADE_RESULT_GENERAL_FAILURE);
    ASSERT_EQ(vocadeOpenCertStore(path.c_str(), kCertStorePassword), VOCADE_RESULT_OK);
    document = descriptor();
    // No call saved anything explicitly, yet the reopened file lacks a and has b with its later
    // tag: both the delete and the retag were written as they were made.
    ASSERT_EQ(document["certificates"].size(), 1u);
    EXPECT_EQ(document["certificates"][0]["id"], "b");
    EXPECT_EQ(document["certificates"][0]["tags"], "blue");
}

// Opens a store from bytes in memory, so there is no file to write changes to. Changes must work
// until the store is closed and must leave the file the bytes came from as it was.
TEST_F(CertStoreCalls, AStoreSetFromBytesKeepsChangesInMemoryUntilClosed)
{
    const std::string path = file("image.store");
    makeStoreFile(path, kCertStorePassword, [&](CertStore& s) {
        ASSERT_TRUE(s.putElementsFromPem("a", m_leaf.certificatePem.c_str(), m_leaf.keyPem.c_str(), ""));
    });
    std::vector<uint8_t> image = readBytes(path);
    // A wrong password and a null pointer with a nonzero size are both refused before the good
    // call.
    EXPECT_EQ(vocadeSetCertStore(image.data(), image.size(), "ffff"), VOCADE_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(vocadeSetCertStore(nullptr, image.size(), kCertStorePassword), VOCADE_RESULT_GENERAL_FAILURE);
    ASSERT_EQ(vocadeSetCertStore(image.data(), image.size(), kCertStorePassword), VOCADE_RESULT_OK);
    // The store copied what it needs.
    std::fill(image.begin(), image.end(), 0);
    image.clear();
    image.shrink_to_fit();

    EXPECT_EQ(descriptor()["fileName"], "");
    // The call answers failure although the element is added, as the next lines show: the change
    // is made in memory, but there is no file to save it to.
    EXPECT_EQ(vocadeSetCertStoreCertificatePem("b", m_ec.certificatePem.c_str(), m_ec.keyPem.c_str(), "late"),
              VOCADE_RESULT_GENERAL_FAILURE);
    const json listed = element(descriptor(), "b");
    ASSERT_FALSE(listed.is_null());
    EXPECT_EQ(listed["tags"], "late");
    // The reference is looked up in the open store. It must give the same description as the
    // certificate text passed directly, which shows that it led to b.
    const std::string resolved = vocadeGetCertificateDescriptorFromPem("@certstore://b");
    EXPECT_FALSE(resolved.empty());
    EXPECT_EQ(resolved, std::string(vocadeGetCertificateDescriptorFromPem(m_ec.certificatePem.c_str())));
    // Nothing reached the file.
    CertStore reread;
    ASSERT_TRUE(reread.load(path.c_str(), kCertStorePassword));
    std::string text;
    // The file still loads with its password, but b is not in it.
    EXPECT_FALSE(reread.loadCertificatePemIntoString("b", text));

    vocadeCloseCertStore();
    // With the store closed the reference leads nowhere, and the answer is an empty text.
    EXPECT_STREQ(vocadeGetCertificateDescriptorFromPem("@certstore://b"), "");
    EXPECT_STREQ(vocadeGetCertStoreCertificatePem("b"), "");
}

// A query reads another store file and answers its contents. The process-wide store's descriptor
// is compared before and after, for failed queries as well as for the successful one.
TEST_F(CertStoreCalls, QueryingAnotherFileLeavesTheProcessWideStoreAlone)
{
    const std::string other = file("other.store");
    makeStoreFile(other, kCertStorePassword, [&](CertStore& s) {
        ASSERT_TRUE(s.putElementsFromPem("o", m_ec.certificatePem.c_str(), m_ec.keyPem.c_str(), "orange"));
    });
    ASSERT_EQ(vocadeCreateCertStore(file("main.store").c_str(), ""), VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeSetCertStoreCertificatePem("a", m_leaf.certificatePem.c_str(), nullptr, ""), VOCADE_RESULT_OK);
    const std::string before = vocadeGetCertStoreDescriptor();

    struct Case
    {
        std::string file;
        const char* password;
    };
    // In order: a file that does not exist, a wrong password, a null password where one is needed,
    // and an empty path.
    const std::vector<Case> failures{
        {file("missing.store"), kCertStorePassword}, {other, "ffff"}, {other, nullptr}, {"", ""}};
    for (const Case& c : failures)
    {
        // A new capture for each case, so every failure has to log its own error line and cannot
        // pass on the line of an earlier one.
        CapturedLog log;
        EXPECT_STREQ(vocadeQueryCertStoreContents(c.file.c_str(), c.password), "") << c.file;
        EXPECT_TRUE(log.contains("cannot load certificate store '" + c.file + "'", ILogger::lError)) << c.file;
        EXPECT_EQ(std::string(vocadeGetCertStoreDescriptor()), before);
    }

    const json contents = json::parse(vocadeQueryCertStoreContents(other.c_str(), kCertStorePassword));
    EXPECT_EQ(contents["fileName"], other);
    ASSERT_EQ(contents["certificates"].size(), 1u);
    EXPECT_EQ(contents["certificates"][0]["id"], "o");
    EXPECT_EQ(contents["certificates"][0]["hasPrivateKey"], true);
    EXPECT_EQ(contents["certificates"][0]["certificatePem"], m_ec.certificatePem);
    EXPECT_EQ(std::string(vocadeGetCertStoreDescriptor()), before);
}

// Imports elements from a store file into the open store under new ids. The two stores hold
// different certificates under the same id a, so a reference resolved in the wrong store gives a
// visibly wrong result.
TEST_F(CertStoreCalls, ImportFromAnotherFile)
{
    // The source's "ref" names its own "a"; the process-wide store has another certificate under "a".
    const std::string source = file("source.store");
    makeStoreFile(source, kCertStorePassword, [&](CertStore& s) {
        ASSERT_TRUE(s.putElementsFromPem("a", m_leaf.certificatePem.c_str(), m_leaf.keyPem.c_str(), ""));
        ASSERT_TRUE(s.putElementsFromPem("nokey", m_ec.certificatePem.c_str(), nullptr, ""));
        // Certificate and key are both references here, so an import has to resolve each of them
        // within the source.
        ASSERT_TRUE(s.putElementsFromPem("ref", "@certstore://a", "@certstore://a", ""));
    });
    const std::vector<uint8_t> sourceBefore = readBytes(source);
    ASSERT_EQ(vocadeCreateCertStore(file("main.store").c_str(), ""), VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeSetCertStoreCertificatePem("a", m_ec.certificatePem.c_str(), m_ec.keyPem.c_str(), ""),
              VOCADE_RESULT_OK);

    struct Case
    {
        const char* newId;
        const char* sourceId;
        const char* password;
        int result;
        std::string certificate; // when it succeeds
        bool hasKey;
    };
    // The viaRef row traces as follows: ref points to a, the source's a is the leaf certificate
    // with its key, so the leaf's own text is expected and not the reference. With the
    // process-wide a it would be the EC certificate. The last three rows fail on an unknown source
    // id, a wrong password and an empty new id.
    const std::vector<Case> cases{
        {"copy", "a", kCertStorePassword, VOCADE_RESULT_OK, m_leaf.certificatePem, true},
        {"bare", "nokey", kCertStorePassword, VOCADE_RESULT_OK, m_ec.certificatePem, false},
        {"viaRef", "ref", kCertStorePassword, VOCADE_RESULT_OK, m_leaf.certificatePem, true},
        {"x", "missing", kCertStorePassword, VOCADE_RESULT_GENERAL_FAILURE, "", false},
        {"x", "a", "ffff", VOCADE_RESULT_GENERAL_FAILURE, "", false},
        {"", "a", kCertStorePassword, VOCADE_RESULT_GENERAL_FAILURE, "", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(
            vocadeImportCertStoreElementFromCertStore(c.newId, c.sourceId, source.c_str(), c.password, "imported"),
            c.result)
            << c.newId << " " << c.sourceId;
        if (c.result != VOCADE_RESULT_OK)
        {
            // A refused import has no element to examine; the check after the loop shows that x
            // was never added.
            continue;
        }
        const json item = element(descriptor(), c.newId);
        ASSERT_FALSE(item.is_null()) << c.newId;
        EXPECT_EQ(item["hasPrivateKey"], c.hasKey) << c.newId;
        EXPECT_EQ(item["tags"], "imported");
        EXPECT_EQ(std::string(vocadeGetCertStoreCertificatePem(c.newId)), c.certificate) << c.newId;
    }
    EXPECT_TRUE(element(descriptor(), "x").is_null());
    // The imported key is the source's, not the process-wide "a"'s.
    GlobalVars* globals = g_globalVars.load();
    std::string key;
    // The descriptor tells only whether a key is there, so the key's text is read from the
    // process-wide CertStore object directly.
    ASSERT_TRUE(globals->certStore->loadPrivateKeyPemIntoString("viaRef", key));
    EXPECT_EQ(key, m_leaf.keyPem);
    // An import only reads its source: the file is the same byte for byte.
    EXPECT_EQ(readBytes(source), sourceBefore);
}

// Stores a text holding a certificate followed by its private key in the certificate field. What
// the API hands out must contain the certificate alone, by each of three ways: the single getter,
// the descriptor and the query of a file.
TEST_F(CertStoreCalls, CertificateTextsLeaveWithTheirCertificateBlocksOnly)
{
    const std::string path = file("main.store");
    ASSERT_EQ(vocadeCreateCertStore(path.c_str(), ""), VOCADE_RESULT_OK);
    const std::string combined = m_leaf.certificatePem + m_leaf.keyPem;
    ASSERT_EQ(vocadeSetCertStoreCertificatePem("combined", combined.c_str(), m_leaf.keyPem.c_str(), ""),
              VOCADE_RESULT_OK);
    ASSERT_EQ(vocadeSetCertStoreCertificatePem("ref", "@certstore://combined", nullptr, ""), VOCADE_RESULT_OK);

    EXPECT_EQ(std::string(vocadeGetCertStoreCertificatePem("combined")), m_leaf.certificatePem);
    EXPECT_EQ(element(descriptor(), "combined")["certificatePem"], m_leaf.certificatePem);
    const json queried = json::parse(vocadeQueryCertStoreContents(path.c_str(), ""));
    EXPECT_EQ(element(queried, "combined")["certificatePem"], m_leaf.certificatePem);
    // A reference leaves as stored, not as what it points to.
    EXPECT_EQ(std::string(vocadeGetCertStoreCertificatePem("ref")), "@certstore://combined");
    EXPECT_EQ(element(descriptor(), "ref")["certificatePem"], "@certstore://combined");
    // Searches the whole documents rather than one field, so a key that appeared anywhere in them
    // would fail the test.
    for (const std::string& text : {std::string(vocadeGetCertStoreDescriptor()), std::string(queried.dump())})
    {
        EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
    }
    // The store keeps what it was given.
    CertStore reread;
    // The key is left out only when texts are handed out: read from the file directly, the element
    // is still the full combined text.
    ASSERT_TRUE(reread.load(path.c_str(), ""));
    std::string stored;
    ASSERT_TRUE(reread.loadCertificatePemIntoString("combined", stored));
    EXPECT_EQ(stored, combined);
}

TEST_F(CertStoreCalls, Pkcs12Bundles)
{
    ASSERT_EQ(vocadeCreateCertStore(file("main.store").c_str(), ""), VOCADE_RESULT_OK);
    const std::string& bundle = TestCertificates::pki().p12;
    const auto* bytes = reinterpret_cast<const uint8_t*>(bundle.data());
    const char* password = TestCertificates::pki().p12Password.c_str();
    // Four inputs are refused: no bytes, a size of 0, a wrong password and a bundle cut in half.
    // All use the id p, so a single look at the descriptor afterwards shows that none left a
    // partial element.
    EXPECT_EQ(vocadeSetCertStoreCertificateP12("p", nullptr, bundle.size(), password, ""),
              VOCADE_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(vocadeSetCertStoreCertificateP12("p", bytes, 0, password, ""), VOCADE_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(vocadeSetCertStoreCertificateP12("p", bytes, bundle.size(), "wrong", ""), VOCADE_RESULT_GENERAL_FAILURE);
    EXPECT_EQ(vocadeSetCertStoreCertificateP12("p", bytes, bundle.size() / 2, password, ""),
              VOCADE_RESULT_GENERAL_FAILURE);
    EXPECT_TRUE(element(descriptor(), "p").is_null());
    ASSERT_EQ(vocadeSetCertStoreCertificateP12("p", bytes, bundle.size(), password, "bundle"), VOCADE_RESULT_OK);
    // One bundle supplies both parts: the key is present, and the certificate comes out as the
    // same PEM text as the leaf's own.
    const json item = element(descriptor(), "p");
    EXPECT_EQ(item["hasPrivateKey"], true);
    EXPECT_EQ(item["certificatePem"], m_leaf.certificatePem);
}

} // namespace
