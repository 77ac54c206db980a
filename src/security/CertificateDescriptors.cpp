/*
 * Turns a parsed certificate into descriptive text fields and, from those, a printable block. The
 * text overload parses its input and hands the certificate to the pointer overload, which fills a
 * temporary descriptor through the bool overload and prints it. A helper that cannot read its
 * field answers with an empty text, so one unreadable field does not cost the caller the others.
 * Nothing is kept between calls.
 */
#include "config/SecurityDocuments.h"
#include "runtime/TextUtils.h"
#include "security/Certificates.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace Crypto {

namespace {

std::string oneLineName(const X509_NAME* name)
{
    if (name == nullptr)
    {
        return std::string();
    }
    // With a null buffer the library allocates the text itself, so it must go back through
    // OPENSSL_free once copied.
    char* text = X509_NAME_oneline(name, nullptr, 0);
    if (text == nullptr)
    {
        ERR_clear_error();
        return std::string();
    }
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

// The first line of the library's printed form of the time, at most 255 characters.
std::string printedTime(const ASN1_TIME* time)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || time == nullptr || ASN1_TIME_print(bio.get(), time) != 1)
    {
        ERR_clear_error();
        return std::string();
    }
    char line[256] = {};
    // Reads at most 255 characters and may include the line break, which is cut off below.
    const int length = BIO_gets(bio.get(), line, sizeof(line));
    if (length <= 0)
    {
        return std::string();
    }
    std::string text(line, static_cast<size_t>(length));
    const size_t end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

// The magnitude of the serial number as "AB:CD:..."; empty for a zero serial. Conforming serials
// hold at most 20 bytes; longer ones are converted whole (they are bounded by the parsed certificate).
std::string serialText(X509* certificate)
{
    // The conversion allocates a new number, owned here; the serial inside the certificate is only
    // borrowed.
    std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_free>> number(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
    if (!number || BN_num_bits(number.get()) == 0)
    {
        ERR_clear_error();
        return std::string();
    }
    // BN_num_bytes counts without leading zeros, so a serial encoded as 00 C3 (the 00 only keeps
    // it positive) gives the single byte C3.
    std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(number.get())));
    BN_bn2bin(number.get(), bytes.data());
    return Utils::bytesToHexStringWithSep(bytes.data(), bytes.size(), ':');
}

// SHA-1 over the certificate's DER encoding, so 20 bytes. It identifies the certificate as a
// whole, not just its key.
std::string fingerprintText(X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1)
    {
        ERR_clear_error();
        return std::string();
    }
    return Utils::bytesToHexStringWithSep(digest, length, ':');
}

// Splits the one-line name at each slash and appends to the list without clearing it.
// "/C=DE/CN=a=b" gives an empty part, which is skipped, then C with "DE" and CN with "a=b", as
// only the first equals sign separates.
void appendSubjectElements(const std::string& subject,
                           std::vector<ConfigurationObjects::CertificateSubjectElement>& elements)
{
    size_t start = 0;
    while (start <= subject.size())
    {
        size_t end = subject.find('/', start);
        if (end == std::string::npos)
        {
            end = subject.size();
        }
        const std::string part = subject.substr(start, end - start);
        if (!part.empty())
        {
            ConfigurationObjects::CertificateSubjectElement element;
            const size_t equals = part.find('=');
            // Without an equals sign the position is npos, so the whole part becomes the name and
            // the value stays empty.
            element.name = part.substr(0, equals);
            element.value = equals == std::string::npos ? std::string() : part.substr(equals + 1);
            elements.push_back(std::move(element));
        }
        // When no slash was left, end is the size, so start becomes size + 1 and the loop stops.
        start = end + 1;
    }
}

// Leaves out the subject elements and both PEM texts; the last line has no line break.
std::string dump(const ConfigurationObjects::CertificateDescriptor& descriptor)
{
    std::string text;
    text += "subject..........: [" + descriptor.subject + "]\n";
    text += "issuer...........: [" + descriptor.issuer + "]\n";
    text += std::string("selfSigned.......: [") + (descriptor.selfSigned ? "1" : "0") + "]\n";
    text += "version..........: [" + std::to_string(descriptor.version) + "]\n";
    text += "notBefore........: [" + descriptor.notBefore + "]\n";
    text += "notAfter.........: [" + descriptor.notAfter + "]\n";
    text += "serial...........: [" + descriptor.serial + "]\n";
    text += "fingerprint......: [" + descriptor.fingerprint + "]";
    return text;
}

} // namespace

// False only for a null certificate; a field that could not be read is left empty and the result
// is still true. Pass a descriptor with an empty subjectElements, since that list is appended to.
bool getCertificateDescriptor(X509* certificate, ConfigurationObjects::CertificateDescriptor& descriptor)
{
    if (certificate == nullptr)
    {
        return false;
    }
    descriptor.subject = oneLineName(X509_get_subject_name(certificate));
    appendSubjectElements(descriptor.subject, descriptor.subjectElements);
    descriptor.issuer = oneLineName(X509_get_issuer_name(certificate));
    // Asks whether the certificate could be its own issuer, by names and extensions; the signature
    // itself is not verified.
    descriptor.selfSigned = X509_check_issued(certificate, certificate) == X509_V_OK;
    // The encoded version counts from zero: a v3 certificate holds 2 and is reported as 3.
    descriptor.version = static_cast<int32_t>(X509_get_version(certificate) + 1);
    descriptor.notBefore = printedTime(X509_get0_notBefore(certificate));
    descriptor.notAfter = printedTime(X509_get0_notAfter(certificate));
    descriptor.serial = serialText(certificate);
    descriptor.fingerprint = fingerprintText(certificate);
    descriptor.certificatePem = X509_to_PEM(certificate);
    // X509_get0_pubkey borrows: the certificate keeps the key.
    descriptor.publicKeyPem = publicKey_to_PEM(X509_get0_pubkey(certificate));
    ERR_clear_error();
    return true;
}

std::string getCertificateDescriptor(X509* certificate)
{
    if (certificate == nullptr)
    {
        return "null certificate";
    }
    ConfigurationObjects::CertificateDescriptor descriptor;
    getCertificateDescriptor(certificate, descriptor);
    return dump(descriptor);
}

// Describes the first certificate of the text, or of what a reference in it names. On failure the
// error text comes back in place of the description; for an empty input it is empty too, because
// the loader sets no error then.
std::string getCertificateDescriptor(const std::string& text)
{
    X509Ptr certificate;
    std::string error;
    if (!loadCertificateAndKeysFromBuffers(text, std::string(), &certificate, nullptr, nullptr, &error))
    {
        return error;
    }
    return getCertificateDescriptor(certificate.get());
}

} // namespace Crypto
