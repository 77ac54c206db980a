#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Turns a pass phrase (with the engine's certificate and key) into a complete mission document: a presence
// group "Mission Control" and N audio groups, every id, password, address and port drawn from a deterministic
// byte pool, so every device given the same inputs makes the same mission. One generator per call, used by one
// thread; generators share nothing.
class MissionGenerator
{
public:
    static constexpr size_t kPoolSize = 16384;
    static constexpr uint16_t kPortWindowLow = 6999;
    static constexpr uint16_t kPortWindowHigh = 59999;
    static constexpr uint16_t kRestartPort = 13333;
    static constexpr uint16_t kRelayPort = 7443;
    // Bytes drawn before the audio groups (port, mission id, Mission Control's id, password and address)
    // and per audio group (id, password, address).
    static constexpr size_t kFixedDrawBytes = 2 + 16 + 16 + 32 + 3;
    static constexpr size_t kGroupDrawBytes = 16 + 32 + 3;
    // The most audio groups whose draws fit the pool without reusing its bytes.
    static constexpr int kMaxGroupCount = static_cast<int>((kPoolSize - kFixedDrawBytes) / kGroupDrawBytes);
    // Attempts (each with a fresh pool) before a mission whose values keep clashing is given up.
    static constexpr uint64_t kMaxAttempts = 64;

    MissionGenerator() = default;
    virtual ~MissionGenerator();

    MissionGenerator(const MissionGenerator&) = delete;
    MissionGenerator& operator=(const MissionGenerator&) = delete;

    // The mission as JSON text (indent 3), or the empty text when the pool cannot be made, the group count is
    // above kMaxGroupCount, or the draws cannot be completed. A group count of 0 or less gives Mission Control
    // alone; a null or empty relay host leaves out "junctions"; a null or empty name gives the default name.
    std::string generateMission(const char* passphrase, int groupCount, const char* junctionHost,
                                const char* missionName, const char* certificatePem, const char* privateKeyPem);

    // The basic draw: false when no acceptable value is left before the pool's end.
    bool generateRandomBytes(uint8_t* destination, size_t count);
    // Each returns the empty text (or false) when its draw fails.
    std::string generateGuid();
    std::string generatePassword();
    bool generatePort(uint16_t& port);
    bool generateNetworking(bool oddPort, nlohmann::json& group);
    void generateJwList(const char* junctionHost, nlohmann::json& group) const;

    void clearData();
    // True when the first min(length, earlier length) bytes equal an earlier handed-out value.
    bool hasContentBeenAllocatedBefore(const uint8_t* buffer, size_t length) const;

    // For tests: start a run on a pool of the caller's (copied), cursor 0 and no handed-out values.
    void usePool(const uint8_t* bytes, size_t size);
    size_t getCursor() const
    {
        return m_cursor;
    }
    uint16_t getCurrentPort() const
    {
        return m_currentPort;
    }
    void setCurrentPort(uint16_t port)
    {
        m_currentPort = port;
    }

private:
    std::string generate(const char* passphrase, int groupCount, const char* junctionHost, const char* missionName,
                         const char* certificatePem, const char* privateKeyPem);
    // One attempt: empty when a draw failed; clash tells whether the clash check refused the result.
    nlohmann::json buildAttempt(const std::string& missionName, const char* junctionHost, int groupCount, bool& clash);
    bool clashes(const nlohmann::json& missionId, const nlohmann::json& groups) const;

    std::unique_ptr<uint8_t[]> m_pool;
    size_t m_poolSize = 0;
    size_t m_cursor = 0;
    std::vector<std::vector<uint8_t>> m_handedOut;
    uint16_t m_currentPort = 0;
};
