/*
 * Reads a group document into an object, checks and tightens that object, and writes it out again,
 * so the text handed on comes from the parsed group and not from the input. sanitize runs the
 * steps in order: parse, id, relay entries, captures. It sets out only on acceptance and reason
 * only otherwise.
 */
#include "net/discovery/DiscoveredGroupCheck.h"

#include "config/Group.h"

#include <vector>

namespace DiscoveredGroupCheck {
namespace {

// Every text that starts with "@" is resolved as a reference, whatever follows it; leading blanks
// are not trusted to stop that.
bool isReference(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string::npos && text[first] == '@';
}

bool hardenJunctions(std::vector<ConfigurationObjects::Junction>& junctions, std::string& reason)
{
    // Entries are changed in place. A refusal half way leaves earlier ones changed, which does not
    // matter: sanitize then drops the whole group.
    for (ConfigurationObjects::Junction& junction : junctions)
    {
        if (isReference(junction.certificate) || isReference(junction.certificateKey))
        {
            reason = "a relay entry names a certificate reference";
            return false;
        }
        for (const std::string& ca : junction.caCertificates)
        {
            if (isReference(ca))
            {
                reason = "a relay entry names a CA certificate reference";
                return false;
            }
        }
        junction.verifyPeer = true;
        junction.allowSelfSignedCertificate = false;
    }
    return true;
}

} // namespace

bool isAcceptableId(const std::string& id)
{
    if (id.empty() || id.size() > kMaxIdLength)
    {
        return false;
    }
    for (const char c : id)
    {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned, they fail the second.
        if (c <= 0x20 || c >= 0x7f)
        {
            return false;
        }
    }
    return true;
}

Result sanitize(const std::string& json, std::string& out, std::string& reason)
{
    ConfigurationObjects::Group group;
    if (!group.deserialize(json.c_str()))
    {
        reason = "not a group configuration";
        return Result::unreadable;
    }
    if (!isAcceptableId(group.id))
    {
        reason = "the group id is empty, too long or not printable";
        return Result::refused;
    }
    if (!hardenJunctions(group.junctions, reason) || !hardenJunctions(group.junctionCluster.junctions, reason))
    {
        return Result::refused;
    }
    group.rxCapture.enabled = false;
    group.txCapture.enabled = false;
    out = group.serialize(-1);
    return Result::accepted;
}

} // namespace DiscoveredGroupCheck
