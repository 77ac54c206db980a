/* An engine policy for the C hosts: a prefix of the host's own keys followed by a certificate and key the
 * engine can use, a self-signed EC P-256 pair made here with OpenSSL (nothing is checked in). */
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The PEM text of what the writer puts in a memory BIO, its line breaks as JSON escapes; NULL on failure. */
static char* testPairJsonPem(EVP_PKEY* key, X509* certificate)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == NULL)
    {
        return NULL;
    }
    const int written = certificate != NULL ? PEM_write_bio_X509(bio, certificate)
                                            : PEM_write_bio_PrivateKey(bio, key, NULL, NULL, 0, NULL, NULL);
    char* data = NULL;
    const long length = written == 1 ? BIO_get_mem_data(bio, &data) : 0;
    char* escaped = length > 0 ? malloc((size_t)length * 2 + 1) : NULL;
    if (escaped != NULL)
    {
        size_t out = 0;
        for (long i = 0; i < length; i++)
        {
            if (data[i] == '\n')
            {
                escaped[out++] = '\\';
                escaped[out++] = 'n';
            }
            else
            {
                escaped[out++] = data[i];
            }
        }
        escaped[out] = '\0';
    }
    BIO_free(bio);
    return escaped;
}

/* prefix (a JSON object's opening and members, ending with a comma or "{") + the "security" member + "}".
 * The caller frees the text; NULL on failure. */
static char* testPolicyWithPair(const char* prefix)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    char* policy = NULL;
    if (key != NULL && certificate != NULL && X509_set_version(certificate, 2) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(certificate), -86400) != NULL &&
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400) != NULL &&
        X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                                   (const unsigned char*)"c host", -1, -1, 0) == 1 &&
        X509_set_issuer_name(certificate, X509_get_subject_name(certificate)) == 1 &&
        X509_set_pubkey(certificate, key) == 1 && X509_sign(certificate, key, EVP_sha256()) > 0)
    {
        char* certificatePem = testPairJsonPem(NULL, certificate);
        char* keyPem = testPairJsonPem(key, NULL);
        if (certificatePem != NULL && keyPem != NULL)
        {
            const char* format = "%s\"security\":{\"certificate\":{\"certificate\":\"%s\",\"key\":\"%s\"}}}";
            const int size = snprintf(NULL, 0, format, prefix, certificatePem, keyPem);
            policy = size > 0 ? malloc((size_t)size + 1) : NULL;
            if (policy != NULL)
            {
                snprintf(policy, (size_t)size + 1, format, prefix, certificatePem, keyPem);
            }
        }
        free(certificatePem);
        free(keyPem);
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
    return policy;
}
