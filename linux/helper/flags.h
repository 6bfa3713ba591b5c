// Command flags: "-name" or "--name", value after "=" or as the next argument, a boolean flag
// alone means true; parsing stops at the first argument that is not a flag (or after "--").
#pragma once

#include "error.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace tarnvale::helper {

class FlagSet {
public:
    explicit FlagSet(std::string command) : command_(std::move(command)) {}

    void addText(const std::string &name, std::string help);
    void addBool(const std::string &name, std::string help);

    // On failure (undefined flag, missing value, bad boolean, help request) the message and the
    // usage listing go to `err` and the message is returned.
    Status parse(const std::vector<std::string> &args, std::ostream &err);

    [[nodiscard]] std::string text(const std::string &name) const;
    [[nodiscard]] bool boolean(const std::string &name) const;
    [[nodiscard]] const std::vector<std::string> &rest() const { return rest_; }
    void printUsage(std::ostream &err) const;

private:
    struct Flag {
        bool isBool = false;
        std::string help;
        std::string value;
        bool set = false;
    };
    Status fail(std::string message, std::ostream &err) const;

    std::string command_;
    std::map<std::string, Flag> flags_; // sorted, for the usage listing
    std::vector<std::string> rest_;
};

} // namespace tarnvale::helper
