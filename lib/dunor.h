// libdunor: the suite's core archive library. Including this header gives
// every public module.
#pragma once

#include "support/support.h"
#include "support/sha256.h"
#include "bch/code.h"
#include "archive/checksum.h"
#include "entry/lzip.h"
#include "entry/entry.h"
#include "bch/generators.h"
#include "bch/encoder.h"
#include "bch/galois.h"
#include "bch/decoder.h"
#include "bch/flip.h"
#include "bch/backend.h"
#include "bch/codec.h"
#include "bch/batch.h"
#include "bch/list_decode.h"
#include "archive/header.h"
#include "archive/scan.h"
#include "archive/listing.h"
#include "archive/tempfile.h"
