#pragma once

#include "engine/Engine.h"
#include "support/TestCertificates.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

// A policy the engine accepts without a network: the test leaf certificate and its key, the
// data directory given, timelines and the watchdog off, and a housekeeping period long enough that the
// real timer never fires during a test. Callers patch the parts they test.
inline nlohmann::json testEnginePolicy(const std::string& dataDirectory)
{
    return nlohmann::json{
        {"dataDirectory", dataDirectory},
        {"networking", {{"defaultNic", "lo"}}},
        {"security",
         {{"certificate",
           {{"certificate", TestCertificates::pki().leaf.certificatePem},
            {"key", TestCertificates::pki().leaf.keyPem}}}}},
        {"timelines", {{"enabled", false}}},
        {"database", {{"type", 0}}},
        {"internals", {{"housekeeperIntervalMs", 3600000}, {"watchdog", {{"enabled", false}}}}},
    };
}

// Runs the function on "engineMainQ" and waits for it: engine state is read there.
template <typename F> void onEngineQueue(Engine& engine, F&& function)
{
    ASSERT_TRUE(engine.getTaskExecutor()->submitAndWait("test", std::forward<F>(function)));
}

inline void drainEngine(Engine& engine)
{
    onEngineQueue(engine, [] {});
}
