#pragma once

#include <string>

namespace Crypto {

// Fills pem with the certificate (or private key) of the certificate-store element with this id;
// false when there is no such element.
using CertStoreLookup = bool (*)(const std::string& id, std::string& pem);

// The first call (or the first after deinitialize) stores the two look-ups behind "@certstore://"
// references, clears the FIPS flag and marks the namespace initialised; later calls change nothing
// and return the initialised flag. Called on the thread that loads the library, before any other use.
bool initialize(CertStoreLookup certificateLookup, CertStoreLookup privateKeyLookup);

// Clears the initialised and FIPS flags and frees the FIPS library context. The look-ups stay
// stored and a FIPS request stays spent. Called at unload, after every other use.
void deinitialize();

bool isOk();

// Tries once per process to load the FIPS provider from the module file, in a library context of
// its own (only to prove the provider loads: every other operation keeps the default context).
// Refused without trying, and without spending the attempt, before initialize and for a missing,
// empty, overlong path or one holding a control character (it would inject configuration lines).
// Any later request is refused whatever the first one's outcome; of concurrent requests only one
// proceeds. Returns the FIPS flag. The debug argument has no effect. Any thread.
bool setFipsEngine(const char* modulePath, bool debug);

// True once the FIPS provider was found available.
bool isFips140Validated();

// The longest FIPS module path accepted, in bytes.
constexpr size_t kMaxFipsModulePathLength = 4096;

// The stored look-ups; false (pem untouched) while none is stored.
bool lookupCertStoreCertificate(const std::string& id, std::string& pem);
bool lookupCertStorePrivateKey(const std::string& id, std::string& pem);

} // namespace Crypto
