#pragma once

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"

#include <string>

namespace ConfigurationObjects {
// Who this node is: handed over by the host at initialisation and carried in every presence descriptor. Values are
// stored as given; the engine validates nodeId.
class Identity : public ConfigurationObjectBase, public Deserializable<Identity>, public Serializable<Identity>
{
public:
    std::string nodeId;
    std::string userId;
    std::string displayName;
    std::string avatar;

    void initForDocumenting() override
    {}

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("nodeId", self.nodeId);
        v("userId", self.userId);
        v("displayName", self.displayName);
        v("avatar", self.avatar);
    }
};
} // namespace ConfigurationObjects
