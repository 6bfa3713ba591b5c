/*
 * Stores whether any schedule is enabled, then registers or cancels the task on every call, even
 * when nothing changed.
 */
#include "features/filesync/services/sync_background_service.h"

namespace tarnvale {

void SyncBackgroundService::setEnabledScheduleCount(int count) const {
    m_state.setHasEnabledSchedules(count > 0);
    if (count > 0) {
        m_scheduler->registerPeriodicTask(taskName);
    } else {
        m_scheduler->cancelTask(taskName);
    }
}

} // namespace tarnvale
