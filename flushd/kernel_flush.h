// The kernel's call that writes back some dirty buffers, where it exists.
#pragma once

// Asks the kernel to flush some dirty buffers (function 1, argument 0).
// Returns 0 when the kernel did so, -1 with errno set when it refused.
// On a platform whose kernel has no such call it always returns -1 with
// errno ENOSYS: such a kernel writes its buffers back by itself.
int kernel_flush_some_buffers();
