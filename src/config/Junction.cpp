/*
 * Decides whether two relay entries stand for one connection, leaving at the first difference.
 */
#include "config/Junction.h"

#include <algorithm>

namespace ConfigurationObjects {
bool Junction::matches(const Junction& other) const
{
    // Nothing is resolved here, so a host name and its IP address count as different.
    if (host.address != other.host.address || host.port != other.host.port)
        return false;
    if (certificate != other.certificate || certificateKey != other.certificateKey)
        return false;
    if (verifyPeer != other.verifyPeer || allowSelfSignedCertificate != other.allowSelfSignedCertificate)
        return false;
    if (caCertificates.size() != other.caCertificates.size())
        return false;
    // Order is ignored: with equal sizes, {a, b} matches {b, a}, while {a, c} fails at c.
    for (const auto& ca : caCertificates)
    {
        if (std::find(other.caCertificates.begin(), other.caCertificates.end(), ca) == other.caCertificates.end())
            return false;
    }
    return transactionTimeoutMs == other.transactionTimeoutMs && disableMessageSigning == other.disableMessageSigning;
}
} // namespace ConfigurationObjects
