// Where the lower layers reach up into the operations: every hook of the
// record buffer, the header writer, member selection and the failure
// reporters is installed here, and nowhere else.
#pragma once

// Installs every hook. Each hooked routine decides for itself whether the
// run needs it (--verify, -M, --progress, --transform, an incremental
// creation, an extraction), so the wiring is the same for every command
// line. Called by main before the command line is parsed, and by tests
// that run the operations.
void install_hooks();
