#pragma once

namespace wendloper {

// What the baby monitor raises, in this order (the order numbers the notifications).
enum class BabyMonitorAlarm { noise, linkLost, lowBattery, criticalBattery };

} // namespace wendloper
