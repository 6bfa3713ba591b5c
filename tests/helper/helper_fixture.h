// A helper context around a recording executor, a temporary state file, a fake forwarding
// switch and a fixed clock.
#pragma once

#include "context.h"
#include "helper.h"
#include "recording_executor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace tarnvale::helper::testing {

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &text);

// Outputs of a machine where the node "TarnvaleNode" serves 100.64.0.9/32 through eth0
// with breakout, as ip and nft really print them.
void scriptHealthyMachine(RecordingExecutor &exec);

// Scripts what `ip -d -j link show dev <name>` prints for a link of `kind` ("wireguard",
// "tun", "veth", "" for a device without a kind, "absent" for none); `wgListed` adds the
// name to `wg show interfaces`, as a userspace implementation's socket does.
void scriptLink(RecordingExecutor &exec, const std::string &name, const std::string &kind, bool wgListed = false);

class HelperFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the helper with `args` (after the program name), collecting output.
    int run(const std::vector<std::string> &args);

    void setForward(const std::string &value) { writeFile(forwardPath, value + "\n"); }
    [[nodiscard]] std::string forward() const { return readFile(forwardPath); }
    [[nodiscard]] bool stateExists() const { return std::filesystem::exists(statePath); }
    [[nodiscard]] std::string stateText() const { return readFile(statePath); }
    void saveState(const ExitNodeState &s) { ASSERT_FALSE(store->save(s).has_value()); }
    [[nodiscard]] ExitNodeState loadState() const { return store->load(*logger); }

    std::string dir;
    std::string statePath;
    std::string forwardPath;
    RecordingExecutor exec;
    std::ostringstream out;
    std::ostringstream err;
    std::unique_ptr<Logger> logger;
    std::unique_ptr<CommandRunner> runner;
    std::unique_ptr<StateStore> store;
    std::unique_ptr<Context> ctx;
    std::chrono::system_clock::time_point fixedNow;
};

} // namespace tarnvale::helper::testing
