#pragma once

// What discovery finds: a service that offers configurations, a talk group heard in a SAP advert, and a talk group
// found in a fetched configuration.

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"
#include "config/Group.h"
#include "config/NetworkAddress.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {
// A network service that offers configurations, reported by the host or built from an SSDP announcement.
class PlatformDiscoveredService : public ConfigurationObjectBase,
                                  public Deserializable<PlatformDiscoveredService>,
                                  public Serializable<PlatformDiscoveredService>
{
public:
    std::string id;
    std::string type; // DNS-SD service type, which decides how the configuration is fetched
    std::string name;
    NetworkAddress address;
    std::string uri;                   // path or location of its configuration
    uint32_t configurationVersion = 0; // higher is newer

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("id", self.id);
        v("type", self.type);
        v("name", self.name);
        v("address", self.address);
        v("uri", self.uri);
        v("configurationVersion", self.configurationVersion);
    }
};

// A talk group heard in a SAP advert. Only ever written.
class VocadeDiscoveredGroup : public ConfigurationObjectBase,
                              public WriteOnlyDocument,
                              public Serializable<VocadeDiscoveredGroup>
{
public:
    std::string id;
    int32_t type = 0; // a group type: 1 audio, 2 presence, 3 raw
    NetworkAddress rx;
    NetworkAddress tx;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("id", self.id);
        v("type", self.type);
        v("rx", self.rx);
        v("tx", self.tx);
    }
};

// A talk group found in a fetched configuration, with the identifier of the element it came from. No JSON form of its
// own: the group is reported by the group writer.
class TalkgroupAsset
{
public:
    std::string sourceId; // the configuration element's identifier; the service it came from reports its loss by it
    Group group;
};
} // namespace ConfigurationObjects
