#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace ConfigurationObjects {
// The default readers pass for an optional text key read with an explicit default.
extern const std::string EMPTY_STRING;

// The key under which the group document carries its attached object.
constexpr const char* VOCADE_CONFIGURATION_OBJECT_ATTACHED_OBJECT = "_attached";

// Base of every configuration document. Documents are plain values: copy them between threads, never share one.
class ConfigurationObjectBase
{
public:
    ConfigurationObjectBase() = default;
    ConfigurationObjectBase(const ConfigurationObjectBase&) = default;
    ConfigurationObjectBase(ConfigurationObjectBase&&) = default;
    ConfigurationObjectBase& operator=(const ConfigurationObjectBase&) = default;
    ConfigurationObjectBase& operator=(ConfigurationObjectBase&&) = default;
    virtual ~ConfigurationObjectBase() = default;

    // Marks the document as an example for hosts and tools; documents with example values override it.
    virtual void initForDocumenting()
    {
        m_documenting = true;
    }
    // A one-line printable form, for documents that have one.
    virtual std::string toString() const
    {
        return std::string();
    }
    virtual bool isDocumenting() const
    {
        return m_documenting;
    }

    // An arbitrary value that travels with the document. Only the group document reads and writes it; resetting a
    // document to its defaults leaves it alone.
    nlohmann::json attachedObject;

private:
    bool m_documenting = false;
};
} // namespace ConfigurationObjects
