// The usage text of netshow, in a module of its own; the option string is in netshow.cc.
#include "netshow_use.h"

#include <cstdio>

void netshow_print_usage(void) { std::fputs("usage: netshow [-o file] wieghtfile\n", stderr); }
