/*
 * Fills presence types with sample values, the descriptor having its group item, location and
 * connectivity fill themselves.
 */
#include "config/PresenceDescriptor.h"

namespace ConfigurationObjects {
void PresenceDescriptorGroupItem::initForDocumenting()
{
    groupId = "{123-456}";
    alias = "MYALIAS";
    status = 0;
}

void Location::initForDocumenting()
{
    // With latitude or longitude left at INVALID_VALUE the sample would be written as null.
    ts = 123456;
    latitude = 123.456;
    longitude = 456.789;
    altitude = 123;
    direction = 1;
    speed = 1234;
}

void Connectivity::initForDocumenting()
{
    // Not 0, which would be written as null.
    type = 1;
    strength = 2;
    rating = 3;
}

void PresenceDescriptor::initForDocumenting()
{
    // Members not set below, such as power, keep what this leaves.
    clear();
    self = true;
    ts = 123;
    comment = "This is a comment";
    disposition = 123;
    groupAliases.resize(1);
    groupAliases[0].initForDocumenting();
    location.initForDocumenting();
    custom = "{}";
    announceOnReceive = true;
    connectivity.initForDocumenting();
}
} // namespace ConfigurationObjects
