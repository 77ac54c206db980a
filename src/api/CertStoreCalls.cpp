// The host's certificate-store calls: the process-wide store of GlobalVars, and other store files read
// through a store of the call's own. They run on the caller's thread and need no initialisation; the
// store's recursive lock serialises them with every other user of the store. Certificate texts leave
// with their CERTIFICATE blocks only (a reference as stored): a combined certificate-and-key text put as
// the certificate must not hand out its key.
#include "api/ApiEntry.h"
#include "api/ApiState.h"

#include "config/SecurityDocuments.h"
#include "security/CertStore.h"
#include "security/Certificates.h"

#include <openssl/crypto.h>

#include <string>

namespace {

// Gives hosts access to certificate stores, turning the store's success flags into result codes
// and its contents into filtered texts. Calls on the process-wide store fetch it through
// processStore, which yields null while GlobalVars is absent, so the pointer is tested before use.
// Host texts pass through shown first, which makes a null pointer an empty text. Outgoing
// certificates pass through handedOut, directly or by way of descriptorDocument, and land in the
// calling thread's return text. Querying and importing load the other file into a CertStore on the
// stack, which is gone when the work ends.
CertStore* processStore()
{
    GlobalVars* globals = g_globalVars.load();
    return globals != nullptr ? globals->certStore.get() : nullptr;
}

// Callers pass "store != nullptr && store->operation(...)": the && stops at a null store, so a
// missing store and a failed operation give the host the same general failure.
int resultOf(bool ok)
{
    return ok ? VOCADE_RESULT_OK : VOCADE_RESULT_GENERAL_FAILURE;
}

// What a stored certificate text may show outside the store.
std::string handedOut(const std::string& stored)
{
    // A leading '@' marks a reference, which holds no certificate block to pick out: "@a" leaves
    // as "@a". Other texts that are not empty go through the filter below.
    if (stored.empty() || stored[0] == '@')
    {
        return stored;
    }
    return Crypto::certificatesOnlyPem(stored);
}

// Filters the caller's descriptor in place, before serialising, because the document is built from
// these fields. The argument is changed, so pass a descriptor whose full texts are no longer
// needed.
std::string descriptorDocument(ConfigurationObjects::CertStoreDescriptor& descriptor)
{
    for (auto& element : descriptor.certificates)
    {
        element.certificatePem = handedOut(element.certificatePem);
    }
    return descriptor.serialize(-1);
}

void wipe(std::string& text)
{
    if (!text.empty())
    {
        // clear() alone would only set the length to 0 and leave the characters in memory.
        // OPENSSL_cleanse overwrites them in a way the compiler does not optimise away, and must
        // run first, while size() still gives the length.
        OPENSSL_cleanse(&text[0], text.size());
    }
    text.clear();
}

} // namespace

extern "C" VOCADE_API int vocadeCreateCertStore(const char* fileName, const char* passwordHex)
{
    return apiEntry({"vocadeCreateCertStore", ApiGate::none}, [&]() -> int {
        CertStore* store = processStore();
        return resultOf(store != nullptr && store->create(shown(fileName), shown(passwordHex)));
    });
}

extern "C" VOCADE_API int vocadeOpenCertStore(const char* fileName, const char* passwordHex)
{
    return apiEntry({"vocadeOpenCertStore", ApiGate::none}, [&]() -> int {
        CertStore* store = processStore();
        return resultOf(store != nullptr && store->load(shown(fileName), shown(passwordHex)));
    });
}

extern "C" VOCADE_API int vocadeSetCertStore(const uint8_t* image, size_t length, const char* passwordHex)
{
    return apiEntry({"vocadeSetCertStore", ApiGate::none}, [&]() -> int {
        // Tested before the store sees the image; a length equal to the limit still passes.
        if (length > VOCADE_MAX_CERTSTORE_IMAGE_BYTES)
        {
            return VOCADE_RESULT_INVALID_PARAMETERS;
        }
        CertStore* store = processStore();
        return resultOf(store != nullptr && store->setBuffer(image, length, shown(passwordHex)));
    });
}

extern "C" VOCADE_API int vocadeCloseCertStore(void)
{
    return apiEntry({"vocadeCloseCertStore", ApiGate::none}, [&]() -> int {
        // Closing has no failure result: without a process-wide store there is nothing to clear
        // and the host still gets OK.
        if (CertStore* store = processStore())
        {
            store->clear();
        }
        return VOCADE_RESULT_OK;
    });
}

extern "C" VOCADE_API const char* vocadeGetCertStoreDescriptor(void)
{
    return apiTextEntry({"vocadeGetCertStoreDescriptor", ApiGate::none}, [&]() -> const char* {
        std::string& text = threadReturnText();
        text.clear();
        ConfigurationObjects::CertStoreDescriptor descriptor;
        if (CertStore* store = processStore())
        {
            // A closed store leaves the descriptor empty: its document is still the answer.
            store->getDescriptor(descriptor, true);
        }
        // Without a process-wide store this is also the document of an empty descriptor, whereas
        // vocadeQueryCertStoreContents answers a failure with "".
        text = descriptorDocument(descriptor);
        return text.c_str();
    });
}

extern "C" VOCADE_API const char* vocadeQueryCertStoreContents(const char* fileName, const char* passwordHex)
{
    return apiTextEntry({"vocadeQueryCertStoreContents", ApiGate::none}, [&]() -> const char* {
        std::string& text = threadReturnText();
        text.clear();
        // A store of this call's own: loading the file here does not replace what the process-wide
        // store has open.
        CertStore store;
        if (!store.load(shown(fileName), shown(passwordHex)))
        {
            // Names the file only, so the password stays out of the log. The text was cleared
            // above, so the host gets "" and not the result of an earlier call.
            Log::e(kApiTag, "cannot load certificate store '%s'", shown(fileName));
            return text.c_str();
        }
        ConfigurationObjects::CertStoreDescriptor descriptor;
        if (!store.getDescriptor(descriptor, true))
        {
            Log::e(kApiTag, "failed to obtain descriptor for certificate store '%s'", shown(fileName));
            return text.c_str();
        }
        text = descriptorDocument(descriptor);
        return text.c_str();
    });
}

extern "C" VOCADE_API int vocadeSetCertStoreCertificateTags(const char* id, const char* tags)
{
    return apiEntry({"vocadeSetCertStoreCertificateTags", ApiGate::none}, [&]() -> int {
        CertStore* store = processStore();
        return resultOf(store != nullptr && store->putElementTags(shown(id), shown(tags)));
    });
}

extern "C" VOCADE_API int vocadeSetCertStoreCertificatePem(const char* id, const char* certificatePem,
                                                           const char* privateKeyPem, const char* tags)
{
    return apiEntry({"vocadeSetCertStoreCertificatePem", ApiGate::none}, [&]() -> int {
        CertStore* store = processStore();
        return resultOf(store != nullptr &&
                        store->putElementsFromPem(shown(id), shown(certificatePem), shown(privateKeyPem), shown(tags)));
    });
}

extern "C" VOCADE_API int vocadeSetCertStoreCertificateP12(const char* id, const uint8_t* p12, size_t size,
                                                           const char* p12Password, const char* tags)
{
    return apiEntry({"vocadeSetCertStoreCertificateP12", ApiGate::none}, [&]() -> int {
        // The limit comes first: an oversized length gives invalid parameters even when the data
        // is null or no store exists, while null or empty data within the limit gives a general
        // failure below.
        if (size > VOCADE_MAX_P12_BYTES)
        {
            return VOCADE_RESULT_INVALID_PARAMETERS;
        }
        CertStore* store = processStore();
        if (store == nullptr || p12 == nullptr || size == 0)
        {
            return VOCADE_RESULT_GENERAL_FAILURE;
        }
        return resultOf(store->putElementsFromP12(shown(id), p12, size, shown(p12Password), shown(tags)));
    });
}

extern "C" VOCADE_API int vocadeDeleteCertStoreCertificate(const char* id)
{
    return apiEntry({"vocadeDeleteCertStoreCertificate", ApiGate::none}, [&]() -> int {
        CertStore* store = processStore();
        return resultOf(store != nullptr && store->delCert(shown(id)));
    });
}

extern "C" VOCADE_API const char* vocadeGetCertStoreCertificatePem(const char* id)
{
    return apiTextEntry({"vocadeGetCertStoreCertificatePem", ApiGate::none}, [&]() -> const char* {
        std::string& text = threadReturnText();
        text.clear();
        CertStore* store = processStore();
        std::string stored;
        // The stored text goes into a local string first, because it may include a private key;
        // only the filtered form enters the return text. An unknown id and a missing store both
        // give "".
        if (store != nullptr && store->loadCertificatePemIntoString(shown(id), stored))
        {
            text = handedOut(stored);
        }
        return text.c_str();
    });
}

extern "C" VOCADE_API int vocadeImportCertStoreElementFromCertStore(const char* newId, const char* sourceId,
                                                                    const char* sourceFileName,
                                                                    const char* sourcePasswordHex, const char* tags)
{
    return apiEntry({"vocadeImportCertStoreElementFromCertStore", ApiGate::none}, [&]() -> int {
        CertStore* target = processStore();
        // Checked before the source is opened, so no file is read and no key is loaded when there
        // is nowhere to put them.
        if (target == nullptr)
        {
            return VOCADE_RESULT_GENERAL_FAILURE;
        }
        std::string certificate;
        std::string key;
        {
            // The source lives only in this block and is destroyed before the target is written;
            // the two strings outside carry the element across.
            CertStore source;
            if (!source.load(shown(sourceFileName), shown(sourcePasswordHex)))
            {
                return VOCADE_RESULT_GENERAL_FAILURE;
            }
            // The source's references are followed in the source: its ids mean nothing in the process-wide store.
            if (!source.loadElementResolvedInStore(shown(sourceId), certificate, key))
            {
                return VOCADE_RESULT_GENERAL_FAILURE;
            }
        }
        // The element gets the tags passed to this call; the source's own tags are not read. The
        // result is kept in ok so that the key can be wiped before returning, whether or not the
        // put succeeded.
        const bool ok = target->putElementsFromPem(shown(newId), certificate.c_str(), key.c_str(), shown(tags));
        wipe(key);
        return resultOf(ok);
    });
}
