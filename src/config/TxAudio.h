#pragma once

namespace ConfigurationObjects {
struct TxAudio
{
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
};
} // namespace ConfigurationObjects
