#pragma once

#include "runtime/ReferenceCountedObject.h"

#include <string>

// A bridge record in the engine's bridge registry.
class Bridge : public ReferenceCountedObject
{
public:
    Bridge() = default;

    const std::string& getId() const
    {
        return m_id;
    }
    void setId(const std::string& id)
    {
        m_id = id;
    }

private:
    std::string m_id;
};
