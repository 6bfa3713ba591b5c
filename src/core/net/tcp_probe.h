#pragma once

#include "core/async/clock.h"

#include <QString>

#include <memory>
#include <optional>

namespace tarnvale {

// Opens a TCP connection and closes it at once; the set-up time in microseconds, or none when
// it failed or took longer than `limit` (on the clock). Nothing is sent.
QCoro::Task<std::optional<qint64>> probeTcp(std::shared_ptr<Clock> clock, QString host, int port, Millis limit);

} // namespace tarnvale
