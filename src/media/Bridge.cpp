/*
 * Stores a copy of the given configuration, or keeps the present one on null, and reports success
 * without checking it.
 */
#include "media/Bridge.h"

bool Bridge::configure(const ConfigurationObjects::Bridge* config,
                       ConfigurationObjects::BridgeCreationDetail::CreationStatus_t* status)
{
    if (config != nullptr)
    {
        m_configuration = *config;
    }
    if (status != nullptr)
    {
        *status = static_cast<ConfigurationObjects::BridgeCreationDetail::CreationStatus_t>(0);
    }
    return true;
}
