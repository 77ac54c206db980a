/*
 * Fixes how the single settings parts of a group are read from JSON and written back, without a
 * surrounding group. A table pairs a short input with the exact text expected after one read and
 * one write, and writeFresh supplies the text of a part that was never read. The two starting
 * points matter because several parts hold one default when constructed and another after reading
 * an empty object. A last test sends a fully changed TxAudio through both directions.
 */
#include "config/GroupAudioSettings.h"
#include "config/GroupTransportSettings.h"
#include "config/TxAudio.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace ConfigurationObjects;
using nlohmann::json;

namespace {
// Reads the text into a fresh part (as the group reader does for a present key) and answers what it writes.
template <class T> std::string readAndWrite(const char* text)
{
    // Declared outside the try so that the handler can still write whatever was read before the
    // exception.
    T part;
    try
    {
        // Parsing happens inside the try as well, so malformed text would also yield a "threw: "
        // result.
        from_json(json::parse(text), part);
    }
    catch (const std::exception&)
    {
        // The prefix marks the failure, and the text after it shows how far reading got, which
        // reveals the order in which members are read.
        return "threw: " + Detail::serializeDocument(part, -1, nullptr);
    }
    return Detail::serializeDocument(part, -1, nullptr);
}

// Skips from_json entirely, so it shows the constructed defaults. For RangerPackets that gives
// hangTimerSecs -1, where reading {} gives 11.
template <class T> std::string writeFresh()
{
    return Detail::serializeDocument(T(), -1, nullptr);
}

// One table row. Rows are independent, since each run builds its own part.
struct Case
{
    // Printed when the row fails; it is the only hint as to which row it was.
    const char* name;
    // Deferred until the loop calls it. Some rows return just one dumped member, so that a check
    // on the codec need not repeat the full text.
    std::function<std::string()> run;
    // Compared byte for byte, so it must be compact and have sorted keys. A double keeps its
    // decimal point: coefficient 2 is written as 2.0.
    const char* expected;
};

// Mistyped values mostly leave the default in place, but conversions differ by member. An encoder
// of 21.9 is cut to 21, and 99 is kept although the row calls it unknown. A -1 for an unsigned
// member wraps to 4294967295, and external 65632 keeps its low bits, 65632 - 65536 = 96. The gate
// takes true as 1 for windowMin but ignores it for coefficient. GroupPriorityTranslation throws
// when rx or tx is absent: without rx nothing is read, and without tx only rx is, so priority
// comes last.
TEST(GroupSettingsTest, EachPartReadsAndWritesItsKeys)
{
    // clang-format off
    const Case cases[] = {
        {"txAudio fresh", writeFresh<TxAudio>,
         R"({"blockCount":0,"customRtpPayloadType":-1,"dtx":false,"enableSmoothing":true,"enabled":true,"encoder":0,)"
         R"("encoderName":"","extensionSendInterval":10,"fdx":false,"framingMs":60,"initialHeaderBurst":5,)"
         R"("maxTxSecs":0,"noHdrExt":false,"resetRtpOnTx":true,"smoothedHangTimeMs":0,"trailingHeaderBurst":5})"},
        {"txAudio empty", [] { return json::parse(readAndWrite<TxAudio>("{}"))["encoder"].dump(); }, "21"},
        {"txAudio codec by name", [] { return json::parse(readAndWrite<TxAudio>(R"({"encoder":"opus"})"))["encoder"].dump(); }, "21"},
        {"txAudio codec fraction", [] { return json::parse(readAndWrite<TxAudio>(R"({"encoder":21.9})"))["encoder"].dump(); }, "21"},
        {"txAudio codec unknown", [] { return json::parse(readAndWrite<TxAudio>(R"({"encoder":99})"))["encoder"].dump(); }, "99"},
        {"txAudio external", [] { return json::parse(readAndWrite<TxAudio>(R"({"encoder":-1,"encoderName":"X"})")).dump(); },
         R"({"blockCount":0,"customRtpPayloadType":-1,"dtx":false,"enableSmoothing":true,"enabled":true,"encoder":-1,)"
         R"("encoderName":"X","extensionSendInterval":10,"fdx":false,"framingMs":60,"initialHeaderBurst":5,)"
         R"("maxTxSecs":0,"noHdrExt":false,"resetRtpOnTx":true,"smoothedHangTimeMs":0,"trailingHeaderBurst":5})"},
        {"presence fresh", writeFresh<Presence>, R"({"format":0,"intervalSecs":30,"listenOnly":false,"minIntervalSecs":5})"},
        {"presence empty", [] { return readAndWrite<Presence>("{}"); }, R"({"format":1,"intervalSecs":30,"listenOnly":false,"minIntervalSecs":5})"},
        {"presence format boolean", [] { return readAndWrite<Presence>(R"({"format":true,"intervalSecs":9})"); },
         R"({"format":1,"intervalSecs":9,"listenOnly":false,"minIntervalSecs":5})"},
        {"presence format -1", [] { return readAndWrite<Presence>(R"({"format":-1})"); },
         R"({"format":4294967295,"intervalSecs":30,"listenOnly":false,"minIntervalSecs":5})"},
        {"audio output gain read, not written", [] { return readAndWrite<Audio>(R"({"outputGain":30,"outputMuted":true})"); },
         R"({"enabled":true,"inputGain":0,"inputId":0,"outputId":0,"outputLevelLeft":100,"outputLevelRight":100,"outputMuted":true})"},
        {"timeline number is no bool", [] { return readAndWrite<GroupTimeline>(R"({"enabled":0,"maxAudioTimeMs":5})"); },
         R"({"enabled":true,"maxAudioTimeMs":5,"recordAudio":true})"},
        {"ranger fresh", writeFresh<RangerPackets>, R"({"count":5,"hangTimerSecs":-1})"},
        {"ranger empty", [] { return readAndWrite<RangerPackets>("{}"); }, R"({"count":5,"hangTimerSecs":11})"},
        {"ranger count 0", [] { return readAndWrite<RangerPackets>(R"({"count":0})"); }, R"({"count":0,"hangTimerSecs":11})"},
        {"gate fresh", writeFresh<AudioGate>,
         R"({"coefficient":1.75,"enabled":false,"hangMs":1500,"useVad":false,"windowMax":125,"windowMin":25})"},
        {"gate values", [] { return readAndWrite<AudioGate>(R"({"coefficient":2,"hangMs":-1,"windowMin":true})"); },
         R"({"coefficient":2.0,"enabled":false,"hangMs":4294967295,"useVad":false,"windowMax":125,"windowMin":1})"},
        {"gate coefficient boolean", [] { return readAndWrite<AudioGate>(R"({"coefficient":true})"); },
         R"({"coefficient":1.75,"enabled":false,"hangMs":1500,"useVad":false,"windowMax":125,"windowMin":25})"},
        {"gate coefficient text", [] { return json::parse(readAndWrite<AudioGate>(R"({"coefficient":"2"})"))["coefficient"].dump(); }, "1.75"},
        {"source", [] { return readAndWrite<Source>(R"({"nodeId":5,"alias":"bob"})"); }, R"({"alias":"bob","nodeId":""})"},
        {"source not an object", [] { return readAndWrite<Source>("5"); }, R"({"alias":"","nodeId":""})"},
        {"translation low bits", [] { return readAndWrite<RtpPayloadTypeTranslation>(R"({"external":65632})"); },
         R"({"external":96,"vocade":0})"},
        {"priority translation without rx", [] { return readAndWrite<GroupPriorityTranslation>(R"({"tx":{"address":"a","port":1},"priority":3})"); },
         R"(threw: {"priority":0,"rx":{"address":"","port":0},"tx":{"address":"","port":0}})"},
        {"priority translation without tx", [] { return readAndWrite<GroupPriorityTranslation>(R"({"rx":{"address":"a","port":1},"priority":3})"); },
         R"(threw: {"priority":0,"rx":{"address":"a","port":1},"tx":{"address":"","port":0}})"},
        {"priority translation whole", [] { return readAndWrite<GroupPriorityTranslation>(R"({"rx":{"address":"a","port":1},"tx":{"address":"b","port":2},"priority":3})"); },
         R"({"priority":3,"rx":{"address":"a","port":1},"tx":{"address":"b","port":2}})"},
        {"app transport without enabled", [] { return readAndWrite<GroupAppTransport>(R"({"id":"dev"})"); }, R"({"enabled":false,"id":"dev"})"},
        {"impairment", [] { return readAndWrite<TransportImpairment>(R"({"applicationPercentage":100,"lossPercentage":"x"})"); },
         R"({"applicationPercentage":100,"jitterMs":0,"lossPercentage":0})"},
        {"capture fresh", writeFresh<PacketCapturer>, R"({"enabled":false,"filePrefix":"","maxMb":10})"},
        {"capture enabled", [] { return readAndWrite<PacketCapturer>(R"({"enabled":true})"); }, R"({"enabled":true,"filePrefix":"","maxMb":10})"},
        {"capture cap -1", [] { return readAndWrite<PacketCapturer>(R"({"maxMb":-1,"filePrefix":"p"})"); },
         R"({"enabled":false,"filePrefix":"p","maxMb":4294967295})"},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(c.run(), c.expected) << c.name;
}

// Each written member gets a value other than its fresh default, so a key that is lost or read
// into the wrong member changes the second text. A new member should be given such a value here as
// well.
TEST(GroupSettingsTest, TxAudioRoundTripsExceptItsEncoderKey)
{
    TxAudio audio;
    audio.enabled = false;
    audio.encoder = TxAudio::ctMelpe2400;
    audio.encoderName = "melpe";
    audio.framingMs = 20;
    audio.blockCount = 3;
    audio.fdx = true;
    audio.noHdrExt = true;
    audio.maxTxSecs = 120;
    audio.extensionSendInterval = 4;
    audio.initialHeaderBurst = 2;
    audio.trailingHeaderBurst = 1;
    audio.customRtpPayloadType = 101;
    // Non-zero, so that it would be noticeable if it were written.
    audio.encoderKey = 77;
    audio.resetRtpOnTx = false;
    audio.enableSmoothing = false;
    audio.dtx = true;
    audio.smoothedHangTimeMs = 500;
    const std::string text = Detail::serializeDocument(audio, -1, nullptr);
    EXPECT_EQ(text.find("encoderKey"), std::string::npos);

    TxAudio back;
    // The text carries no such key, so the 0 found afterwards shows that reading resets this
    // member and does not leave the old value standing.
    back.encoderKey = 5;
    from_json(json::parse(text), back);
    EXPECT_EQ(back.encoderKey, 0u);
    // Comparing the two texts covers the written members without needing an equality operator.
    EXPECT_EQ(Detail::serializeDocument(back, -1, nullptr), text);
}
} // namespace
