// Writes the seed corpus of every fuzz target from this library's own writers: configuration documents,
// SAP adverts, talker headers, blob datagrams, relay messages, WAVE files, certificate stores and timeline
// events. Certificates, keys and PKCS#12 bundles come from a directory the corpus script fills with
// openssl. Usage: MakeFuzzCorpus <corpus directory> <certificate directory>
#include "config/DeviceDescriptors.h"
#include "config/DiscoveryConfiguration.h"
#include "config/Document.h"
#include "config/EnginePolicy.h"
#include "config/Group.h"
#include "config/Identity.h"
#include "config/PresenceDescriptor.h"
#include "config/RequestDocuments.h"
#include "config/SecurityDocuments.h"
#include "media/BlobHeader.h"
#include "media/BlobPacket.h"
#include "media/RtpUtils.h"
#include "net/IReferencedBufferQueue.h"
#include "net/discovery/SapAdverts.h"
#include "net/relay/ProtocolUtils.h"
#include "runtime/BufferPool.h"
#include "runtime/FileUtils.h"
#include "runtime/ReferencedBuffer.h"
#include "runtime/TextUtils.h"
#include "security/CertStore.h"
#include "security/RiffUtils.h"
#include "timeline/TimelineEvent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Concatenation for byte seeds.
Bytes operator+(const Bytes& a, const Bytes& b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Any document's compact text, through its writer.
template <class D> std::string documentText(const D& document)
{
    return ConfigurationObjects::Detail::serializeDocument(document, -1, nullptr);
}

// Set by main before any seed function runs; put writes below the first and cert reads from the
// second.
std::string g_out;
std::string g_certs;

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Each target has a directory of its own under the corpus root, made on demand. A name used twice
// for one target overwrites the earlier seed.
void put(const std::string& target, const std::string& name, const Bytes& bytes)
{
    const fs::path dir = fs::path(g_out) / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void put(const std::string& target, const std::string& name, const std::string& text)
{
    put(target, name, bytesOf(text));
}

// Ends the whole run when the file cannot be opened, so a missing certificate never turns into an
// empty seed.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        std::cerr << "MakeFuzzCorpus: cannot read " << path << "\n";
        std::exit(1);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string cert(const char* name)
{
    return readFile(g_certs + "/" + name);
}

// Appends a field the way FuzzInput reads it back.
void u8(Bytes& b, uint8_t v)
{
    b.push_back(v);
}
// High byte first: 0x1234 is appended as 0x12, 0x34.
void u16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
// The length goes ahead in 16 bits, so a chunk must not exceed 65535 bytes or the count would no
// longer match what follows. The largest one written here is 65507.
void chunk(Bytes& b, const Bytes& bytes)
{
    u16(b, static_cast<uint16_t>(bytes.size()));
    b.insert(b.end(), bytes.begin(), bytes.end());
}
void chunk(Bytes& b, const std::string& text)
{
    chunk(b, bytesOf(text));
}

// A zeroed area with an IPv4 socket address at its start, port and address in network order. The
// size must be at least that of sockaddr_in, which is copied in whole.
Bytes sourceArea(const char* address, uint16_t port, size_t size = 16)
{
    Bytes area(size, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &source.sin_addr);
    std::memcpy(area.data(), &source, sizeof(source));
    return area;
}

// ---- writers' outputs shared by several targets

struct Rtp
{
    Bytes plain;   // PCMU, 160 bytes
    Bytes talker;  // with a talker header
    Bytes blobRtp; // a blob on an audio group
    Bytes blob;    // a blob on a presence group
};

// Builds one datagram of each kind by hand, header fields first and payload appended. Every
// multi-byte field goes through RtpUtils, so the byte order does not depend on the host.
Rtp rtpDatagrams()
{
    Rtp r;
    // The twelve fixed RTP bytes: 0x80 is version 2 with no padding, extension or contributing
    // sources. The marker shares a byte with the payload type, so type 0 with the marker set gives
    // 0x80.
    auto fixed = [](uint8_t pt, bool marker, uint16_t sequence, uint32_t timestamp) {
        Bytes b(12, 0);
        b[0] = 0x80;
        b[1] = static_cast<uint8_t>(pt | (marker ? 0x80 : 0));
        RtpUtils::writeU16(&b[2], sequence);
        RtpUtils::writeU32(&b[4], timestamp);
        RtpUtils::writeU32(&b[8], 0xABCD);
        return b;
    };
    r.plain = fixed(0, true, 100, 16000);
    // PCMU carries one byte per sample, so 160 bytes are 20 ms at 8 kHz.
    r.plain.resize(12 + 160, 0x7F);

    r.talker = fixed(99, false, 101, 16160);
    _VocadeAlias_t alias;
    // The alias is padded with spaces over its full width, not ended by a zero, so the fill must
    // come before the name is copied in.
    std::memset(alias.text, ' ', sizeof(alias.text));
    std::memcpy(alias.text, "fuzzer", 6);
    _VocadeNodeId_t node{};
    for (size_t i = 0; i < sizeof(node.bytes); ++i)
    {
        // Gives 0x00, 0x11, 0x22 and so on, so a misplaced byte is easy to spot.
        node.bytes[i] = static_cast<uint8_t>(i * 17);
    }
    uint8_t body[RtpUtils::kMaxTalkerHeaderBytes] = {};
    const size_t length = RtpUtils::buildVocadeHeader(0x01, 3, 0x0F, body, &alias, &node, 1, 77);
    // RTP counts extension length in 32-bit words, so the header is rounded up: 45 bytes would
    // take 12 words, the last three bytes staying zero.
    const size_t words = (length + 3) / 4;
    // Sets the extension bit; without it a reader would take the talker header for audio.
    r.talker[0] |= 0x10;
    // Twelve fixed bytes, four for the extension's profile and word count, then the extension
    // itself.
    r.talker.resize(16 + 4 * words, 0);
    RtpUtils::writeU16(&r.talker[12], RtpUtils::kTalkerHeaderProfile);
    RtpUtils::writeU16(&r.talker[14], static_cast<uint16_t>(words));
    std::memcpy(&r.talker[16], body, length);
    r.talker.resize(r.talker.size() + 64, 0x55);

    BlobHeader header;
    header.payloadType = 3;
    header.source = node;
    const std::string blobText = "{\"blob\":\"hello\"}";
    r.blobRtp = fixed(66, false, 102, 0);
    r.blobRtp[0] |= 0x10;
    // The 36 bytes reserved here are filled by writeTo and announced to readers as
    // kExtensionWords, so the three have to agree or the blob text would start at the wrong place.
    r.blobRtp.resize(16 + 36, 0);
    RtpUtils::writeU16(&r.blobRtp[12], 0x0779);
    RtpUtils::writeU16(&r.blobRtp[14], BlobHeader::kExtensionWords);
    header.writeTo(&r.blobRtp[16]);
    r.blobRtp.insert(r.blobRtp.end(), blobText.begin(), blobText.end());

    BlobPacket packet;
    // The presence form has no RTP header around it. If the writer refuses, blob stays empty and
    // the other datagrams are still returned.
    if (BlobHeader::writePresenceDatagram(&packet, header, reinterpret_cast<const uint8_t*>(blobText.data()),
                                          blobText.size()) == BlobHeader::wrOk)
    {
        r.blob.assign(packet.getBuffer(), packet.getBuffer() + packet.getSize());
    }
    return r;
}

// The relay messages a peer's writer sends, captured as written.
class Capture : public IReferencedBufferQueue
{
public:
    void enqueue(ReferencedBuffer* buffer) override
    {
        // Copies the bytes and keeps no hold on the buffer, so the messages stay valid after the
        // pool in relayMessages is gone.
        messages.emplace_back(buffer->data().data(), buffer->data().data() + buffer->data().length());
    }
    bool isQueueEmpty() override
    {
        // Nothing is ever held back here, so a writer that asks sees no backlog.
        return true;
    }
    std::vector<Bytes> messages;
};

// Drives the real message writer into a Capture: three messages made of named fields and one with
// a raw payload. Their order decides the seed names message0 to message3 in relaySeeds.
std::vector<Bytes> relayMessages()
{
    BufferPool pool;
    Capture capture;
    {
        ProtocolUtils::OutboundMessage m(&pool, ProtocolUtils::hello, &capture);
        m.put("clientToken", "0123456789abcdef");
        // The casts to uint64_t, here and below, settle which overload of put a number goes to.
        m.put("clientTs", static_cast<uint64_t>(1700000000000ull));
        m.send(1, nullptr, 0, 0);
    }
    {
        ProtocolUtils::OutboundMessage m(&pool, ProtocolUtils::enableUdpStreaming, &capture);
        m.put("result", static_cast<uint64_t>(0));
        m.put("cryptoType", static_cast<uint64_t>(1));
        m.put("sessionId", "{11111111-2222-4333-8444-555555555555}");
        m.put("serverTs", static_cast<uint64_t>(5));
        m.send(2, nullptr, 0, 0);
    }
    {
        ProtocolUtils::OutboundMessage m(&pool, ProtocolUtils::peerAuth_Response, &capture);
        m.put("sig", "c2lnbmF0dXJl");
        m.put("serverToken", "feedface");
        m.put("groups", std::vector<std::string>{"alpha", "bravo"});
        m.put("ok", true);
        m.send(3, nullptr, 0, 0);
    }
    {
        const uint8_t data[] = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 160, 0, 0, 0xAB, 0xCD, 1, 2, 3, 4};
        ProtocolUtils::OutboundMessage m(&pool, ProtocolUtils::hello, &capture);
        m.send(4, data, sizeof(data), 7);
    }
    return capture.messages;
}

// A relay message as the TLS writer sends it: the header's op, transaction id and payload length, composed in
// host order, turned big-endian.
Bytes onTheWire(Bytes message)
{
    // Fields are copied out with memcpy because their offsets need not be aligned, then written
    // back over the same bytes. On a little-endian host an op of 1 goes from 01 00 to 00 01. The
    // message came in by value, so the caller's host-order copy is unchanged.
    uint16_t op = 0;
    uint32_t transactionId = 0;
    uint16_t payloadLength = 0;
    std::memcpy(&op, &message[ProtocolUtils::kOpOffset], sizeof(op));
    std::memcpy(&transactionId, &message[ProtocolUtils::kTransactionIdOffset], sizeof(transactionId));
    std::memcpy(&payloadLength, &message[ProtocolUtils::kPayloadLengthOffset], sizeof(payloadLength));
    RtpUtils::writeU16(&message[ProtocolUtils::kOpOffset], op);
    RtpUtils::writeU32(&message[ProtocolUtils::kTransactionIdOffset], transactionId);
    RtpUtils::writeU16(&message[ProtocolUtils::kPayloadLengthOffset], payloadLength);
    return message;
}

// Returns the first advert built for the given number of groups, or an empty string when none
// results. Later adverts are dropped, so a large group count does not guarantee that all groups
// are in the seed.
std::string sapAdvert(const std::string& key, size_t groups)
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < groups; ++i)
    {
        std::string line;
        std::string reason;
        const SapAdverts::GroupEntry entry{
            "G" + std::to_string(i), 1, "239.1.1." + std::to_string(i + 1), 5000, i % 2 == 0 ? "" : "239.2.2.2",
            i % 2 == 0 ? 0 : 5002};
        // A group the formatter refuses is left out and its reason dropped.
        if (SapAdverts::formatGroupLine(entry, line, reason))
        {
            lines.push_back(line);
        }
    }
    bool digested = true;
    const auto adverts =
        SapAdverts::buildAdverts(lines, "{11111111-2222-4333-8444-555555555555}", "fuzz", key, "10.0.0.1", digested);
    return adverts.empty() ? std::string() : std::string(adverts[0].datagram.begin(), adverts[0].datagram.end());
}

// Builds the packet by position: 12 zero bytes, a name of length-prefixed labels as DNS writes
// them, zeros up to offset 46, then the tokens.
Bytes cistechAnnouncement(const std::string& name, const std::string& address, const std::string& port)
{
    Bytes d(12, 0);
    // The length of the first label, "gv1"; the lengths of the other three are inside the record
    // string.
    d.push_back(3);
    const std::string record = std::string("gv1") + '\x05' + "_roip" + '\x04' + "_tcp" + '\x05' + "local";
    d.insert(d.end(), record.begin(), record.end());
    // The labels end at offset 33 (12 + 1 + 20), so this adds 13 zeros. A longer record would eat
    // into that gap, and beyond 46 bytes it would be cut off.
    d.resize(46, 0);
    // A NUL ends the name and a quote mark separates address from port. The NUL is added as a char
    // because a string literal would stop at it.
    const std::string tokens = name + '\0' + address + '"' + port;
    d.insert(d.end(), tokens.begin(), tokens.end());
    return d;
}

// Every header line ends in CRLF and an empty line closes the message, as HTTP-style parsers need
// to find the end of the headers.
std::string notify(const std::string& id, int version, const std::string& location)
{
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: urn:service\r\nX-WAYFARER-ID: " + id +
           "\r\nX-WAYFARER-CV: " + std::to_string(version) + "\r\nLOCATION: " + location +
           "\r\nCACHE-CONTROL: max-age=60\r\n\r\n";
}

std::string wayfarerConfiguration()
{
    ConfigurationObjects::Group a;
    a.id = "{0a0b0c0d-0000-4000-8000-000000000001}";
    a.name = "alpha";
    a.type = ConfigurationObjects::Group::gtAudio;
    a.rx.address = "239.1.1.1";
    a.rx.port = 5000;
    a.tx = a.rx;
    // The group's text is parsed again so that it is nested as an object and not as a quoted
    // string.
    nlohmann::json group = nlohmann::json::parse(documentText(a));
    // The explicit array call keeps talkGroups an array even with a single group, where bare
    // braces could be read as the group itself.
    return nlohmann::json{{"thingInfo", {{"id", "svc1"}}}, {"talkGroups", nlohmann::json::array({group})}}.dump();
}

// One half of a radio's configuration, the other being gatewayConfiguration; discoverySeeds
// supplies them as a pair, each describing two channels.
std::string radioConfiguration()
{
    return nlohmann::json{{"voice_codec", "GSM-AMR 5.9"},
                          {"voice_channels", nlohmann::json::array({{{"name", "alpha"}, {"comsec_key", "0011"}},
                                                                    {{"name", "bravo"}, {"comsec_key", "2233"}}})}}
        .dump();
}

std::string gatewayConfiguration()
{
    auto side = [](const char* address, int port) {
        return nlohmann::json{{"enable", true}, {"address", address}, {"port", port}};
    };
    return nlohmann::json::array({{{"ingress", side("239.7.7.1", 7001)}, {"egress", side("239.7.7.1", 7001)}},
                                  {{"ingress", side("239.7.7.2", 7002)}, {"egress", side("239.7.7.2", 7002)}}})
        .dump();
}

std::string groupDocument()
{
    ConfigurationObjects::Group g;
    g.id = "{0a0b0c0d-0000-4000-8000-000000000002}";
    g.name = "bravo";
    g.type = ConfigurationObjects::Group::gtAudio;
    g.rx.address = "127.0.0.1";
    g.rx.port = 42000;
    g.tx = g.rx;
    // The 32 hex digits make this an encrypted group, so a seed that reuses the document covers
    // the password field too.
    g.cryptoPassword = "00112233445566778899aabbccddeeff";
    return documentText(g);
}

// An event with every text field filled and an end 5000 after its start, in the wrapped form that
// deserialize reads back in TimelineEventFuzz.
std::string eventDocument(int type, const std::string& id)
{
    TimelineEvent event;
    event.setId(id);
    event.setType(static_cast<ConfigurationObjects::TimelineEvent::EventType_t>(type));
    event.setStarted(1700000000000ull);
    event.setEnded(1700000005000ull);
    event.setGroupInfo("{0a0b0c0d-0000-4000-8000-000000000001}", "alpha");
    event.setAlias("fuzzer");
    event.setNodeId("{11111111-2222-4333-8444-555555555555}");
    event.setThisNodeId("{11111111-2222-4333-8444-555555555555}");
    event.setUri("file:///tmp/x.wav");
    return event.toJsonString(true);
}

// The writer takes a path, so the file makes a detour through the temp directory and is removed
// once read back. A null json leaves the document out, and a failed write ends the run.
Bytes waveFile(uint16_t channels, uint32_t rate, size_t samples, const char* json)
{
    const std::string path = Utils::makeTempFile(Utils::getTempDirectory().c_str(), "corpus", ".wav");
    std::vector<int16_t> pcm(samples);
    for (size_t i = 0; i < samples; ++i)
    {
        // Runs through -10000 to 9999: sample 0 is -10000, sample 21 is 517 - 10000 = -9483. The
        // subtraction wraps in size_t and the cast to 16 bits brings the negative value back.
        pcm[i] = static_cast<int16_t>((i * 977) % 20000 - 10000);
    }
    if (!RiffUtils::writePcm16BitWaveFile(path, channels, rate, pcm.data(), pcm.size(), json, nullptr))
    {
        std::cerr << "MakeFuzzCorpus: cannot write a WAVE file\n";
        std::exit(1);
    }
    const std::string text = readFile(path);
    std::remove(path.c_str());
    return bytesOf(text);
}

// ---- per target

void configurationDocuments()
{
    // Default-constructed documents already serve as seeds, since their writers supply the member
    // names a mutator needs. Fields are set only where a default would say too little.
    ConfigurationObjects::EnginePolicy policy;
    put("ConfigFuzz", "policy.json", documentText(policy));
    put("ConfigFuzz", "group.json", groupDocument());
    ConfigurationObjects::DiscoveryConfiguration discovery;
    discovery.sap.enabled = true;
    discovery.sap.interfaceName = "lo";
    put("ConfigFuzz", "discovery.json", documentText(discovery));
    ConfigurationObjects::PresenceDescriptor presence;
    put("ConfigFuzz", "presence.json", documentText(presence));
    ConfigurationObjects::TimelineQueryParameters query;
    query.maxCount = 10;
    put("ConfigFuzz", "query.json", documentText(query));
    ConfigurationObjects::Identity identity;
    put("ConfigFuzz", "identity.json", documentText(identity));

    put("EngineInputFuzz", "identity.json", documentText(identity));
    put("EngineInputFuzz", "notice.json", "{\"nics\":[{\"name\":\"lo\",\"up\":true}]}");

    ConfigurationObjects::AudioDeviceDescriptor device;
    device.name = "fuzz microphone";
    put("AudioDeviceRegisterFuzz", "device.json", documentText(device));
    put("AudioDeviceRegisterFuzz", "default.json", documentText(ConfigurationObjects::AudioDeviceDescriptor()));

    ConfigurationObjects::Bridge bridge;
    bridge.id = "bridge-1";
    bridge.name = "one";
    bridge.groups = {"{0a0b0c0d-0000-4000-8000-000000000001}", "{0a0b0c0d-0000-4000-8000-000000000002}"};
    put("BridgeCreateFuzz", "bridge.json", documentText(bridge));
    // The same bridge again with only its id changed, so the two seeds differ in nothing else.
    bridge.id = "fixed";
    put("BridgeCreateFuzz", "existing.json", documentText(bridge));

    put("GroupRulesFuzz", "rules.json", "{\"rxVolumePercs\":[{\"alias\":\"fuzzer\",\"volume\":50}]}");
    put("GroupRulesFuzz", "entry.json", "{\"nodeId\":\"{11111111-2222-4333-8444-555555555555}\",\"volume\":200}");

    ConfigurationObjects::AdvancedTxParams tx;
    tx.alias = "fuzzer";
    tx.priority = 3;
    put("GroupTransmitFuzz", "tx.json", documentText(tx));
    put("GroupTransmitFuzz", "default.json", documentText(ConfigurationObjects::AdvancedTxParams()));

    put("TimelineQueryFuzz", "query.json", documentText(query));
    // The target also sends its whole input as a "sql" member, and there this text runs as a
    // statement.
    put("TimelineQueryFuzz", "sql.txt", "SELECT event_id, group_id FROM timeline_events ORDER BY ts_started DESC;");

    put("DirectoryNameFuzz", "guid.txt", "{0a0b0c0d-0000-4000-8000-000000000001}");
    put("DirectoryNameFuzz", "odd.txt", "../a/b\\c %41 .hidden");

    // The target splits this itself: 0x20 gives an output size of 32, the text up to the NUL is
    // the header and the rest the tag. Appending the NUL as a char keeps it, where one inside the
    // literal would end the string early.
    put("TextUtilsFuzz", "header.bin", std::string("\x20") + "max-age=60, private" + '\0' + "${HOME}/x ${USER}");
    // Output size 16, a GUID as the header for the round trip through guidFromString, and a lone
    // "$" as the tag.
    put("TextUtilsFuzz", "guid.bin", std::string("\x10") + "{0A0B0C0D-0000-4000-8000-000000000001}" + '\0' + "$");

    put("TimelineEventFuzz", "audio.json", eventDocument(1, "{0a0b0c0d-0000-4000-8000-00000000e001}"));
    put("TimelineEventFuzz", "application.json", eventDocument(2, "{0a0b0c0d-0000-4000-8000-00000000e002}"));
}

void certificateSeeds()
{
    put("CertificateFuzz", "ca.pem", cert("ca.pem"));
    // Concatenated PEM blocks in one input make the reader step from a certificate to the key
    // behind it; the chain seed does the same with two certificates.
    put("CertificateFuzz", "leaf-and-key.pem", cert("leaf.pem") + cert("leaf.key"));
    put("CertificateFuzz", "chain.pem", cert("leaf.pem") + cert("ca.pem"));
    put("CertificateFuzz", "ec-and-key.pem", cert("ec.pem") + cert("ec.key"));
    put("CertificateFuzz", "bundle.p12", cert("bundle.p12"));
    put("CertificateFuzz", "bundle-nopass.p12", cert("bundle-nopass.p12"));

    // The leading words keep this from parsing as JSON, so it takes the masker's path for plain
    // text.
    put("SecretMaskerFuzz", "key.txt", "certificate loaded: " + cert("leaf.key"));
    // A document as the readers take it, and the same pasted with raw line breaks (not JSON).
    const nlohmann::json secrets = {{"certificate", cert("ec.pem")}, {"key", cert("ec.key")}, {"password", "hunter2"}};
    // dump writes the PEM line breaks as escapes, so this one parses as a document.
    put("SecretMaskerFuzz", "json.txt", secrets.dump());
    put("SecretMaskerFuzz", "pasted.txt",
        "{\"certificate\":\"" + cert("ec.pem") + "\",\"key\":\"" + cert("ec.key") + "\",\"password\":\"hunter2\"}");
    // Escaped names and labels, which the readers decode.
    std::string escapedKey = nlohmann::json(cert("ec.key")).dump();
    // Done on the dumped text, because dump would escape the backslash if it came earlier. Only
    // the first label changes, eleven characters long, and the end marker stays plain. The key
    // file must contain that label, or replace throws.
    escapedKey.replace(escapedKey.find("PRIVATE KEY"), 11, "PRIVATE\\u0020KEY");
    put("SecretMaskerFuzz", "escaped.json",
        "{\"id\":\"g\",\"cryptoPass\\u0077ord\":\"00112233445566778899aabbccddeeff\",\"certificate\":{\"ke\\u0079\":" +
            escapedKey + "}}");
    // A certificate block without any private key, a label the masker has no secret to hide
    // behind.
    put("SecretMaskerFuzz", "labels.txt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");

    // Store bodies, sealed by the target: elements with keys, without, and by reference.
    ConfigurationObjects::CertStore body;
    body.id = "{0a0b0c0d-0000-4000-8000-00000000c001}";
    ConfigurationObjects::CertStoreCertificate leaf;
    leaf.id = "leaf";
    leaf.certificatePem = cert("leaf.pem");
    leaf.privateKeyPem = cert("leaf.key");
    leaf.tags = "rts,default";
    ConfigurationObjects::CertStoreCertificate ca;
    ca.id = "ca";
    ca.certificatePem = cert("ca.pem");
    ca.tags = "root";
    ConfigurationObjects::CertStoreCertificate again;
    again.id = "again";
    // Both references spell out the id given to leaf above, so they must change together with it.
    again.certificatePem = "@certstore://leaf";
    again.privateKeyPem = "@certstore://leaf";
    body.certificates = {leaf, ca, again};
    // The first byte tells the kinds of seed apart: 2 before a body, 0 before a whole image and 1
    // before a list of damages.
    put("CertStoreFuzz", "body-three.bin", "\x02" + documentText(body));
    body.certificates = {ca};
    put("CertStoreFuzz", "body-ca.bin", "\x02" + documentText(body));
    put("CertStoreFuzz", "body-empty.bin", std::string("\x02") + "{\"certificates\":[]}");

    // A whole image as the store writes it, and a few damages of one.
    const std::string path = Utils::makeTempFile(Utils::getTempDirectory().c_str(), "corpus", ".store");
    {
        // The block ends the store's life before the file is read, so nothing it still holds can
        // be missing from the image.
        CertStore store;
        if (!store.create(path.c_str(), "00") ||
            !store.putElementsFromPem("ec", cert("ec.pem").c_str(), cert("ec.key").c_str(), "tag"))
        {
            std::cerr << "MakeFuzzCorpus: cannot write a certificate store\n";
            std::exit(1);
        }
    }
    // Built as one counted char, since a literal holding just a NUL converts to an empty string
    // and the first byte would be lost.
    put("CertStoreFuzz", "image.bin", std::string(1, '\0') + readFile(path));
    std::remove(path.c_str());
    // The explicit length of 7 keeps the zero bytes, which would otherwise end the string after
    // its first byte.
    put("CertStoreFuzz", "damage.bin", std::string("\x01\x00\x10\x01\x00\x42\x80", 7));
}

// GroupReceiveFuzz's groups, in the order its operation byte picks them.
enum ReceiveGroup
{
    // The values are compared with the operation byte modulo 7 in receiveOp, so inserting or
    // moving a name changes which group each seed reaches.
    rgAudio,
    rgEncrypted,
    rgPresence,
    rgRaw,
    rgPerPacket,
    rgNone,
    rgMixed
};

// GroupReceiveFuzz's operation byte for a group, an operation (0 a datagram, 2 a poll, 3 a clock step) and
// the receive context; `high` sets 0x80 (encrypt first, mix the poll).
uint8_t receiveOp(ReceiveGroup group, int operation, bool high = false, int context = 0)
{
    // Searches all bytes because the fields overlap: the group is the remainder by 7, the
    // operation sits in bits 4 and 5, and the context is taken from the bits above the lowest two.
    // A poll of rgAudio comes out as 98: 98 % 7 is 0, (98 >> 4) % 4 is 2 and (98 >> 2) % 3 is 0.
    for (int op = 0; op < 256; ++op)
    {
        const int kind = (op >> 4) % 4;
        // Kinds 0 and 1 both mean a datagram, so either will do for operation 0.
        if (op % 7 == group && (operation == 0 ? kind <= 1 : kind == operation) && (op >> 2) % 3 == context &&
            ((op & 0x80) != 0) == high)
        {
            return static_cast<uint8_t>(op);
        }
    }
    std::cerr << "MakeFuzzCorpus: no operation byte for group " << group << "\n";
    // Stops the run, since any other byte would silently make a seed for a different group.
    std::exit(1);
}

// An RTP datagram from the talker the target polls, with its sequence number and timestamp moved on.
Bytes fromPolledTalker(Bytes datagram, uint16_t step)
{
    // Each step moves the sequence by one and the timestamp by 160, one 20 ms packet at 8 kHz. The
    // plain datagram with step 2 goes from 100 and 16000 to 102 and 16320. The input must hold at
    // least the 12-byte header.
    RtpUtils::writeU16(&datagram[2], static_cast<uint16_t>(RtpUtils::readU16(&datagram[2]) + step));
    RtpUtils::writeU32(&datagram[4], RtpUtils::readU32(&datagram[4]) + step * 160u);
    RtpUtils::writeU32(&datagram[8], 0x7A7A7A7A);
    return datagram;
}

// Each seed is a run of operations: a byte from receiveOp, then a chunk for a datagram or a single
// byte for a poll or a clock step. The order and width of these fields must match what the target
// reads.
void groupReceiveSeeds(const Rtp& r)
{
    // Talk spurts on the clear and the encrypted audio group, each packet followed by a poll of its talker.
    auto spurt = [&r](Bytes& b, ReceiveGroup group, bool encryptFirst) {
        for (uint16_t i = 0; i < 5; ++i)
        {
            // The main and the priority contexts take RTP; the RTCP context has its own seed.
            u8(b, receiveOp(group, 0, encryptFirst, i % 2 == 0 ? 0 : 2));
            // Only the first packet brings the talker header; the others are plain audio from the
            // same source.
            chunk(b, fromPolledTalker(i == 0 ? r.talker : r.plain, i));
            u8(b, receiveOp(group, 2));
            u8(b, 40);
        }
        u8(b, receiveOp(group, 3));
        u8(b, 30); // three seconds: the talker expires
    };
    Bytes clear;
    spurt(clear, rgAudio, false);
    put("GroupReceiveFuzz", "pcmu.bin", clear);
    Bytes talker;
    u8(talker, receiveOp(rgAudio, 0));
    chunk(talker, fromPolledTalker(r.talker, 0));
    // The same source moves from the main to the priority context, this time with a blob in its
    // extension.
    u8(talker, receiveOp(rgAudio, 0, false, 2));
    chunk(talker, fromPolledTalker(r.blobRtp, 1));
    put("GroupReceiveFuzz", "talker.bin", talker);
    Bytes encrypted;
    spurt(encrypted, rgEncrypted, true);
    u8(encrypted, receiveOp(rgEncrypted, 0)); // not encrypted: the decryption refuses it
    chunk(encrypted, r.plain);
    put("GroupReceiveFuzz", "encrypted.bin", encrypted);

    Bytes presence;
    // The presence group gets the blob bare and inside RTP; the raw group then gets the bare one.
    u8(presence, receiveOp(rgPresence, 0));
    chunk(presence, r.blob);
    u8(presence, receiveOp(rgPresence, 0));
    chunk(presence, r.blobRtp);
    u8(presence, receiveOp(rgRaw, 0));
    chunk(presence, r.blob);
    put("GroupReceiveFuzz", "blob.bin", presence);

    // A receiver report and the talker's name on the RTCP context of the clear and the encrypted audio group.
    Bytes rtcp = {0x80, 201, 0, 1, 0x7A, 0x7A, 0x7A, 0x7A, 0x81, 202, 0, 4, 0x7A, 0x7A, 0x7A, 0x7A, 1, 6};
    // An RTCP length counts words minus one, so the 4 in the second packet means 20 bytes: 4 of
    // header, 4 of source, 2 of item type and length, 6 of name and these 4 zeros. Another name
    // length would need both counts and the padding changed.
    rtcp = rtcp + bytesOf("fuzzer") + Bytes{0, 0, 0, 0};
    Bytes names;
    for (const ReceiveGroup group : {rgAudio, rgEncrypted})
    {
        // The high bit is set for the encrypted group only, so its report is encrypted before it
        // is received.
        u8(names, receiveOp(group, 0, group == rgEncrypted, 1));
        chunk(names, rtcp);
    }
    put("GroupReceiveFuzz", "rtcp.bin", names);

    // The three bridged groups hear a talker each, then the mix runs.
    Bytes bridged;
    for (const ReceiveGroup group : {rgPerPacket, rgNone, rgMixed})
    {
        for (uint16_t i = 0; i < 3; ++i)
        {
            u8(bridged, receiveOp(group, 0));
            chunk(bridged, fromPolledTalker(r.plain, i));
        }
    }
    u8(bridged, receiveOp(rgMixed, 3));
    u8(bridged, 0x80 | 6);
    put("GroupReceiveFuzz", "bridged.bin", bridged);

    // Datagrams larger than a link's MTU, up to the largest UDP carries.
    Bytes large;
    Bytes big = fromPolledTalker(r.plain, 0);
    // Growing the datagram keeps its header and pads the payload with the same 0x7F.
    big.resize(4000, 0x7F);
    u8(large, receiveOp(rgAudio, 0));
    chunk(large, big);
    u8(large, receiveOp(rgAudio, 2));
    u8(large, 200);
    // 65507 is what an IPv4 datagram leaves for UDP data: 65535 less 20 bytes of IP header and 8
    // of UDP header.
    big.resize(65507, 0x7F);
    u8(large, receiveOp(rgAudio, 0));
    chunk(large, big);
    put("GroupReceiveFuzz", "large.bin", large);
}

void mediaSeeds()
{
    const Rtp r = rtpDatagrams();
    put("RtpReaderFuzz", "pcmu.rtp", r.plain);
    put("RtpReaderFuzz", "talker.rtp", r.talker);
    put("RtpReaderFuzz", "blob.rtp", r.blobRtp);
    put("RtpReaderFuzz", "presence.blob", r.blob);

    // Processor: the profile's nine bytes, then raw datagrams (op 0x41), polls (op 2) and checks (op 3).
    Bytes p = {20, 40, 2, 10, 10, 50, 10, 10, 2};
    // The first datagram comes back after the talker's, so sequence 100 arrives again behind 101.
    for (const Bytes* d : {&r.plain, &r.talker, &r.plain})
    {
        u8(p, 0x41);
        u8(p, 20);
        chunk(p, *d);
        u8(p, 2);
        u16(p, 320);
    }
    u8(p, 3);
    u16(p, 1000);
    u16(p, 2000);
    u8(p, 5);
    put("InboundRtpProcessorFuzz", "raw-packets.bin", p);

    Bytes built = {20, 40, 2, 10, 10, 50, 10, 10, 2};
    // Here the target puts the packets together from fields: sequence numbers 1 to 5, with a value
    // that grows by 160 each time, from 160 to 800.
    for (uint16_t seq = 1; seq < 6; ++seq)
    {
        u8(built, 0x00);
        u8(built, 20);
        u16(built, seq);
        u16(built, 0);
        u16(built, static_cast<uint16_t>(seq * 160));
        u8(built, 0x06); // talker header, PCM pattern
        u8(built, 80);
        for (int i = 0; i < 22; ++i)
        {
            // The offset by seq gives each packet different bytes.
            u8(built, static_cast<uint8_t>(i + seq));
        }
    }
    put("InboundRtpProcessorFuzz", "built-packets.bin", built);

    groupReceiveSeeds(r);

    Bytes intake;
    u8(intake, 0x00);
    chunk(intake, r.talker);
    u8(intake, 0x00);
    chunk(intake, r.blob);
    u8(intake, 0x01);
    chunk(intake, r.plain);
    u8(intake, 0);
    u8(intake, 0x02);
    chunk(intake, r.blobRtp);
    u8(intake, 1);
    u16(intake, 300);
    put("DatagramIntakeFuzz", "mixed.bin", intake);
    Bytes big;
    u8(big, 0x80);
    // Larger than an Ethernet frame carries, and followed by a small datagram, so the intake must
    // still cope after the big one.
    chunk(big, Bytes(9000, 0x33));
    u8(big, 0x01);
    chunk(big, Bytes(100, 0x44));
    u8(big, 2);
    u8(big, 7);
    put("DatagramIntakeFuzz", "oversized.bin", big);

    // The 12-byte RTP header is cut off, leaving the 160 coded bytes behind three bytes of
    // parameters.
    put("CodecDecodeFuzz", "pcmu.bin", Bytes{0x00, 0x40, 0x01} + Bytes(r.plain.begin() + 12, r.plain.end()));
    put("CodecDecodeFuzz", "convert.bin", Bytes{0x0A, 0x80, 0x02} + Bytes(64, 0x21));
    put("BitCodecFuzz", "codec2.bin", Bytes{0x00, 0x40, 0x01} + Bytes(16, 0x5A));
    put("BitCodecFuzz", "melpe.bin", Bytes{0x81, 0x80, 0x02} + Bytes(27, 0xA5));

    put("ClipLoadFuzz", "mono8k.wav", waveFile(1, 8000, 400, nullptr));
    put("ClipLoadFuzz", "stereo16k.wav", waveFile(2, 16000, 640, "{\"a\":1}"));
    // No RIFF header at all, so the loader cannot take it for a WAVE file.
    put("ClipLoadFuzz", "raw.pcm", Bytes(600, 0x10));
    put("RiffFuzz", "plain.wav", waveFile(1, 16000, 320, nullptr));
    put("RiffFuzz", "event.wav",
        waveFile(1, 16000, 160, eventDocument(1, "{0a0b0c0d-0000-4000-8000-00000000e003}").c_str()));
}

// The same captured messages serve two targets: one at a time in host order, and joined into a
// single stream as they would cross the network.
void relaySeeds()
{
    const std::vector<Bytes> messages = relayMessages();
    Bytes stream = {0x05};
    for (size_t i = 0; i < messages.size(); ++i)
    {
        put("InboundMessageFuzz", "message" + std::to_string(i) + ".bin", messages[i]);
        const Bytes wire = onTheWire(messages[i]);
        // Messages follow one another without a separator, so the reader has to find each boundary
        // from the payload length in the header.
        stream.insert(stream.end(), wire.begin(), wire.end());
    }
    put("LeafFramingFuzz", "stream.bin", stream);
    // The length argument keeps the two zero bytes, which a bare literal would drop.
    put("LeafStreamsFuzz", "hello.bin", std::string("\x00\x00", 2) + "{\"result\":0,\"clientToken\":\"abc\"}");
    put("LeafStreamsFuzz", "streaming.bin",
        std::string("\x03\x02", 2) +
            "{\"result\":0,\"cryptoType\":1,\"sessionId\":\"{11111111-2222-4333-8444-555555555555}\"}");
    // Channel 0 is the clear one and mode 0 passes the bytes as they are, so 48 bytes leave 37 of
    // payload behind the 11-byte header.
    put("SharedKeyUdpStreamerFuzz", "clear.bin", Bytes{0x00, 0x00} + Bytes(48, 0x11));
    // Channel 1 is AES and mode 1 builds a genuine datagram from the 0x22 bytes: counter 0x2222,
    // 58 bytes of payload and, as the second byte is even, the foreign session.
    put("SharedKeyUdpStreamerFuzz", "aes.bin", Bytes{0x01, 0x01} + Bytes(64, 0x22));

    put("HttpResponseFuzz", "ok.txt",
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    put("HttpResponseFuzz", "chunked.txt", "HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\n");
    put("HttpResponseFuzz", "url.txt", "https://user:pw@127.0.0.1:8443/config?x=1#f");
}

void discoverySeeds()
{
    const Bytes area = sourceArea("127.0.0.1", 1900);
    const std::string ssdp = notify("svc1", 3, "https://127.0.0.1:8443/config");
    // The area's own length, 16, goes first so the target can tell where the address ends and the
    // text begins.
    Bytes d = {static_cast<uint8_t>(area.size())};
    d.insert(d.end(), area.begin(), area.end());
    d.insert(d.end(), ssdp.begin(), ssdp.end());
    put("DiscoveryFuzz", "notify.bin", d);
    put("DiscoveryFuzz", "wayfarer.json", wayfarerConfiguration());
    put("DiscoveryFuzz", "group.json", groupDocument());

    const std::string sap = sapAdvert("{key}", 3);
    put("DiscoveryAdvertsFuzz", "sap.bin", std::string(1, '\0') + sap);
    const Bytes cistechArea = sourceArea("127.0.0.1", 5353);
    Bytes c = {static_cast<uint8_t>(cistechArea.size())};
    c.insert(c.end(), cistechArea.begin(), cistechArea.end());
    const Bytes announcement = cistechAnnouncement("alpha", "239.3.3.3", "6000");
    c.insert(c.end(), announcement.begin(), announcement.end());
    put("DiscoveryAdvertsFuzz", "cistech.bin", c);
    // A NUL separates the two documents; it cannot occur unescaped inside either one.
    put("DiscoveryAdvertsFuzz", "radio.json", radioConfiguration() + '\0' + gatewayConfiguration());

    // The manager: settings, then operations as the target reads them.
    Bytes m = {0x3F};
    u8(m, 0); // an SSDP datagram from 127.0.0.1
    u8(m, 1);
    chunk(m, notify("svc1", 2, "http://127.0.0.1:8080/c"));
    u8(m, 6); // its fetch completes
    u8(m, 1);
    chunk(m, wayfarerConfiguration());
    u8(m, 2); // a SAP advert
    chunk(m, sapAdvert("fuzzkey", 4));
    u8(m, 4); // a Cistech announcement
    u8(m, 1);
    chunk(m, cistechAnnouncement("bravo", "239.3.3.4", "6002"));
    u8(m, 8); // a radio's two fetches
    u8(m, 1);
    chunk(m, radioConfiguration());
    u8(m, 8 + 0x40);
    u8(m, 1);
    chunk(m, gatewayConfiguration());
    u8(m, 9 + 0x80); // a minute passes
    u16(m, 60);
    put("DiscoveryManagerFuzz", "each-source.bin", m);

    // Where the seed above carries whole messages, this one gives counts from which the target
    // makes its entries, so a few bytes stand for hundreds.
    Bytes caps = {0x1B};
    u8(caps, 1 + 0x80); // 300 services
    u8(caps, 150);
    u8(caps, 0);
    u8(caps, 1);
    u16(caps, 600);
    u8(caps, 3 + 0x80); // 1121 SAP groups
    u8(caps, 140);
    u16(caps, 0);
    u8(caps, 1);
    u8(caps, 1);
    u16(caps, 5000);
    u8(caps, 0);
    u8(caps, 5 + 0x80); // 300 channels
    u8(caps, 150);
    u8(caps, 0);
    u16(caps, 6000);
    u8(caps, 1);
    u8(caps, 7 + 0x80); // a configuration with 300 groups
    u8(caps, 2);
    u8(caps, 150);
    u8(caps, 0);
    u8(caps, 10); // an advertised group
    u8(caps, 1);
    u8(caps, 1);
    u8(caps, 1);
    u16(caps, 5000);
    u16(caps, 5000);
    u8(caps, 9); // time passes
    u16(caps, 40000);
    put("DiscoveryManagerFuzz", "caps.bin", caps);
}

void timelineSeeds()
{
    const std::string dir = "{0a0b0c0d-0000-4000-8000-000000000001}";
    // Bit 0 of the settings byte switches signing and verification off, so the unsigned events
    // below are not refused for lack of a signature.
    Bytes t = {0x01};
    u8(t, 0); // the group's directory, an event document
    u8(t, 0);
    chunk(t, eventDocument(1, "{0a0b0c0d-0000-4000-8000-00000000e010}"));
    u8(t, 0); // a recording with its document
    u8(t, 2);
    chunk(t, waveFile(1, 16000, 160, eventDocument(1, "{0a0b0c0d-0000-4000-8000-00000000e011}").c_str()));
    u8(t, 0); // a temporary file
    u8(t, 3);
    chunk(t, "partial");
    u8(t, 1); // another group, the same event again
    u8(t, 1);
    // The first event's id comes in a second file. Both count as event files, but event_id is the
    // table's primary key, so they cannot both have a row.
    chunk(t, eventDocument(1, "{0a0b0c0d-0000-4000-8000-00000000e010}"));
    put("TimelineRebuildFuzz", "events.bin", t);
    // Verification stays on here, unlike in the seed above.
    Bytes odd = {0x00};
    u8(odd, 3);
    chunk(odd, "odd name");
    // Picks the free-form name, which is then read from the input. It ends in .json, so the target
    // counts it as an event file although the id inside is a number.
    u8(odd, 5);
    chunk(odd, "x.wav.json");
    chunk(odd, "{\"id\":1}");
    put("TimelineRebuildFuzz", "odd.bin", odd);
}

void utilitySeeds()
{
    put("UtilityCallsFuzz", "decrypt.bin", Bytes{0x00} + Bytes(48, 0x42));
    // Selector 1 splits at the first line break: the JSON is the signature document and "bytes" is
    // what it claims to sign.
    put("UtilityCallsFuzz", "verify.bin",
        std::string("\x01") + "{\"certificatePem\":\"x\",\"signature\":\"AA==\"}\nbytes");
    put("UtilityCallsFuzz", "descriptor.bin", std::string("\x02") + cert("ca.pem"));
    put("UtilityCallsFuzz", "device.bin", std::string("\x03") + "{\"name\":\"fuzznet\",\"manufacturer\":\"x\"}");
    // A well-formed WAVE file with no event document, for which the target requires a descriptor
    // that does not say verified.
    put("UtilityCallsFuzz", "file.bin", Bytes{0x04} + waveFile(1, 8000, 80, nullptr));
}

} // namespace

int main(int argc, char** argv)
{
    // A wrong call returns 2; a file that cannot be read or written ends the run with 1 from the
    // helpers.
    if (argc != 3)
    {
        std::cerr << "usage: MakeFuzzCorpus <corpus directory> <certificate directory>\n";
        return 2;
    }
    g_out = argv[1];
    g_certs = argv[2];
    // None of these reads what another wrote, so their order is free, but both globals must be set
    // first.
    configurationDocuments();
    certificateSeeds();
    mediaSeeds();
    relaySeeds();
    discoverySeeds();
    timelineSeeds();
    utilitySeeds();
    return 0;
}
