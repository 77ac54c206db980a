#pragma once

// What one node tells the other members of a presence group about itself.

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"
#include "config/Identity.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {
// One talk group of the node, keyed by groupId in the presence group's list.
class PresenceDescriptorGroupItem : public ConfigurationObjectBase
{
public:
    std::string groupId;
    std::string alias;   // the alias under which the node talks in that group
    uint16_t status = 0; // bit set of the group's state, filled in by the engine

    void initForDocumenting() override;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("groupId", self.groupId);
        v("alias", self.alias);
        v("status", self.status);
    }
};

// A position. -999.999 is the one "not set" value; without both latitude and longitude the location is absent and
// written as null. Latitude and longitude are required: reading stops at the first of them that is missing.
class Location : public ConfigurationObjectBase
{
public:
    static constexpr double INVALID_VALUE = -999.999;

    uint32_t ts = 0; // seconds since the Unix epoch; 0 = none
    double latitude = INVALID_VALUE;
    double longitude = INVALID_VALUE;
    double altitude = INVALID_VALUE;
    double direction = INVALID_VALUE;
    double speed = INVALID_VALUE;

    void initForDocumenting() override;

    bool isWrittenAsNull() const
    {
        return latitude == INVALID_VALUE || longitude == INVALID_VALUE;
    }

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v(Key("ts").writeIf(self.ts != 0), self.ts, 0);
        v(Key("latitude").required(), self.latitude);
        v(Key("longitude").required(), self.longitude);
        v(Key("altitude").writeIf(self.altitude != INVALID_VALUE), self.altitude, INVALID_VALUE);
        v(Key("direction").writeIf(self.direction != INVALID_VALUE), self.direction, INVALID_VALUE);
        v(Key("speed").writeIf(self.speed != INVALID_VALUE), self.speed, INVALID_VALUE);
    }
};

// Connection quality; type 0 gives no information and is written as null.
class Connectivity : public ConfigurationObjectBase
{
public:
    int32_t type = 0;
    int32_t strength = 0;
    int32_t rating = 0;

    void initForDocumenting() override;

    bool isWrittenAsNull() const
    {
        return type == 0;
    }

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("type", self.type, 0);
        v("strength", self.strength, 0);
        v("rating", self.rating, 0);
    }
};

// Power state; written as null unless all three values are set.
class Power : public ConfigurationObjectBase
{
public:
    int32_t source = 0;
    int32_t state = 0;
    int32_t level = 0;

    void initForDocumenting() override
    {}

    bool isWrittenAsNull() const
    {
        return source == 0 || state == 0 || level == 0;
    }

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("source", self.source, 0);
        v("state", self.state, 0);
        v("level", self.level, 0);
    }
};

class PresenceDescriptor : public ConfigurationObjectBase,
                           public Deserializable<PresenceDescriptor>,
                           public Serializable<PresenceDescriptor>,
                           public Clearable<PresenceDescriptor>
{
public:
    bool self = false;       // set only in the copy that describes the engine's own node to the host
    uint32_t ts = 0;         // seconds since the Unix epoch at which the node announced itself
    uint32_t nextUpdate = 0; // when the next announcement is due; not after ts means the node leaves
    Identity identity;
    std::string comment;
    uint32_t disposition = 0;
    std::vector<PresenceDescriptorGroupItem> groupAliases;
    Location location;
    std::string custom; // carried unchanged
    bool announceOnReceive = false;
    Connectivity connectivity;
    Power power;

    void initForDocumenting() override;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v(Key("self").writeIf(self.self), self.self);
        v("ts", self.ts);
        v("nextUpdate", self.nextUpdate);
        v("identity", self.identity);
        v("comment", self.comment);
        v("disposition", self.disposition);
        v("groupAliases", self.groupAliases);
        v("location", self.location);
        v("custom", self.custom);
        v("announceOnReceive", self.announceOnReceive);
        v("connectivity", self.connectivity);
        v("power", self.power);
    }
};
} // namespace ConfigurationObjects
