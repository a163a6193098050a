/*
 * Completes without suspending, so an awaiting caller simply carries on.
 */
#include "platform/app_cryptography.h"

namespace wendloper {

QCoro::Task<> configureAppCryptography()
{
    co_return;
}

} // namespace wendloper
