// Outside bytes through the SAP advert reader, the Cistech announcement reader (datagram and source
// area) and the radio configuration parser (two documents): no crash, and what they accept stays
// within the bounds the manager relies on.
#include "net/discovery/CistechReader.h"
#include "net/discovery/SapAdverts.h"
#include "net/discovery/TrelliswareParser.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte splits the input into a source area and a datagram.
    const size_t areaLength = size > 0 ? std::min<size_t>(data[0] % 130, size - 1) : 0;
    const std::vector<uint8_t> area(data + (size > 0 ? 1 : 0), data + (size > 0 ? 1 : 0) + areaLength);
    const size_t offset = size > 0 ? 1 + areaLength : 0;
    const std::vector<uint8_t> datagram(data + offset, data + size);
    const uint8_t* bytes = datagram.empty() ? nullptr : datagram.data();

    SapAdverts::Heard heard;
    if (SapAdverts::readAdvert("fuzz", nullptr, bytes, datagram.size(), "{key}", heard))
    {
        if (heard.nodeId.empty())
        {
            std::abort();
        }
        for (const auto& group : heard.groups)
        {
            if (group.id.empty() || group.rxPort < 0 || group.rxPort > 65535 || group.txPort < 0 ||
                group.txPort > 65535 || group.type < 0)
            {
                std::abort();
            }
        }
    }
    else if (!heard.groups.empty())
    {
        std::abort();
    }

    CistechReader::Announcement announcement;
    if (CistechReader::readAnnouncement("fuzz", nullptr, bytes, datagram.size(), area.empty() ? nullptr : area.data(),
                                        area.size(), announcement))
    {
        if (announcement.name.empty() || announcement.name.size() > CistechReader::kMaxTokenChars ||
            announcement.port < 1 || announcement.port > 65534 || announcement.identity.size() != 32 ||
            announcement.sender.empty())
        {
            std::abort();
        }
        const auto asset = CistechReader::assetOf(announcement);
        if (asset.group.rtcpPresenceRx.port != announcement.port + 1)
        {
            std::abort();
        }
    }

    // Two documents: the text before the first zero byte and the text after it.
    const std::string text(data, data + size);
    const size_t zero = text.find('\0');
    const std::string radio = text.substr(0, zero);
    const std::string gateway = zero == std::string::npos ? std::string() : text.substr(zero + 1);
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    if (!TrelliswareParser::parseToAssets(assets, radio.c_str(), gateway.c_str()))
    {
        if (!assets.empty())
        {
            std::abort();
        }
    }
    else
    {
        for (const auto& asset : assets)
        {
            if (asset.group.id.size() != 32 || asset.group.name.empty() ||
                asset.group.rx.address != asset.group.tx.address || asset.group.rx.port != asset.group.tx.port ||
                asset.group.rx.port <= 0)
            {
                std::abort();
            }
        }
    }
    return 0;
}
