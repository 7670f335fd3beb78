// The archiver's entry: start-up, one operation, and the ending that turns
// the accumulated status into the exit status.
#include <errno.h>
#include <signal.h>
#include <unistd.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "archiver/base/failures.h"
#include "archiver/base/settings.h"
#include "archiver/base/settings_writable.h"
#include "archiver/format/buffer.h"
#include "archiver/format/checkpoint.h"
#include "archiver/format/multivol.h"
#include "archiver/ops/names.h"
#include "archiver/ops/operations.h"
#include "archiver/ops/options.h"
#include "archiver/ops/progress.h"
#include "archiver/ops/wiring.h"
#include "support/error.h"
#include "support/quote.h"
#include "support/version.h"

namespace {

void take_start_time()
{
    if (clock_gettime(CLOCK_REALTIME, &writable_settings.start_time) != 0) {
        writable_settings.start_time.tv_sec = time(nullptr);
        writable_settings.start_time.tv_nsec = 0;
    }
}

void run_operation()
{
    switch (run_settings.operation) {
    case op_none:
        error(0, 0, "%s", _("You must specify one of the `-Acdtrux' options"));
        show_usage(2);
    case op_append:
    case op_catenate:
    case op_update: run_append_update(); break;
    case op_create:
        run_create();
        names_close_list();
        if (run_settings.totals)
            report_totals();
        break;
    case op_delete: run_delete(); break;
    case op_compare:
        compare_setup();
        for_each_member(compare_member);
        break;
    case op_extract:
        extraction_setup();
        for_each_member(extract_member);
        extraction_finish();
        break;
    case op_list: for_each_member(list_member); break;
    }
}

// Listings and verbose lines went to standard output: they must have
// arrived, or the run failed.
void check_standard_output()
{
    if (archive_buffer.listing_stream != stdout)
        return;
    bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    // Closing the descriptor (not the stream, which later messages still
    // flush) reports what a delayed write on close found.
    if (close(STDOUT_FILENO) != 0 && errno != EBADF)
        failed = true;
    if (failed) {
        end_if_reader_gone(STDOUT_FILENO);
        error(0, 0, "%s", _("Error in writing to standard output"));
        exit_unrecoverable();
    }
}

}  // namespace

int main(int argc, char **argv)
{
    take_start_time();
    diag_program_name = argv[0];
    // Loaded by the first message, or by whatever depends on the locale
    // (quoting a name that is not plain ASCII, matching a pattern): a
    // listing of plain names needs none of it.
    set_up_locale_when_needed(TEXT_DOMAIN_ARCHIVER);

    writable_settings.name_terminator = '\n';
    run_failures.exit_status = 0;
    set_default_quote_style(nullptr, QS_ESCAPE);

    writable_settings.archive_names.reserve(10);
    signal(SIGCHLD, SIG_DFL);
    names_init();
    install_hooks();

    parse_command_line(argc, argv);
    names_open_list();
    progress_start();
    if (run_settings.volno_file)
        volume_number_load();
    // A compressed archive refuses volume changes when it is opened, with
    // its own message.
    if (!run_settings.compress_program && run_settings.multi_volume)
        multivol_setup();

    run_operation();
    progress_finish();
    checkpoint_finish();

    if (run_settings.volno_file)
        volume_number_save();
    writable_settings.archive_names.clear();
    names_release();
    check_standard_output();
    if (run_failures.exit_status == 2)
        error(0, 0, "%s", _("Error exit delayed from previous errors"));
    std::exit(run_failures.exit_status);
}
