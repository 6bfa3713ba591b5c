// Log lines on standard error: "YYYY/MM/DD HH:MM:SS tarnvale-helper: message", local time.
#pragma once

#include <ostream>
#include <string_view>

namespace tarnvale::helper {

class Logger {
public:
    explicit Logger(std::ostream &out) : out_(out) {}
    void log(std::string_view message);
    [[nodiscard]] std::ostream &stream() { return out_; }

private:
    std::ostream &out_;
};

} // namespace tarnvale::helper
