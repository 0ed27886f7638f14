// A small whole-process driver over shortpack's stream routines, for comparing whole runs with
// flac's: shortpack_file -c|-d input output compresses raw little-endian 16-bit samples to a
// shortpack stream, or back. Buffered like the flac tool's own file I/O.
#include <cstdio>
#include <cstring>

#include "errorstr.h"
#include "sampzip.h"

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "-c") != 0 && std::strcmp(argv[1], "-d") != 0)) {
    std::fputs("usage: shortpack_file -c|-d input output\n", stderr);
    return 1;
  }
  FILE* in = std::fopen(argv[2], "rb");
  if (in == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  static char in_buffer[1 << 16], out_buffer[1 << 16];
  std::setvbuf(in, in_buffer, _IOFBF, sizeof in_buffer);
  std::setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);
  const int result = argv[1][1] == 'c' ? WriteShortpackReadingFromFile(in, out, 1)
                                       : ReadShortpackWritingToFile(in, out, 1);
  if (result != 1 || std::fclose(out) != 0) {
    std::fprintf(stderr, "shortpack_file: %s\n", ErrorString ? ErrorString : "write failed");
    return 1;
  }
  std::fclose(in);
  return 0;
}
