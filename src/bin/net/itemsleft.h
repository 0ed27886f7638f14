// How much of a weight file is left to read, for the weight-file reader and netconv: both
// refuse a seekable file too short for the counts in its head before those counts size an
// allocation.
#ifndef SRC_BIN_NET_ITEMSLEFT_H_
#define SRC_BIN_NET_ITEMSLEFT_H_

#include <cstdio>

namespace nnetfile {

// The number of whole 4-byte items between the stream's position and its end, or -1 when the
// stream cannot tell (a pipe or terminal). The position is left where it was; errno is 0
// after a count.
long long items_left(FILE* stream);

}  // namespace nnetfile

#endif  // SRC_BIN_NET_ITEMSLEFT_H_
