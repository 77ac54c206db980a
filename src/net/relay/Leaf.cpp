#include "net/relay/Leaf.h"

void Leaf::stop()
{}

void Leaf::performHouseKeeping()
{}

void Leaf::sendRoundtripRequest()
{}

const std::string& Leaf::getHost() const
{
    return m_host;
}

int Leaf::getPort() const
{
    return m_port;
}
