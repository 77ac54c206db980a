#pragma once

#include "engine/Engine.h"
#include "media/Group.h"
#include "runtime/TaskExecutor.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

// Creates and joins the group the document describes, waiting up to 5 s until it can send and receive: the
// group, or null (said on stderr) when it does not get there.
inline Group* createAndJoinGroup(Engine& engine, const nlohmann::json& document)
{
    const std::string id = document.value("id", std::string());
    engine.createGroup(document.dump().c_str());
    engine.joinGroup(id.c_str());
    Group* joined = nullptr;
    for (int i = 0; i < 500 && joined == nullptr; ++i)
    {
        engine.getTaskExecutor()->submitAndWait("bench", [&] {
            Group* candidate = engine.getGroup(id);
            if (candidate != nullptr && candidate->isJoined() && candidate->isConnected())
            {
                joined = candidate;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (joined == nullptr)
    {
        std::fprintf(stderr, "group %s did not join\n", id.c_str());
    }
    return joined;
}
