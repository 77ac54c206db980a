#pragma once

#include "config/ConfigurationObjectBase.h"
#include "config/Document.h"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {
// A group's transmit audio settings ("txAudio"): codec, framing, talker-header bursts, limits and smoothing.
class TxAudio : public ConfigurationObjectBase
{
public:
    // The transmit codec: the engine's codec numbers of the built-in RTP payload map, plus ctExternal
    // (chosen by name among the map's entries) and ctNone. The number in a name is its bit rate in bit/s.
    enum TxCodec_t : int
    {
        ctExternal = -1,
        ctNone = 0,
        ctG711ulaw = 1,
        ctG711alaw = 2,
        ctGsm610 = 3,
        ctG729a = 4,
        ctPcm = 5,
        ctAmrNb4750 = 10,
        ctAmrNb5150 = 11,
        ctAmrNb5900 = 12,
        ctAmrNb6700 = 13,
        ctAmrNb7400 = 14,
        ctAmrNb7950 = 15,
        ctAmrNb10200 = 16,
        ctAmrNb12200 = 17,
        ctOpus6000 = 20,
        ctOpus8000 = 21,
        ctOpus10000 = 22,
        ctOpus12000 = 23,
        ctOpus14000 = 24,
        ctOpus16000 = 25,
        ctOpus18000 = 26,
        ctOpus20000 = 27,
        ctOpus22000 = 28,
        ctOpus24000 = 29,
        ctSpxNb2150 = 30,
        ctSpxNb3950 = 31,
        ctSpxNb5950 = 32,
        ctSpxNb8000 = 33,
        ctSpxNb11000 = 34,
        ctSpxNb15000 = 35,
        ctSpxNb18200 = 36,
        ctSpxNb24600 = 37,
        ctC2450 = 40,
        ctC2700 = 41,
        ctC21200 = 42,
        ctC21300 = 43,
        ctC21400 = 44,
        ctC21600 = 45,
        ctC22400 = 46,
        ctC23200 = 47,
        ctMelpe600 = 50,
        ctMelpe1200 = 51,
        ctMelpe2400 = 52
    };

    bool enabled = true;
    // 0 only until a "txAudio" object is read: an object without a usable "encoder" asks for ctOpus8000.
    TxCodec_t encoder = ctNone;
    std::string encoderName; // selects the codec when encoder is ctExternal; the fallback when encoder has no entry
    int32_t framingMs = 60;  // per packet; the runtime group corrects values below 10 or not a multiple of 10
    int32_t blockCount = 0;  // codec blocks per packet; 1 or more replaces framingMs
    bool fdx = false;
    bool noHdrExt = false; // no talker header extension
    int32_t maxTxSecs = 0; // 0 or less: no limit
    int32_t extensionSendInterval = 10;
    int32_t initialHeaderBurst = 5;
    int32_t trailingHeaderBurst = 5;
    int32_t customRtpPayloadType = -1; // -1: the codec's own
    uint32_t encoderKey = 0;           // the payload map's key, set by the engine; never read or written
    bool resetRtpOnTx = true;
    bool enableSmoothing = true;
    bool dtx = false;
    int32_t smoothedHangTimeMs = 0;

    template <class Self, class Visitor> static void fields(Self& self, Visitor& v)
    {
        v("enabled", self.enabled);
        v("encoder", self.encoder, ctOpus8000);
        v("encoderName", self.encoderName);
        v("framingMs", self.framingMs);
        v("blockCount", self.blockCount);
        v("fdx", self.fdx);
        v("noHdrExt", self.noHdrExt);
        v("maxTxSecs", self.maxTxSecs);
        v("extensionSendInterval", self.extensionSendInterval);
        v("initialHeaderBurst", self.initialHeaderBurst);
        v("trailingHeaderBurst", self.trailingHeaderBurst);
        v("customRtpPayloadType", self.customRtpPayloadType);
        v("resetRtpOnTx", self.resetRtpOnTx);
        v("enableSmoothing", self.enableSmoothing);
        v("dtx", self.dtx);
        v("smoothedHangTimeMs", self.smoothedHangTimeMs);
    }
};
} // namespace ConfigurationObjects
