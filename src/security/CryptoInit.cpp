/*
 * Keeps the process-wide start-up state of the namespace: two certificate-store look-ups, the
 * initialised flag and the result of one FIPS provider probe. initialize has to come first, since
 * setFipsEngine refuses to run before it and the look-ups answer false until it stores them. The
 * probe writes an OpenSSL configuration in memory, loads it into a separate library context and
 * asks for an approved SHA-256. Flags and look-ups are atomics read without a lock; the module
 * path and the context belong to g_fipsLock.
 */
#include "security/CryptoInit.h"

#include "runtime/ILogger.h"
#include "runtime/TextUtils.h"
#include "security/OpenSslHolders.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace Crypto {

namespace {

// Claims the one effective initialize call; g_initialized turns true only once that call has
// stored everything.
std::atomic<bool> g_initializeCalled{false};
std::atomic<bool> g_initialized{false};
std::atomic<bool> g_fips{false};
std::atomic<bool> g_providerRequested{false};
std::atomic<CertStoreLookup> g_certificateLookup{nullptr};
std::atomic<CertStoreLookup> g_privateKeyLookup{nullptr};

// Held for the whole FIPS attempt and by deinitialize, which frees what the attempt made.
std::mutex g_fipsLock;
std::string g_fipsModulePath;
// Keeps the provider's context alive after the attempt returns; deinitialize frees it, also after
// a failed attempt.
LibCtxPtr g_fipsLibraryContext;

const char* const kModulePlaceholder = "@QMW_FIPS_MODULE@";

std::string fipsConfigurationText(const std::string& modulePath)
{
    static const char* const kLines[] = {"openssl_conf = openssl_init",
                                         "config_diagnostics = 1",
                                         "[openssl_init]",
                                         "providers = provider_sect",
                                         "[provider_sect]",
                                         "fips = fips_sect",
                                         "[fips_sect]",
                                         "activate = 1",
                                         "conditional-errors = 1",
                                         "security-checks = 1",
                                         "module = @QMW_FIPS_MODULE@",
                                         "module-mac = "};
    std::string text;
    for (const char* line : kLines)
    {
        text += line;
        text += '\n';
    }
    return Utils::replaceString(text, kModulePlaceholder, modulePath);
}

bool isAcceptableModulePath(const char* path)
{
    if (path == nullptr || path[0] == 0)
    {
        return false;
    }
    // Reading stops one byte past the limit: 4096 bytes pass, while 4097 or more all measure 4097
    // and are refused without scanning the rest.
    const size_t length = strnlen(path, kMaxFipsModulePathLength + 1);
    if (length > kMaxFipsModulePathLength)
    {
        return false;
    }
    for (size_t i = 0; i < length; ++i)
    {
        // As unsigned values, UTF-8 bytes such as 0xC3 (195) pass; where char is signed they would
        // be negative and fall under 0x20.
        const auto c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || c == 0x7F)
        {
            return false;
        }
    }
    return true;
}

// Steps 3 to 9 of the attempt; returns whether the provider is available. Runs under g_fipsLock.
bool loadFipsProvider(const std::string& modulePath)
{
    const std::string configuration = fipsConfigurationText(modulePath);

    BioPtr stream(BIO_new(BIO_s_mem()));
    if (!stream)
    {
        Log::f("Crypto", "BIO_new failed\n");
        return false;
    }
    g_fipsLibraryContext.reset(OSSL_LIB_CTX_new());
    if (!g_fipsLibraryContext)
    {
        Log::f("Crypto", "OSSL_LIB_CTX_new failed\n");
        return false;
    }
    if (BIO_puts(stream.get(), configuration.c_str()) <= 0)
    {
        Log::f("Crypto", "BIO_puts failed\n");
        return false;
    }
    // Tied to the separate context, so the modules loaded from it activate the provider there and
    // not in the default context.
    ConfPtr conf(NCONF_new_ex(g_fipsLibraryContext.get(), nullptr));
    long errorLine = 0;
    if (!conf || NCONF_load_bio(conf.get(), stream.get(), &errorLine) <= 0)
    {
        return false;
    }
    // With no application name the library starts from the openssl_conf entry of the default
    // section, and with no flags a failing module fails the whole load.
    if (CONF_modules_load(conf.get(), nullptr, 0) <= 0)
    {
        Log::f("Crypto", "CONF_modules_load failed");
        return false;
    }
    conf.reset();
    if (OSSL_PROVIDER_available(g_fipsLibraryContext.get(), "fips") != 1)
    {
        Log::f("Crypto", "OSSL_PROVIDER_available failed");
        return false;
    }
    // Any provider module loads under the name "fips"; only one that offers FIPS-approved
    // algorithms (property "fips=yes") is a FIPS provider.
    MdPtr approved(EVP_MD_fetch(g_fipsLibraryContext.get(), "SHA256", "fips=yes"));
    if (!approved)
    {
        Log::f("Crypto", "provider 'fips' offers no FIPS-approved algorithms\n");
        return false;
    }
    return true;
}

} // namespace

bool initialize(CertStoreLookup certificateLookup, CertStoreLookup privateKeyLookup)
{
    if (g_initializeCalled.exchange(true))
    {
        return g_initialized.load();
    }
    g_fips.store(false);
    g_certificateLookup.store(certificateLookup);
    g_privateKeyLookup.store(privateKeyLookup);
    // Stored last, so a thread that sees isOk return true also finds both look-ups in place.
    g_initialized.store(true);
    return true;
}

void deinitialize()
{
    g_initializeCalled.store(false);
    g_initialized.store(false);
    g_fips.store(false);
    // Waits for a FIPS attempt still running, which uses the context freed below.
    std::lock_guard<std::mutex> guard(g_fipsLock);
    g_fipsLibraryContext.reset();
}

bool isOk()
{
    return g_initialized.load();
}

bool setFipsEngine(const char* modulePath, bool /*debug*/)
{
    if (!g_initialized.load())
    {
        return false;
    }
    if (!isAcceptableModulePath(modulePath))
    {
        Log::f("Crypto", "FIPS module path refused: empty, longer than %zu bytes or holding a control character\n",
               kMaxFipsModulePathLength);
        return false;
    }
    bool expected = false;
    // Just one caller can turn the flag from false to true, and nothing turns it back, so a failed
    // load spends the attempt as well.
    if (!g_providerRequested.compare_exchange_strong(expected, true))
    {
        return false;
    }

    std::lock_guard<std::mutex> guard(g_fipsLock);
    g_fipsModulePath = modulePath;
    const bool available = loadFipsProvider(g_fipsModulePath);
    // The attempt's errors stay out of the calling thread's queue, where a later TLS failure
    // report would pick them up.
    ERR_clear_error();
    g_fips.store(available);
    return available;
}

bool isFips140Validated()
{
    return g_fips.load();
}

bool lookupCertStoreCertificate(const std::string& id, std::string& pem)
{
    // Loaded once so that the null test and the call use the same pointer.
    const CertStoreLookup lookup = g_certificateLookup.load();
    return lookup != nullptr && lookup(id, pem);
}

bool lookupCertStorePrivateKey(const std::string& id, std::string& pem)
{
    const CertStoreLookup lookup = g_privateKeyLookup.load();
    return lookup != nullptr && lookup(id, pem);
}

} // namespace Crypto
