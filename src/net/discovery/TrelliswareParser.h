#pragma once

#include "config/DiscoveryResults.h"

#include <string>
#include <vector>

// Turns a radio's two configuration documents (the radio's own, and its voice gateway's) into talk
// group assets: one per voice channel whose ingress and egress are enabled at one address and port.
// A channel's id is the MD5 of its name, address and port; its comsec key is read but never logged
// nor hashed into anything that leaves the parser. Stateless, any thread.
class TrelliswareParser
{
public:
    static constexpr const char* kVoiceCodec = "GSM-AMR 5.9";
    static constexpr const char* kAssetSource = "com.corvaxa.vocade.wayfarer.trellisware";

    struct _TrelliswareChannel_t
    {
        std::string id;
        std::string name;
        std::string comsec_key;
        int vocoder = 12; // AMR-NB 5.9 in the payload map
        int framingMs = 20;
        bool ingressEnable = false;
        std::string ingressAddress;
        int ingressPort = 0;
        bool egressEnable = false;
        std::string egressAddress;
        int egressPort = 0;
        bool valid = false;
    };
    using TrelliswareConfiguration = std::vector<_TrelliswareChannel_t>;

    // True with the assets of the valid channels (possibly none); false, with out empty, when either
    // document cannot be read, the codec is not kVoiceCodec, or there are no channels.
    static bool parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& out, const char* radioJson,
                              const char* gatewayJson);
};
