/*
 * Exercises the audio and network device descriptors and the two lists that carry device entries.
 * Text goes in through deserialize and is compared again as JSON, as single members or as the
 * one-line printable form. Several tests first put stale values in a descriptor, because a
 * successful read must reset what the text doesn't mention while a refused one must change
 * nothing. Written text is compared literally, so the expected strings list their keys in
 * ascending order.
 */
#include "config/DeviceDescriptors.h"

#include <gtest/gtest.h>

#include <string>

using namespace ConfigurationObjects;

namespace {
TEST(DeviceDescriptorsTest, EmptyAudioDescriptorReadsAsDefaultsAndWritesAllFifteenKeys)
{
    AudioDeviceDescriptor device;
    // Stale values are set first so that the checks below prove a reset; on a fresh descriptor
    // they would pass even if reading left absent keys alone.
    device.name = "stale";
    device.isPresent = true;
    ASSERT_TRUE(device.deserialize("{}"));
    EXPECT_EQ(device.direction, AudioDeviceDescriptor::dirUnknown);
    EXPECT_EQ(device.name, "");
    EXPECT_FALSE(device.isPresent);

    // Whatever subset the text held, every key comes back out.
    ASSERT_TRUE(device.deserialize(R"({"samplingRate":16000,"name":"Mic"})"));
    nlohmann::json written;
    to_json(written, device);
    EXPECT_EQ(written.dump(), R"({"boostPercentage":0,"channels":0,"deviceId":0,"direction":0,"extra":"",)"
                              R"("hardwareId":"","isAdad":false,"isDefault":false,"isPresent":false,)"
                              R"("manufacturer":"","model":"","name":"Mic","samplingRate":16000,"serialNumber":"",)"
                              R"("type":""})");
}

TEST(DeviceDescriptorsTest, AudioDescriptorDirectionTakesNumbersOnly)
{
    struct Case
    {
        const char* text;
        uint32_t direction;
    };
    // Fractions are cut, so 2.7 gives 2, and -1 wraps to 4294967295 in the unsigned 32-bit value.
    // A boolean or a numeric string is not converted and gives 0, not the direction set before the
    // read.
    const Case cases[] = {
        {R"({"direction":2})", 2},   {R"({"direction":2.7})", 2},          {R"({"direction":true})", 0},
        {R"({"direction":"1"})", 0}, {R"({"direction":-1})", 4294967295u},
    };
    for (const auto& c : cases)
    {
        AudioDeviceDescriptor device;
        device.direction = AudioDeviceDescriptor::dirOutput;
        ASSERT_TRUE(device.deserialize(c.text)) << c.text;
        EXPECT_EQ(static_cast<uint32_t>(device.direction), c.direction) << c.text;
    }

    AudioDeviceDescriptor device;
    // A number with no named direction must survive writing as the unsigned value, not turn into
    // -1.
    device.direction = static_cast<AudioDeviceDescriptor::Direction_t>(4294967295u);
    nlohmann::json written;
    to_json(written, device);
    EXPECT_EQ(written["direction"].dump(), "4294967295");
}

TEST(DeviceDescriptorsTest, FullAudioDescriptorRoundTripsAndPrintsOneLine)
{
    const char* text = R"({"boostPercentage":25,"channels":2,"deviceId":7,"direction":1,"extra":"x",)"
                       R"("hardwareId":"hw:1,0","isAdad":true,"isDefault":true,"isPresent":true,)"
                       R"("manufacturer":"Acme","model":"M1","name":"Headset","samplingRate":8000,)"
                       R"("serialNumber":"SN1","type":"usb"})";
    AudioDeviceDescriptor device;
    ASSERT_TRUE(device.deserialize(text));
    nlohmann::json written;
    to_json(written, device);
    EXPECT_EQ(written.dump(), text);
    // The printable line follows its own field order, shows booleans as 1 or 0, and labels
    // isPresent as "present", so it can't be derived from the JSON text.
    EXPECT_EQ(device.toString(), "deviceId=7, samplingRate=8000, channels=2, direction=1, boostPercentage=25, "
                                 "isAdad=1, name=Headset, manufacturer=Acme, model=M1, hardwareId=hw:1,0, "
                                 "serialNumber=SN1, isDefault=1, type=usb, present=1, extra=x");
}

TEST(DeviceDescriptorsTest, PrintableLinesAreCutAt2047Characters)
{
    AudioDeviceDescriptor audio;
    audio.name = std::string(1500, 'n');
    audio.extra = std::string(1500, 'e');
    const std::string whole =
        "deviceId=0, samplingRate=0, channels=0, direction=0, boostPercentage=0, isAdad=0, name=" + audio.name +
        ", manufacturer=, model=, hardwareId=, serialNumber=, isDefault=0, type=, present=0, "
        "extra=" +
        audio.extra;
    // The text before the name takes 87 characters, the name 1500 and the labels after it 90,
    // which makes 1677. So 370 of the 1500 characters of `extra` remain, and the cut adds no
    // ellipsis.
    EXPECT_EQ(audio.toString(), whole.substr(0, 2047));

    NetworkDeviceDescriptor network;
    network.extra = std::string(3000, 'z');
    const std::string networkLine = network.toString();
    ASSERT_EQ(networkLine.size(), 2047u);
    EXPECT_EQ(networkLine.substr(0, 20), "deviceId=0, name=, m");
    EXPECT_EQ(networkLine.back(), 'z');
}

TEST(DeviceDescriptorsTest, NetworkDescriptorReadsItsKeysAndClears)
{
    NetworkDeviceDescriptor device;
    ASSERT_TRUE(device.deserialize(R"({"deviceId":"3","name":"tun","hardwareId":5,"type":"vpn"})"));
    // The text "3" is not parsed as a number and the number 5 is not turned into text; both
    // members take their defaults while the keys beside them are read.
    EXPECT_EQ(device.deviceId, 0);
    EXPECT_EQ(device.name, "tun");
    EXPECT_EQ(device.hardwareId, "");
    EXPECT_EQ(device.toString(),
              "deviceId=0, name=tun, manufacturer=, model=, hardwareId=, serialNumber=, type=vpn, extra=");
    // Malformed text is refused before any member is reset, so the name from the previous read
    // survives.
    EXPECT_FALSE(device.deserialize("{"));
    EXPECT_EQ(device.name, "tun");
    device.clear();
    EXPECT_EQ(device.name, "");
    EXPECT_EQ(device.type, "");
}

TEST(DeviceDescriptorsTest, ListsWriteTheirElementsUnderList)
{
    EXPECT_EQ(ListOfAudioDeviceDescriptor().serialize(-1), R"({"list":[]})");
    EXPECT_EQ(ListOfNetworkInterfaceDevice().serialize(-1), R"({"list":[]})");

    ListOfNetworkInterfaceDevice interfaces;
    interfaces.list.resize(2);
    interfaces.list[1].initForDocumenting();
    EXPECT_EQ(interfaces.serialize(-1),
              R"({"list":[{"address":"","available":false,"description":"","family":-1,"friendlyName":"",)"
              R"("hardwareAddress":"","isLoopback":false,"name":"","supportsMulticast":false},)"
              R"({"address":"127.0.0.1","available":true,"description":"A wi-fi adapter","family":1,)"
              R"("friendlyName":"Wi-Fi","hardwareAddress":"DE:AD:BE:EF:01:02:03","isLoopback":true,"name":"en0",)"
              R"("supportsMulticast":false}]})");
    // Filling in the sample values does not raise the documenting flag on this class.
    EXPECT_FALSE(interfaces.list[1].isDocumenting());

    ListOfAudioDeviceDescriptor devices;
    devices.list.resize(1);
    devices.list[0].deviceId = 4;
    devices.list[0].name = "\xff";
    // The byte 0xFF is never valid UTF-8. One such name empties the whole output, including the
    // valid deviceId beside it, and the result is an object without even the "list" key.
    EXPECT_EQ(devices.serialize(-1), "{}");
    devices.list[0].name = "Zoë";
    EXPECT_NE(devices.serialize(-1).find(R"("deviceId":4)"), std::string::npos);
    EXPECT_NE(devices.serialize(-1).find("Zoë"), std::string::npos);
}
} // namespace
