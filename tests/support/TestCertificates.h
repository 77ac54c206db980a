#pragma once

#include "security/OpenSslHolders.h"

#include <string>

// Certificates and keys made in the test with the library's API, once per process; nothing is
// checked in. Every member holds the parsed objects and their PEM texts.
namespace TestCertificates {

struct Issued
{
    Crypto::X509Ptr certificate;
    Crypto::PKeyPtr key;
    std::string certificatePem;
    std::string keyPem;
};

struct Pki
{
    Issued ca;                     // self-signed root, EC P-256
    Issued intermediate;           // CA signed by ca
    Issued leaf;                   // RSA 2048, signed by intermediate, valid from yesterday to tomorrow; a
                                   // client's (extended key usage clientAuth)
    Issued direct;                 // RSA 2048 (leaf's key), signed by ca directly; a server's (serverAuth)
    Issued other;                  // RSA 2048 with a key of its own, signed by ca
    Issued ecLeaf;                 // EC P-256, signed by ca
    Issued expired;                // signed by ca, ended yesterday; serverAuth
    Issued notYetValid;            // signed by ca, starts tomorrow; serverAuth
    Issued serialZero;             // self-signed, serial number 0
    Issued unrelatedCa;            // a root that signed none of the above
    Issued server;                 // RSA 2048 (leaf's key), signed by intermediate; serverAuth
    Issued selfSignedServer;       // EC P-256 (ecLeaf's key), self-signed end entity; serverAuth
    std::string p12;               // DER bundle: leaf key, leaf certificate, intermediate and ca
    std::string p12KeyWithoutCert; // DER bundle: leaf key, no matching certificate; others ca, leaf
    std::string p12Password = "p12-secret";
};

// Generated on first use; shared by every test of the process.
const Pki& pki();

// The leaf's certificate and key as the JSON object an engine policy's "security" "certificate" holds.
std::string leafPairJson();

} // namespace TestCertificates
