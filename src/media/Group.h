#pragma once

#include "runtime/ReferenceCountedObject.h"

#include <string>

// The runtime talk group as the engine keeps it in its registry. The engine alone reads and writes
// joinReported and txStartReported, on "engineMainQ", so the host hears of each join and each
// transmission at most once.
class Group : public ReferenceCountedObject
{
public:
    Group() = default;

    const std::string& getId() const
    {
        return m_id;
    }
    void setId(const std::string& id)
    {
        m_id = id;
    }
    // The type of the group's configuration: 1 audio, 2 presence, 3 raw.
    int getType() const
    {
        return m_type;
    }
    void setType(int type)
    {
        m_type = type;
    }

    // The group's periodic work, called by engine housekeeping on "engineMainQ"; the runtime group
    // that does it comes with the media path.
    void performHousekeeping()
    {}

    bool joinReported = false;
    bool txStartReported = false;

private:
    std::string m_id;
    int m_type = 0;
};
