// Defines one global integer, which starts out as zero.
int vx_kernel_placeholder;
