/*
 * Writes a message as one time-stamped line and flushes it, so the line is out before the helper
 * goes on.
 */
#include "log.h"

#include <ctime>

namespace tarnvale::helper {

void Logger::log(std::string_view message)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    out_ << stamp << " tarnvale-helper: " << message << '\n';
    out_.flush();
}

} // namespace tarnvale::helper
