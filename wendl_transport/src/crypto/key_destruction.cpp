/*
 * Holds a process-wide count of key destructions to refuse; the test hook sets it and each refusal
 * uses up one, until zero lets destructions through again.
 */
#include "crypto/crypto.h"
#include "crypto/key_destruction_p.h"

namespace wendl::crypto {

namespace {

int failingDestructions = 0;

} // namespace

void failKeyDestructionsForTesting(int count)
{
    failingDestructions = count < 0 ? 0 : count;
}

namespace detail {

bool keyDestructionRefused()
{
    if (failingDestructions == 0) {
        return false;
    }
    --failingDestructions;
    return true;
}

} // namespace detail

} // namespace wendl::crypto
