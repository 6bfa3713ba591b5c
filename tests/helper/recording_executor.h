// A program executor that runs nothing: it records each call and answers from a script.
#pragma once

#include "command_runner.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarnvale::helper::testing {

class RecordingExecutor : public ProgramExecutor {
public:
    struct Reply {
        std::string output;
        int exitCode = 0;
    };
    struct Call {
        std::string line; // name and arguments joined by blanks
        std::string input;
        bool hasInput = false;
    };

    // Answers keyed by the whole command line; unlisted commands succeed with no output.
    std::map<std::string, Reply> replies;
    std::vector<Call> calls;
    // Runs after a call is recorded, before its reply is built (e.g. to act like sysctl).
    std::function<void(const std::string &line)> onRun;

    ProgramResult execute(const std::string &name, const std::vector<std::string> &args,
                          const std::string *input) override
    {
        std::string line = name;
        for (const auto &a : args) line += " " + a;
        calls.push_back({line, input != nullptr ? *input : std::string{}, input != nullptr});
        if (onRun) onRun(line);
        auto it = replies.find(line);
        if (it == replies.end()) return {"", std::nullopt};
        if (it->second.exitCode == 0) return {it->second.output, std::nullopt};
        return {it->second.output, Error::programExit(it->second.exitCode)};
    }

    [[nodiscard]] std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const auto &c : calls) out.push_back(c.line);
        return out;
    }

    [[nodiscard]] bool ran(const std::string &line) const
    {
        for (const auto &c : calls)
            if (c.line == line) return true;
        return false;
    }

    // Calls whose line starts with `prefix`.
    [[nodiscard]] std::vector<std::string> linesStartingWith(const std::string &prefix) const
    {
        std::vector<std::string> out;
        for (const auto &c : calls)
            if (c.line.rfind(prefix, 0) == 0) out.push_back(c.line);
        return out;
    }
};

} // namespace tarnvale::helper::testing
