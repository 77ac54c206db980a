// One discovery manager per input under a stream of SSDP, SAP and Cistech datagrams (as the input
// gives them, or written by the adverts' own writer and laid out as senders do, sometimes hundreds at
// once to reach the caps), Wayfarer and Trellisware fetch completions with the configurations they
// forward, group adverts, and clock steps with housekeeping. Every asset the manager reports goes
// through the engine's own check and, when accepted, becomes a configured (not joined) group.
// No crash; the maps stay within their caps; nothing is reported gone that was not reported found;
// and a stopped manager holds nothing and has reported everything gone.
#include "FuzzInput.h"
#include "config/DiscoveryConfiguration.h"
#include "config/Group.h"
#include "engine/Engine.h"
#include "media/Group.h"
#include "net/discovery/DiscoveredGroupCheck.h"
#include "net/discovery/DiscoveryManager.h"
#include "net/discovery/IDiscoveryListener.h"
#include "net/discovery/SapAdverts.h"
#include "support/ScratchDirectory.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kAdvertKey = "fuzzkey";

Engine& engine()
{
    static Engine* instance = [] {
        auto* e = new Engine();
        e->performInitialization();
        static const ScratchDirectory scratch;
        const std::string policy = std::string("{\"dataDirectory\":\"") + scratch.path() +
                                   "\",\"audio\":{\"enabled\":false},\"timelines\":{\"enabled\":false},"
                                   "\"database\":{\"type\":0}}";
        e->setPolicy(policy.c_str());
        return e;
    }();
    return *instance;
}

// What the engine does with a discovered asset, short of registering and joining the group: the
// document is checked, must describe the asset's own id, and is configured into a group.
void becomeGroup(const char* id, const char* json)
{
    std::string checked;
    std::string reason;
    if (DiscoveredGroupCheck::sanitize(json, checked, reason) != DiscoveredGroupCheck::Result::accepted)
    {
        return;
    }
    ConfigurationObjects::Group config;
    if (!config.deserialize(checked.c_str()) || config.id != id)
    {
        return;
    }
    config.hasRtpProfile = true;
    auto* group = new Group();
    group->__add_a_reference();
    group->setEngine(&engine());
    group->setTaskExecutor(engine().getTaskExecutor());
    group->setKey(config.id);
    ConfigurationObjects::GroupCreationDetail::CreationStatus_t status{};
    group->configure(&config, &status);
    group->__release_a_reference();
}

class Listener : public IDiscoveryListener
{
public:
    void onAssetDiscovered(const char* id, const char* json) override
    {
        ++assetsFound;
        // A group's configuration is costly: the first few of an input are enough to fuzz it.
        if (groupsMade < kMaxGroupsMade)
        {
            ++groupsMade;
            becomeGroup(id, json);
        }
    }
    void onAssetRediscovered(const char*, const char*) override
    {
        if (assetsFound == assetsGone)
        {
            std::abort();
        }
    }
    void onAssetUndiscovered(const char*, const char*) override
    {
        if (++assetsGone > assetsFound)
        {
            std::abort();
        }
    }
    void onGroupDiscovered(const char*, const char*) override
    {
        ++groupsFound;
    }
    void onGroupRediscovered(const char*, const char*) override
    {
        if (groupsFound == groupsGone)
        {
            std::abort();
        }
    }
    void onGroupUndiscovered(const char*, const char*) override
    {
        if (++groupsGone > groupsFound)
        {
            std::abort();
        }
    }
    // Like the engine, forwarded configurations go back to the manager later, never from inside it.
    void onForwardWayfarerQueryToActiveDiscoveryManager(const char* json) override
    {
        wayfarer.emplace_back(json);
    }
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioJson, const char* gatewayJson) override
    {
        trellisware.emplace_back(radioJson, gatewayJson);
    }

    static constexpr size_t kMaxGroupsMade = 16;
    size_t groupsMade = 0;
    size_t assetsFound = 0;
    size_t assetsGone = 0;
    size_t groupsFound = 0;
    size_t groupsGone = 0;
    std::vector<std::string> wayfarer;
    std::vector<std::pair<std::string, std::string>> trellisware;
};

// The source area a UDP connection stores with a datagram from this IPv4 address.
std::vector<uint8_t> sourceArea(uint32_t address, uint16_t port)
{
    std::vector<uint8_t> area(128, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_port = htons(port);
    source.sin_addr.s_addr = htonl(address);
    std::memcpy(area.data(), &source, sizeof(source));
    return area;
}

// A source area from the input: mostly 127.0.0.x, sometimes raw bytes.
std::vector<uint8_t> area(FuzzInput& in)
{
    const uint8_t pick = in.u8();
    if ((pick & 0x80) != 0)
    {
        return in.bytes(130);
    }
    return sourceArea(0x7F000000u | pick, 1900);
}

std::string notify(const std::string& id, uint32_t version, const std::string& location, uint32_t maxAge)
{
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: urn:service\r\nX-WAYFARER-ID: " + id +
           "\r\nX-WAYFARER-CV: " + std::to_string(version) + "\r\nLOCATION: " + location +
           "\r\nCACHE-CONTROL: max-age=" + std::to_string(maxAge) + "\r\n\r\n";
}

// A Cistech channel announcement as gateways lay it out: mDNS header, the record name, the tokens.
std::vector<uint8_t> cistech(const std::string& name, const std::string& address, const std::string& port)
{
    std::vector<uint8_t> d(12, 0);
    d.push_back(3);
    const std::string record = std::string("gv1") + '\x05' + "_roip" + '\x04' + "_tcp" + '\x05' + "local";
    d.insert(d.end(), record.begin(), record.end());
    d.resize(46, 0);
    const std::string tokens = name + '\0' + address + '"' + port;
    d.insert(d.end(), tokens.begin(), tokens.end());
    return d;
}

// A configuration with this many audio groups, ids from base on.
std::string wayfarerConfiguration(const std::string& serviceId, size_t count, size_t base)
{
    std::string text = "{\"thingInfo\":{\"id\":\"" + serviceId + "\"},\"talkGroups\":[";
    for (size_t i = 0; i < count; ++i)
    {
        text += (i > 0 ? "," : "") + std::string("{\"type\":1,\"id\":\"G") + std::to_string(base + i) +
                "\",\"rx\":{\"address\":\"127.0.0.1\",\"port\":1234},\"tx\":{\"address\":\"127.0.0.1\",\"port\":1234}}";
    }
    return text + "]}";
}

void checkCaps(DiscoveryManager& manager)
{
    const DiscoveryManager::Counts counts = manager.getCounts();
    if (counts.services > DiscoveryManager::kMaxServices || counts.assets > DiscoveryManager::kMaxAssets ||
        counts.sapGroups > DiscoveryManager::kMaxSapGroups || counts.runningFetches != 0)
    {
        std::abort();
    }
}

// Datagrams and documents written per input, in all: enough to pass every cap once or twice, few
// enough that an input of many floods still runs in well under a second.
constexpr size_t kWrittenBudget = 3000;

size_t takeBudget(size_t& budget, size_t count)
{
    const size_t taken = std::min(count, budget);
    budget -= taken;
    return taken;
}

void run(FuzzInput& in, DiscoveryManager& manager, Listener& listener, uint64_t& now)
{
    size_t budget = kWrittenBudget;
    while (!in.empty())
    {
        // The low four bits pick the operation, the high three are its flags.
        const uint8_t op = in.u8();
        switch ((op & 0x0F) % 12)
        {
        case 0: { // an SSDP datagram as it comes
            const std::vector<uint8_t> from = area(in);
            const std::vector<uint8_t> d = in.bytes(1500);
            manager.readSsdp(d.data(), d.size(), from.data(), from.size());
            break;
        }
        case 1: { // announcements of services, many at once
            const size_t count = takeBudget(budget, (op & 0x80) != 0 ? static_cast<size_t>(in.u8()) * 2 : 1);
            const size_t base = in.u8();
            const uint32_t version = in.u8();
            const uint32_t maxAge = in.u16();
            const bool secure = (op & 0x40) != 0;
            const std::vector<uint8_t> from = sourceArea(0x7F000001u, 1900);
            for (size_t i = 0; i < count; ++i)
            {
                const std::string text = notify("svc" + std::to_string(base + i), version,
                                                std::string(secure ? "https" : "http") + "://127.0.0.1:8080/c", maxAge);
                manager.readSsdp(reinterpret_cast<const uint8_t*>(text.data()), text.size(), from.data(), from.size());
            }
            break;
        }
        case 2: { // a SAP datagram as it comes
            const std::vector<uint8_t> d = in.bytes(1500);
            manager.readSap(d.data(), d.size());
            break;
        }
        case 3: { // adverts of one node, written by the adverts' writer
            const size_t count =
                takeBudget(budget, (op & 0x80) != 0 ? static_cast<size_t>(in.u8()) * 8 + 1 : 1 + in.u8() % 4);
            const size_t base = in.u16();
            const int type = in.u8() % 4;
            const uint8_t address = in.u8();
            const uint16_t port = in.u16();
            std::vector<std::string> lines;
            for (size_t i = 0; i < count; ++i)
            {
                const SapAdverts::GroupEntry entry{"SG" + std::to_string(base + i),
                                                   type,
                                                   "239.1." + std::to_string((address + i / 256) % 256) + "." +
                                                       std::to_string(i % 256),
                                                   static_cast<int>((port + i) % 65536),
                                                   (op & 0x40) != 0 ? "239.2.2.2" : "",
                                                   (op & 0x40) != 0 ? 5000 : 0};
                std::string line;
                std::string reason;
                if (SapAdverts::formatGroupLine(entry, line, reason))
                {
                    lines.push_back(line);
                }
            }
            bool digested = true;
            const std::string node = "node" + std::to_string(in.u8() % 4);
            const std::string key = (op & 0x20) != 0 ? "otherkey" : kAdvertKey;
            for (const SapAdverts::Advert& advert :
                 SapAdverts::buildAdverts(lines, node, "fuzz", key, "10.0.0.1", digested))
            {
                manager.readSap(advert.datagram.data(), advert.datagram.size());
            }
            break;
        }
        case 4: { // a Cistech datagram as it comes
            const std::vector<uint8_t> from = area(in);
            const std::vector<uint8_t> d = in.bytes(1500);
            manager.readCistech(d.data(), d.size(), from.data(), from.size());
            break;
        }
        case 5: { // channel announcements, many at once
            const size_t count = takeBudget(budget, (op & 0x80) != 0 ? static_cast<size_t>(in.u8()) * 2 : 1);
            const size_t base = in.u8();
            const uint16_t port = in.u16();
            const std::vector<uint8_t> from = sourceArea(0x7F000001u + in.u8(), 5353);
            for (size_t i = 0; i < count; ++i)
            {
                const std::vector<uint8_t> d = cistech("ch" + std::to_string(base + i),
                                                       "239.3.3." + std::to_string(i % 256), std::to_string(port));
                manager.readCistech(d.data(), d.size(), from.data(), from.size());
            }
            break;
        }
        case 6: { // a Wayfarer fetch completes with a body from the input
            const std::string service = "svc" + std::to_string(in.u8() % 8);
            const int status = (op & 0x80) != 0 ? 404 : 200;
            manager.testCompleteFetch(service, 1, status, in.text(8192));
            break;
        }
        case 7: { // a Wayfarer fetch completes with a written configuration, sometimes past the cap
            const std::string service = "svc" + std::to_string(in.u8() % 8);
            const size_t count =
                takeBudget(budget, (op & 0x80) != 0 ? static_cast<size_t>(in.u8()) * 2 : 1 + in.u8() % 4);
            manager.testCompleteFetch(service, 1, 200, wayfarerConfiguration(service, count, in.u8()));
            break;
        }
        case 8: { // one of a radio's two fetches completes
            const std::string service = "radio" + std::to_string(in.u8() % 4);
            const int status = (op & 0x80) != 0 ? 500 : 200;
            manager.testCompleteFetch(service, (op & 0x40) != 0 ? 4 : 2, status, in.text(8192));
            break;
        }
        case 9: { // time passes
            now += static_cast<uint64_t>(in.u16()) * ((op & 0x80) != 0 ? 1000 : 1);
            manager.performHousekeeping();
            break;
        }
        case 10: { // this node's own groups
            const std::string id = "SG" + std::to_string(in.u8());
            if ((op & 0x80) != 0)
            {
                manager.unadvertiseGroup(id.c_str());
            }
            else
            {
                const std::string address = "239.1.1." + std::to_string(in.u8());
                const int type = in.u8() % 4;
                const int rxPort = in.u16();
                const int txPort = in.u16();
                manager.advertiseGroup(id.c_str(), type, address.c_str(), rxPort, address.c_str(), txPort);
            }
            break;
        }
        default: { // configurations handed over by the host
            const std::string first = in.text(8192);
            if ((op & 0x80) != 0)
            {
                manager.processTrelliswareConfiguration(first.c_str(), in.text(8192).c_str());
            }
            else
            {
                manager.processWayfarerConfiguration(first.c_str());
            }
            break;
        }
        }
        // The forwarded configurations, as the engine's queue would run them after this task.
        std::vector<std::string> wayfarer;
        std::vector<std::pair<std::string, std::string>> trellisware;
        wayfarer.swap(listener.wayfarer);
        trellisware.swap(listener.trellisware);
        for (const std::string& json : wayfarer)
        {
            manager.processWayfarerConfiguration(json.c_str());
        }
        for (const auto& documents : trellisware)
        {
            manager.processTrelliswareConfiguration(documents.first.c_str(), documents.second.c_str());
        }
        checkCaps(manager);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    engine();
    FuzzInput in(data, size);
    const uint8_t settings = in.u8();
    ConfigurationObjects::DiscoveryConfiguration configuration;
    configuration.sap.enabled = true;
    configuration.sap.interfaceName = "lo";
    configuration.sap.advertKey = kAdvertKey;
    configuration.sap.ageTimeoutMs = (settings & 1) != 0 ? 30000 : 0;
    configuration.sap.advertising.enabled = (settings & 2) != 0;
    configuration.sap.advertising.intervalMs = 5000;
    configuration.sap.advertising.alwaysAdvertise = (settings & 4) != 0;
    configuration.ssdp.enabled = true;
    configuration.ssdp.interfaceName = "lo";
    configuration.ssdp.advertising.enabled = (settings & 8) != 0;
    configuration.ssdp.advertising.intervalMs = 500;
    configuration.cistech.enabled = true;
    configuration.cistech.interfaceName = "lo";
    configuration.cistech.ageTimeoutMs = (settings & 16) != 0 ? 60000 : 0;
    configuration.wayfarer.allowPlainHttp = (settings & 32) != 0;

    Listener listener;
    uint64_t now = 1000000;
    // Not started: no socket opens and no fetch goes out; completions are driven from the input.
    auto* manager = new DiscoveryManager();
    manager->__add_a_reference();
    manager->setDiscoveryListener(&listener);
    manager->setClock([&now] { return now; });
    if (!manager->configure(&configuration))
    {
        std::abort();
    }
    run(in, *manager, listener, now);
    manager->stop();
    const DiscoveryManager::Counts counts = manager->getCounts();
    if (counts.services != 0 || counts.assets != 0 || counts.sapGroups != 0 ||
        listener.assetsFound != listener.assetsGone || listener.groupsFound != listener.groupsGone)
    {
        std::abort();
    }
    manager->__release_a_reference();
    return 0;
}
