#include "archiver/base/stdin_claim.h"

namespace {

struct stdin_claim_state {
    char claimed_by = 0;  // 'f', 'T' or 'w'; 0 while nobody reads standard input
};

stdin_claim_state claim;

}  // namespace

char stdin_claimant()
{
    return claim.claimed_by;
}

char claim_stdin(char option_letter)
{
    if (claim.claimed_by)
        return claim.claimed_by;
    claim.claimed_by = option_letter;
    return 0;
}

void stdin_claim_reset()
{
    claim = stdin_claim_state{};
}
