#pragma once

#include "config/EventDetails.h"
#include "config/RequestDocuments.h"
#include "runtime/ReferenceCountedObject.h"

// A bridge in the engine's bridge registry: the document it was created from. The engine touches it
// only on "engineMainQ"; the registry holds one reference.
class Bridge : public ReferenceCountedObject
{
public:
    Bridge() = default;

    // Keeps a copy of the configuration; the status becomes 0. Always true.
    bool configure(const ConfigurationObjects::Bridge* config,
                   ConfigurationObjects::BridgeCreationDetail::CreationStatus_t* status);

    const ConfigurationObjects::Bridge& getConfiguration() const
    {
        return m_configuration;
    }

private:
    ConfigurationObjects::Bridge m_configuration;
};
