/*
 * Pairs the voice channels of a radio's document with the elements of its voice gateway's document
 * and turns the pairs that pass validation into talk group assets. internalParse collects channels
 * from the first document, fills in both sides of them from the second by position, then has
 * validate mark the usable ones and give them an id. Failures inside are thrown as exceptions and
 * end at parseToAssets, which answers false; a channel that merely fails validation is left out
 * without failing the call.
 */
#include "net/discovery/TrelliswareParser.h"

#include "config/Document.h"
#include "runtime/ILogger.h"
#include "security/MyMd5.h"

#include <nlohmann/json.hpp>

namespace {
const char* const TAG = "TrelliswareParser";
using Json = nlohmann::json;

// A failure whose message has been logged.
struct ParseFailure
{
};

// Does not return: the exception unwinds to parseToAssets, so callers need no return after it.
[[noreturn]] void fail(const char* message)
{
    Log::e(TAG, "%s", message);
    throw ParseFailure();
}

// Arrays and objects count their elements, null none, any other value one.
size_t countOf(const Json& value)
{
    if (value.is_array() || value.is_object())
    {
        return value.size();
    }
    return value.is_null() ? 0 : 1;
}

// Element i of an array or object (objects in their key order), or the value itself as element 0.
const Json& elementOf(const Json& value, size_t i)
{
    // i must be below countOf(value): an array checks this and throws, while the object branch
    // simply steps i places from the start.
    if (value.is_array())
    {
        return value.at(i);
    }
    if (value.is_object())
    {
        auto it = value.begin();
        std::advance(it, static_cast<long>(i));
        return *it;
    }
    return value;
}

Json parse(const char* text)
{
    Json root;
    if (!ConfigurationObjects::Detail::parseText(text, root))
    {
        throw ParseFailure();
    }
    return root;
}

// Reads one side ("ingress" or "egress") in order: enable, address, port; false at the first key
// missing or of the wrong type.
bool readSide(const Json& element, const char* side, bool& enable, std::string& address, int& port)
{
    if (!element.is_object())
    {
        return false;
    }
    const auto it = element.find(side);
    if (it == element.end() || !it->is_object())
    {
        return false;
    }
    const auto e = it->find("enable");
    if (e == it->end() || !e->is_boolean())
    {
        return false;
    }
    // Written at once, so a side that fails at a later key keeps what was read before it. validate
    // still refuses the channel, because the port, read last, stays 0.
    enable = e->get<bool>();
    const auto a = it->find("address");
    if (a == it->end() || !a->is_string())
    {
        return false;
    }
    address = a->get<std::string>();
    const auto p = it->find("port");
    if (p == it->end() || !p->is_number_integer())
    {
        return false;
    }
    const auto value = p->get<int64_t>();
    // Checked before narrowing: 4294967301 would otherwise wrap to port 5.
    if (value < INT32_MIN || value > INT32_MAX)
    {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

// Sets valid and id only when all the checks pass, so a refused channel keeps an empty id and is
// skipped by parseToAssets.
void validate(TrelliswareParser::_TrelliswareChannel_t& channel)
{
    if (channel.name.empty())
    {
        Log::e(TAG, "internalParse no channel name");
        return;
    }
    if (!channel.ingressEnable || !channel.egressEnable || channel.ingressAddress.empty() ||
        channel.egressAddress.empty() || channel.ingressPort <= 0 || channel.egressPort <= 0)
    {
        Log::e(TAG, "internalParse top-level checks for ingress and egress failed");
        return;
    }
    if (channel.ingressAddress != channel.egressAddress)
    {
        Log::e(TAG, "internalParse ingress and egress addresses do not match");
        return;
    }
    if (channel.ingressPort != channel.egressPort)
    {
        Log::e(TAG, "internalParse ingress and egress ports do not match");
        return;
    }
    channel.valid = true;
    // Not the comsec key: the id reaches the host, logs and adverts, where a key in it could be
    // guessed offline.
    const std::string text = channel.name + "|" + channel.ingressAddress + "|" + std::to_string(channel.ingressPort);
    // A channel named Ops at address A and port 5000 hashes the text "Ops|A|5000", so the same
    // three values give the same id on each parse.
    channel.id = Crypto::md5Digest(text.data(), text.size());
}

TrelliswareParser::TrelliswareConfiguration internalParse(const char* radioJson, const char* gatewayJson)
{
    Json radio = parse(radioJson);
    if (radio.is_array())
    {
        // Of an array only the first element is read; an empty one makes at() throw. The
        // assignment takes its argument by value, so the element is copied out before the old
        // array goes.
        radio = radio.at(0);
    }
    // at() throws when the key is missing or the document is not an object, which parseToAssets
    // also turns into false.
    const Json& codec = radio.at("voice_codec");
    if (!codec.is_string() || codec.get<std::string>() != TrelliswareParser::kVoiceCodec)
    {
        fail("internalParse Unsupported voice codec");
    }
    const Json& voiceChannels = radio.at("voice_channels");
    const size_t channelCount = countOf(voiceChannels);

    const Json gateway = parse(gatewayJson);
    if (gateway.is_null())
    {
        fail("internalParse No channels or voice gateway elements found");
    }
    const size_t gatewayCount = countOf(gateway);
    if (channelCount == 0 || gatewayCount == 0)
    {
        fail("internalParse No channels or voice gateway elements found");
    }

    TrelliswareParser::TrelliswareConfiguration channels;
    for (size_t i = 0; i < channelCount; ++i)
    {
        const Json& element = elementOf(voiceChannels, i);
        if (!element.is_object())
        {
            // A skipped element leaves no gap: the next usable channel takes its place in the
            // list, and with it the gateway element of that position in the pairing below.
            continue;
        }
        const auto name = element.find("name");
        const auto key = element.find("comsec_key");
        if (name == element.end() || !name->is_string() || key == element.end() || !key->is_string())
        {
            continue;
        }
        TrelliswareParser::_TrelliswareChannel_t channel;
        channel.name = name->get<std::string>();
        channel.comsec_key = key->get<std::string>();
        channels.push_back(std::move(channel));
    }
    if (channels.empty())
    {
        fail("internalParse No channels found");
    }
    // Channels beyond the last gateway element keep their defaults, ports of 0 among them, and
    // fail validate; surplus gateway elements are not read.
    for (size_t i = 0; i < channels.size() && i < gatewayCount; ++i)
    {
        const Json& element = elementOf(gateway, i);
        auto& c = channels[i];
        if (readSide(element, "ingress", c.ingressEnable, c.ingressAddress, c.ingressPort))
        {
            readSide(element, "egress", c.egressEnable, c.egressAddress, c.egressPort);
        }
    }
    for (auto& channel : channels)
    {
        validate(channel);
    }
    return channels;
}
} // namespace

bool TrelliswareParser::parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& out, const char* radioJson,
                                      const char* gatewayJson)
{
    out.clear();
    TrelliswareConfiguration channels;
    try
    {
        channels = internalParse(radioJson, gatewayJson);
    }
    catch (...)
    {
        Log::e(TAG, "internalParse some kind of exception");
        out.clear();
        return false;
    }
    for (const _TrelliswareChannel_t& channel : channels)
    {
        if (!channel.valid)
        {
            continue;
        }
        ConfigurationObjects::TalkgroupAsset asset;
        asset.sourceId = channel.id;
        ConfigurationObjects::Group& group = asset.group;
        group.type = ConfigurationObjects::Group::gtAudio;
        group.id = channel.id;
        group.name = channel.name;
        group.source = kAssetSource;
        // The sides cross over: what the gateway sends out on its egress side is what this end
        // receives, and its ingress side takes what this end transmits.
        group.rx.address = channel.egressAddress;
        group.rx.port = channel.egressPort;
        group.tx.address = channel.ingressAddress;
        group.tx.port = channel.ingressPort;
        group.txAudio.encoder = static_cast<ConfigurationObjects::TxAudio::TxCodec_t>(channel.vocoder);
        group.txAudio.framingMs = channel.framingMs;
        out.push_back(std::move(asset));
    }
    return true;
}
