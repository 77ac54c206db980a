// Outside bytes through the SSDP reader (datagram and source area), the configuration parser and the
// check of discovered group documents: no crash, and nothing accepted may carry a certificate
// reference or a relay entry that skips verifying its server.
#include "config/Group.h"
#include "net/discovery/DiscoveredGroupCheck.h"
#include "net/discovery/SsdpReader.h"
#include "net/discovery/WayfarerParser.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
bool isReference(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string::npos && text[first] == '@';
}

void checkJunctions(const std::vector<ConfigurationObjects::Junction>& junctions)
{
    for (const auto& junction : junctions)
    {
        if (!junction.verifyPeer || junction.allowSelfSignedCertificate || isReference(junction.certificate) ||
            isReference(junction.certificateKey))
        {
            std::abort();
        }
        for (const std::string& ca : junction.caCertificates)
        {
            if (isReference(ca))
            {
                std::abort();
            }
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte splits the input into a source area and a datagram.
    const size_t areaLength = size > 0 ? std::min<size_t>(data[0] % 130, size - 1) : 0;
    const std::vector<uint8_t> area(data + (size > 0 ? 1 : 0), data + (size > 0 ? 1 : 0) + areaLength);
    const size_t offset = size > 0 ? 1 + areaLength : 0;
    const std::vector<uint8_t> datagram(data + offset, data + size);

    SsdpReader::Announcement announcement;
    if (SsdpReader::readNotify(datagram.empty() ? nullptr : datagram.data(), datagram.size(), announcement))
    {
        if (announcement.id.empty() || announcement.location.empty() || announcement.version < 1 ||
            announcement.lifetimeSecs < 1 || announcement.lifetimeSecs > SsdpReader::kMaxLifetimeSecs)
        {
            std::abort();
        }
        SsdpReader::locationMatchesSource(announcement.location, area.empty() ? nullptr : area.data(), area.size());
    }

    const std::string text(data, data + size);
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    if (!WayfarerParser::parseToAssets(assets, text.c_str()) && !assets.empty())
    {
        std::abort();
    }

    std::string checked;
    std::string reason;
    if (DiscoveredGroupCheck::sanitize(text, checked, reason) == DiscoveredGroupCheck::Result::accepted)
    {
        ConfigurationObjects::Group group;
        if (!group.deserialize(checked.c_str()) || !DiscoveredGroupCheck::isAcceptableId(group.id) ||
            group.rxCapture.enabled || group.txCapture.enabled)
        {
            std::abort();
        }
        checkJunctions(group.junctions);
        checkJunctions(group.junctionCluster.junctions);
    }
    return 0;
}
