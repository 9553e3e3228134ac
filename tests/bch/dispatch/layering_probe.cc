// Compiled with the BCH module's include roots only: the entry module sits
// above it, so this include must fail to build.
#include "entry/entry.h"
