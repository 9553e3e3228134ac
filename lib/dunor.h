// libdunor: the suite's core archive library. Including this header gives
// every public module.
#pragma once

#include "support/support.h"
#include "support/sha256.h"
#include "bch/code.h"
#include "archive/checksum.h"
#include "entry/lzip.h"
#include "entry/entry.h"
