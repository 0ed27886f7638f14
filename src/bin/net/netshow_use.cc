// The usage text of netshow, kept beside its option string.
#include "netshow_use.h"

#include <cstdio>

void netshow_print_usage(void) { std::fputs("usage: netshow [-o file] wieghtfile\n", stderr); }
