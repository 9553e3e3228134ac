// libdunor: the suite's core archive library. Including this header gives
// every public module.
//
// Threads. Every function of the library may run on several threads at once
// as long as the threads work on different data: no two of them write the
// same buffer, record or file, and none writes what another reads. The
// library's own shared state is safe for that: the CRC tables are constants;
// the processor's features are probed once, on first use, by a thread-safe
// initialisation, and every fast path reads that one record; each BCH
// code's encoder tables and each degree's Galois field are built once, on
// first use, under a lock and never changed after (gf_get_field and the
// bit-flip setup hand out those records, read-only); the back end's execution mode is atomic, and
// each job reads it once; the parallel back end runs its jobs one after
// another. The one exception is set_program_name, which stores a pointer that
// every diagnostic reads: call it before starting other threads.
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
