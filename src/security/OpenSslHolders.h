/*
 * Wraps raw OpenSSL pointers in std::unique_ptr types whose free function is fixed at compile
 * time. A holder must be given a pointer the caller owns, and release() is needed where ownership
 * passes on. Certificate stacks have two holders, and the choice between them decides whether the
 * certificates are freed along with the stack.
 */
#pragma once

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

// One owning holder per OpenSSL object type, so every object is freed on every path.
namespace Crypto {

// The deleter stores nothing, as the function is a template argument; unique_ptr does not call it
// for a null pointer.
template <typename T, void (*Free)(T*)> struct OpenSslDeleter
{
    void operator()(T* object) const
    {
        Free(object);
    }
};

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using MdPtr = std::unique_ptr<EVP_MD, OpenSslDeleter<EVP_MD, EVP_MD_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, OpenSslDeleter<PKCS12, PKCS12_free>>;
using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, OpenSslDeleter<OSSL_LIB_CTX, OSSL_LIB_CTX_free>>;
using ConfPtr = std::unique_ptr<CONF, OpenSslDeleter<CONF, NCONF_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslDeleter<SSL_CTX, SSL_CTX_free>>;

// Gives the two-argument pop_free call the one-argument shape that OpenSslDeleter takes. X509_free
// drops one reference per certificate.
inline void freeX509Stack(STACK_OF(X509) * stack)
{
    sk_X509_pop_free(stack, X509_free);
}
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OpenSslDeleter<STACK_OF(X509), freeX509Stack>>;

// A stack that borrows its certificates: freeing it leaves them alone.
inline void freeBorrowingX509Stack(STACK_OF(X509) * stack)
{
    // The certificates' owner must keep them alive while the stack is in use.
    sk_X509_free(stack);
}
using BorrowingX509StackPtr = std::unique_ptr<STACK_OF(X509), OpenSslDeleter<STACK_OF(X509), freeBorrowingX509Stack>>;

} // namespace Crypto
