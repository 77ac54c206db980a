#pragma once

// The engine policy's "discovery" member: one settings class per discovery mechanism and the classes they share. The
// engine fills in an empty interface name and Wayfarer's missing credentials before it hands the settings over; the
// reader and writer keep them as they stand.

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"
#include "config/NetworkAddress.h"
#include "config/SecurityDocuments.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {
// A list of strings that restricts the certificates a TLS peer may present; no kind but 0 is defined.
class StringRestrictionList : public ConfigurationObjectBase
{
public:
    enum RestrictionType_t : uint32_t
    {
    };
    enum ElementsType_t : uint32_t
    {
    };

    RestrictionType_t type{};
    ElementsType_t elementsType{};
    std::vector<std::string> elements;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("type", self.type);
        v("elementsType", self.elementsType);
        v("elements", self.elements);
    }
};

// How the server of an HTTPS fetch is verified.
class Tls : public ConfigurationObjectBase, public Clearable<Tls>
{
public:
    bool verifyPeers = true;
    bool allowSelfSignedCertificates = false;
    std::vector<std::string> caCertificates; // PEM texts, each may hold several certificates
    StringRestrictionList subjectRestrictions;
    StringRestrictionList issuerRestrictions;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("verifyPeers", self.verifyPeers);
        v("allowSelfSignedCertificates", self.allowSelfSignedCertificates);
        v("caCertificates", self.caCertificates);
        v("subjectRestrictions", self.subjectRestrictions);
        v("issuerRestrictions", self.issuerRestrictions);
    }
};

// Whether and how often this node advertises its groups.
class Advertising : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    int32_t intervalMs = 20000;
    bool alwaysAdvertise = false; // false: another node's advert of the same group pushes ours back

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("intervalMs", self.intervalMs);
        v("alwaysAdvertise", self.alwaysAdvertise);
    }
};

// SSDP announcements of configuration services, and the HTTP(S) fetch of their configuration.
class DiscoveryWayfarer : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    std::string interfaceName;
    SecurityCertificate security; // client credentials of an HTTPS fetch
    Tls tls;
    bool allowPlainHttp = false; // off: a service that offers its configuration over plain http is not fetched

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("tls", self.tls);
        v("security", self.security);
        v("interfaceName", self.interfaceName);
        v("allowPlainHttp", self.allowPlainHttp);
    }
};

namespace Detail {
// Reading supplies an address and a port where the document leaves them empty (or the port not positive), whether
// or not it holds "address"; writing substitutes nothing.
template <class Self> void supplyAddressDefaults(Self& self, const char* address, int32_t port)
{
    if constexpr (readsInto<Self>)
    {
        if (self.address.address.empty())
            self.address.address = address;
        if (self.address.port <= 0)
            self.address.port = port;
    }
}
} // namespace Detail

// One more listener for the configuration services' SSDP announcements.
class DiscoverySsdp : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address; // reading supplies 255.255.255.255 and 1900
    std::vector<std::string> searchTerms;
    int32_t ageTimeoutMs = 30000;
    Advertising advertising;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("interfaceName", self.interfaceName);
        v("address", self.address);
        Detail::supplyAddressDefaults(self, "255.255.255.255", 1900);
        v("searchTerms", self.searchTerms);
        v("ageTimeoutMs", self.ageTimeoutMs);
        v("advertising", self.advertising);
    }
};

// SAP with SDP group adverts, heard and sent.
class DiscoverySap : public ConfigurationObjectBase
{
public:
    // The key every node that must accept the others' adverts shares.
    static constexpr const char* kDefaultAdvertKey = "{f14da983-c846-4bac-a982-59b88b439336}";

    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address; // reading supplies 224.2.127.254 and 9875
    int32_t ageTimeoutMs = 30000;
    Advertising advertising;
    // Digested with the lines of every advert: tells this system's adverts apart and shows changes made without it.
    std::string advertKey = kDefaultAdvertKey;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("interfaceName", self.interfaceName);
        v("address", self.address);
        Detail::supplyAddressDefaults(self, "224.2.127.254", 9875);
        v("ageTimeoutMs", self.ageTimeoutMs);
        v("advertising", self.advertising);
        v("advertKey", self.advertKey);
    }
};

// Announcements of Cistech gateways; the address has no defaults.
class DiscoveryCistech : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address;
    int32_t ageTimeoutMs = 30000;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("interfaceName", self.interfaceName);
        v("address", self.address);
        v("ageTimeoutMs", self.ageTimeoutMs);
    }
};

// Trellisware radios, found by the host through DNS-SD and fetched over TLS.
class DiscoveryTrellisware : public ConfigurationObjectBase
{
public:
    bool enabled = false;
    SecurityCertificate security;
    Tls tls; // how the radios are verified; a self-issued radio certificate must be among the CA certificates

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("security", self.security);
        v("tls", self.tls);
    }
};

class DiscoveryConfiguration : public ConfigurationObjectBase, public Clearable<DiscoveryConfiguration>
{
public:
    DiscoveryWayfarer wayfarer;
    DiscoverySsdp ssdp;
    DiscoverySap sap;
    DiscoveryCistech cistech;
    DiscoveryTrellisware trellisware;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("wayfarer", self.wayfarer);
        v("ssdp", self.ssdp);
        v("sap", self.sap);
        v("cistech", self.cistech);
        v("trellisware", self.trellisware);
    }
};
} // namespace ConfigurationObjects
