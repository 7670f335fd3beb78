/*
 * Asks the user to confirm an action and reads the reply from a stream chosen once, at the first
 * question, then kept for later ones.
 */
#include "archiver/format/prompt.h"

#include "archiver/base/failures.h"
#include "archiver/base/stdin_claim.h"
#include "archiver/format/buffer.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

namespace {

struct prompt_state {
    FILE *replies = nullptr;  // chosen at the first question
    bool at_end = false;      // -w met the end of the replies
};

prompt_state prompts;

}  // namespace

FILE *prompt_reply_stream(bool archive_on_stdin)
{
    if (prompts.replies != nullptr)
        return prompts.replies;
    const buffer_state &b = archive_buffer;
    // Standard input is left alone when the archive or another claimant uses it, as reading
    // replies there would take their data.
    if (archive_on_stdin || (b.is_open && b.archive_handle == 0) || stdin_claimant()) {
        prompts.replies = std::fopen("/dev/tty", "r");
        if (prompts.replies == nullptr)
            open_fatal("/dev/tty");
    } else {
        claim_stdin('w');
        prompts.replies = stdin;
    }
    return prompts.replies;
}

bool confirm_action(const char *action, const char *name)
{
    // Once the replies have ended, further questions are answered no without being shown.
    if (prompts.at_end)
        return false;
    FILE *replies = prompt_reply_stream(false);

    FILE *listing = archive_buffer.listing_stream;
    clear_progress_line();
    std::fprintf(listing, "%s %s?", _(action), quote_locale(name));
    std::fflush(listing);

    int first = std::getc(replies);
    // Only the first character decides, but the whole line is consumed so that the "es" of "yes"
    // cannot answer the next question. An empty line means no.
    int c = first;
    while (c != EOF && c != '\n')
        c = std::getc(replies);
    if (c == EOF) {
        prompts.at_end = true;
        std::fputc('\n', listing);
        std::fflush(listing);
    }
    // A reply cut off by the end of input still counts as given.
    return first == 'y' || first == 'Y';
}
